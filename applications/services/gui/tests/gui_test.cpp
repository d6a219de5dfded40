/* The GUI service on its thread with LVGL, over display services that record the frames they are
 * handed, a stand-in input hub and manual kernel time. */

#include "gui_i.h"
#include "widget.h"

#include <back_display.h>
#include <front_display.h>
#include <input.h>

#include "core_test_kernel.h"

#include <kernel.h>
#include <pubsub.h>
#include <record.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

using core_test::advance_until;
using core_test::run_in_thread;
using core_test::settle;

/* ---- the display services as the GUI sees them: they take whole frames ---- */

namespace {

// Guards the two frame copies, which the draw functions write and the tests read on different
// threads.
std::mutex g_frames_mutex;
std::vector<uint8_t> g_front_frame, g_back_frame;
// Atomic, so a test can poll for a new frame without taking the mutex.
std::atomic<int> g_front_frames{0}, g_back_frames{0};
// Only the addresses matter: start_gui publishes them as records, and the draw functions compare
// the display ones with what they are handed.
int g_front_service, g_back_service, g_power, g_storage; // the records' data

} // namespace

extern "C" {
void front_display_draw(FrontDisplaySrv* display, const uint8_t* frame) {
    EXPECT_EQ((void*)display, (void*)&g_front_service);
    std::lock_guard<std::mutex> guard(g_frames_mutex);
    // Copied, as the buffer is the caller's and may be drawn over later. 72 by 16 pixels of three
    // bytes make 3456 bytes.
    g_front_frame.assign(frame, frame + 72 * 16 * 3);
    // Counted after the copy, so a test that sees the count rise finds the new frame stored.
    g_front_frames++;
}
void back_display_draw(BackDisplaySrv* display, const uint8_t* frame) {
    EXPECT_EQ((void*)display, (void*)&g_back_service);
    std::lock_guard<std::mutex> guard(g_frames_mutex);
    // One byte a pixel here: 160 times 80 is 12800 bytes.
    g_back_frame.assign(frame, frame + 160 * 80);
    g_back_frames++;
}
size_t back_display_get_width(void) {
    return 160;
}
size_t back_display_get_height(void) {
    return 80;
}
}

namespace {

RuvoPubSub* g_input_hub = nullptr;
Gui* g_gui = nullptr;

void start_gui() {
    core_test::start_kernel();
    // The records are in place before the GUI thread starts, so the service finds the displays and
    // the input hub at once.
    run_in_thread([] {
        ruvo_record_create(GUI_RECORD_POWER, &g_power);
        ruvo_record_create("storage", &g_storage);
        ruvo_record_create(RECORD_FRONT_DISPLAY, &g_front_service);
        ruvo_record_create(RECORD_BACK_DISPLAY, &g_back_service);
        g_input_hub = ruvo_pubsub_alloc();
        ruvo_record_create(RECORD_INPUT_EVENTS, g_input_hub);
    });
    RuvoThread* thread = ruvo_thread_alloc_ex("Gui", 8192, gui_srv, nullptr);
    ruvo_thread_start(thread);
    // Kernel time is manual, so it has to be advanced while waiting. g_gui can be opened once the
    // service's record exists.
    ASSERT_TRUE(advance_until([] { return ruvo_record_exists(RECORD_GUI); }));
    run_in_thread([] { g_gui = (Gui*)ruvo_record_open(RECORD_GUI); });
}

/* Runs `body` on a firmware thread holding the GUI lock. */
void locked(const std::function<void()>& body) {
    run_in_thread([&] {
        gui_lock(g_gui);
        body();
        gui_unlock(g_gui);
    });
}

void publish(InputKey key, InputType type, uint32_t sequence = 0) {
    run_in_thread([&] {
        InputEvent event = {};
        event.key = key;
        event.type = type;
        event.sequence_number = sequence;
        ruvo_pubsub_publish(g_input_hub, &event);
    });
    // Lets the GUI thread handle the event before the caller looks at the trace.
    settle();
}

/* ---- recording widgets and callbacks ---- */

core_test::Trace* g_trace = nullptr;

// The name is written to the trace on a call, and consume is the answer given back. Widgets and
// callbacks hold just a pointer to it, so it must live while events are published.
struct Recorder {
    std::string name;
    bool consume = false;
};

// The recorder is found through the LVGL user data, which whoever creates the widget has to set.
bool recording_widget_input(Widget* widget, const InputEvent* event) {
    (void)event;
    Recorder* r = (Recorder*)lv_obj_get_user_data(&widget->base);
    g_trace->add(r->name);
    return r->consume;
}

bool recording_callback(const InputEvent* event, void* context) {
    (void)event;
    Recorder* r = (Recorder*)context;
    g_trace->add(r->name);
    return r->consume;
}
/* A second function, so one layer can hold two registrations. */
bool recording_callback_2(const InputEvent* event, void* context) {
    return recording_callback(event, context);
}

// Changes LVGL objects, so it is called with the GUI lock held.
Widget* add_widget(GuiLayerId layer, GuiDisplayId display, Recorder* r) {
    Widget* w = widget_alloc(gui_layer_get_root_widget(gui_get_layer(g_gui, layer), display));
    lv_obj_set_user_data(&w->base, r);
    widget_set_input_feed_callback(w, recording_widget_input);
    return w;
}

// One GUI serves the whole program, so whatever a test leaves registered would see the next test's
// events. The fixture notes the widgets and callbacks and takes them off again in TearDown.
class GuiDispatch : public ::testing::Test {
  protected:
    void SetUp() override {
        g_trace = &trace_;
    }
    void TearDown() override {
        locked([&] {
            // Only the outermost widgets are listed; their children are deleted with them.
            for (Widget* w : widgets_)
                widget_free(w);
            // Removing a callback that is not registered does nothing, so the list may name one
            // that a test has already taken off.
            for (auto [layer, cb] : callbacks_)
                gui_layer_remove_input_callback(gui_get_layer(g_gui, layer), cb);
        });
        settle();
    }
    void widget(GuiLayerId layer, GuiDisplayId display, Recorder* r) {
        locked([&] { widgets_.push_back(add_widget(layer, display, r)); });
    }
    void callback(GuiLayerId layer, GuiInputCallback cb, Recorder* r) {
        locked([&] { gui_layer_add_input_callback(gui_get_layer(g_gui, layer), cb, r); });
        callbacks_.push_back({layer, cb});
    }
    std::vector<std::string> seen() {
        return trace_.get();
    }

    core_test::Trace trace_;
    std::vector<Widget*> widgets_;
    std::vector<std::pair<GuiLayerId, GuiInputCallback>> callbacks_;
};

TEST_F(GuiDispatch, LayersInOrderWidgetsBeforeCallbacksFrontBeforeBack) {
    Recorder sys_back{"system/back"}, sys_front{"system/front"}, sys_cb{"system/cb"};
    Recorder top_cb{"top/cb"}, main_front{"main/front"}, bottom_cb{"bottom/cb"};
    // The back widget is added before the front one, so the expected order cannot just be the
    // order of registration. No recorder consumes, which lets the event pass through all the
    // layers.
    widget(GuiLayerIdSystem, GuiDisplayIdBack, &sys_back);
    widget(GuiLayerIdSystem, GuiDisplayIdFront, &sys_front);
    callback(GuiLayerIdSystem, recording_callback, &sys_cb);
    callback(GuiLayerIdTop, recording_callback, &top_cb);
    widget(GuiLayerIdMain, GuiDisplayIdFront, &main_front);
    callback(GuiLayerIdBottom, recording_callback, &bottom_cb);

    publish(InputKeyOk, InputTypeShort);
    EXPECT_EQ(
        seen(),
        (std::vector<std::string>{
            "system/front", "system/back", "system/cb", "top/cb", "main/front", "bottom/cb"})
    );
}

TEST_F(GuiDispatch, AWidgetThatConsumesHidesTheEventFromCallbacksAndLowerLayers) {
    // The first widget consumes. The second still appears in the trace, while neither the same
    // layer's callback nor the lower layer does.
    Recorder first{"system/front/1", true}, second{"system/front/2"}, cb{"system/cb"};
    Recorder lower{"top/cb"};
    widget(GuiLayerIdSystem, GuiDisplayIdFront, &first);
    widget(GuiLayerIdSystem, GuiDisplayIdFront, &second);
    callback(GuiLayerIdSystem, recording_callback, &cb);
    callback(GuiLayerIdTop, recording_callback, &lower);

    publish(InputKeyUp, InputTypePress);
    // Both widgets under the root are fed, though the first consumed the event.
    EXPECT_EQ(seen(), (std::vector<std::string>{"system/front/1", "system/front/2"}));
}

TEST_F(GuiDispatch, EveryCallbackOfALayerRunsNewestFirstThenTheEventStops) {
    // The consuming callback is the newer one and so runs first; the older one must still be
    // called, and only the lower layer is cut off.
    Recorder older{"main/older"}, newer{"main/newer", true}, lower{"bottom/cb"};
    callback(GuiLayerIdMain, recording_callback, &older);
    callback(GuiLayerIdMain, recording_callback_2, &newer);
    callback(GuiLayerIdBottom, recording_callback, &lower);

    publish(InputKeyBack, InputTypeLong);
    EXPECT_EQ(seen(), (std::vector<std::string>{"main/newer", "main/older"}));
}

TEST_F(GuiDispatch, AHiddenWidgetAndItsChildrenSeeNothing) {
    // Hidden widget and child would both consume, so if either were fed, its name would appear and
    // the callback's would be missing.
    Recorder hidden{"top/hidden", true}, child{"top/hidden/child", true}, cb{"top/cb"};
    locked([&] {
        Widget* w = add_widget(GuiLayerIdTop, GuiDisplayIdBack, &hidden);
        widgets_.push_back(w);
        // Not added to widgets_, since freeing the parent deletes it too and a second free would
        // hit a dead object.
        Widget* c = widget_alloc(w);
        lv_obj_set_user_data(&c->base, &child);
        widget_set_input_feed_callback(c, recording_widget_input);
        widget_set_visible(w, false);
    });
    callback(GuiLayerIdTop, recording_callback, &cb);

    publish(InputKeyDown, InputTypeShort);
    EXPECT_EQ(seen(), (std::vector<std::string>{"top/cb"}));
}

TEST_F(GuiDispatch, SixteenEventsWaitWhileTheGuiIsBusyAndTheSeventeenthHoldsThePublisher) {
    struct Seq {
        std::mutex mutex;
        std::vector<uint32_t> numbers;
    } seq;
    // A lambda without captures converts to a plain function pointer, so the sequence list has to
    // travel as the context.
    GuiInputCallback record_sequence = [](const InputEvent* event, void* context) {
        Seq* s = (Seq*)context;
        std::lock_guard<std::mutex> guard(s->mutex);
        s->numbers.push_back(event->sequence_number);
        return true;
    };
    locked([&] {
        gui_layer_add_input_callback(gui_get_layer(g_gui, GuiLayerIdSystem), record_sequence, &seq);
    });
    callbacks_.push_back({GuiLayerIdSystem, record_sequence});

    // A thread holds the GUI lock, so the GUI thread cannot drain its queue.
    std::atomic<bool> release{false}, holding{false};
    std::atomic<int> published{0};
    // The threads receive the address of this function object, so it and the variables it captures
    // must outlive them.
    std::function<void()> holder = [&] {
        gui_lock(g_gui);
        // Set after the lock is taken, so the test knows that the GUI is shut out before it starts
        // the publisher.
        holding = true;
        while (!release)
            ruvo_delay_ms(1);
        gui_unlock(g_gui);
    };
    std::function<void()> publisher = [&] {
        for (uint32_t i = 1; i <= 17; i++) {
            InputEvent event = {};
            event.key = InputKeyRight;
            event.type = InputTypePress;
            event.sequence_number = i;
            ruvo_pubsub_publish(g_input_hub, &event);
            // Reached only when the publish call has returned. While the seventeenth call is held
            // up, this stays at 16.
            published = (int)i;
        }
    };
    RuvoThread* h = ruvo_thread_alloc_ex("Holder", 4096, core_test::function_body, &holder);
    ruvo_thread_start(h);
    // Started any earlier, the publisher could have events handled before the lock is held, and
    // the count of waiting ones would be off.
    ASSERT_TRUE(advance_until([&] { return holding.load(); }));
    RuvoThread* p = ruvo_thread_alloc_ex("Publisher", 4096, core_test::function_body, &publisher);
    ruvo_thread_start(p);
    // Twenty steps of one millisecond give the publisher ample time to get as far as it can.
    for (int i = 0; i < 20; i++)
        host_time_advance(1);
    EXPECT_EQ(published.load(), 16);

    release = true;
    // Once the lock is free the GUI empties the queue, which makes room for the held event and
    // lets the publisher end.
    ASSERT_TRUE(advance_until([&] {
        return ruvo_thread_get_state(p) == RuvoThreadStateStopped &&
               ruvo_thread_get_state(h) == RuvoThreadStateStopped;
    }));
    settle();
    std::vector<uint32_t> expected;
    for (uint32_t i = 1; i <= 17; i++)
        expected.push_back(i);
    std::lock_guard<std::mutex> guard(seq.mutex);
    EXPECT_EQ(seq.numbers, expected);
    // Both threads are known to have stopped by now, which freeing them needs.
    ruvo_thread_free(p);
    ruvo_thread_free(h);
}

/* A callback still running when another thread removes it: the removal must wait, since the
 * remover frees what the callback uses once it returns. */
struct Running {
    // A handshake between two threads: inside says that the callback is running, remover_waiting
    // that the removal is about to be called, and removal_returned that it came back.
    std::atomic<bool> inside{false}, remover_waiting{false}, removal_returned{false};
    // A snapshot taken at the end of the callback; true would mean that the removal returned while
    // the callback was still running.
    std::atomic<bool> saw_removal_return{false};
};

bool slow_callback(const InputEvent* event, void* context) {
    (void)event;
    Running* r = (Running*)context;
    r->inside = true;
    // Holds the callback open until the remover is about to act, so that call and removal really
    // overlap.
    while (!r->remover_waiting)
        ruvo_delay_ms(1);
    /* Time enough for a removal that does not wait to return. */
    ruvo_delay_ms(20);
    // Read before inside is cleared, while the call still counts as running.
    r->saw_removal_return = r->removal_returned.load();
    r->inside = false;
    return true;
}

TEST_F(GuiDispatch, ARemovalFromAnotherThreadReturnsOnlyOnceTheRunningCallEnded) {
    Running running;
    locked([&] {
        // Not listed in callbacks_, because the remover thread takes it off.
        gui_layer_add_input_callback(gui_get_layer(g_gui, GuiLayerIdMain), slow_callback, &running);
    });
    std::function<void()> remover = [&] {
        // Waits for the callback to start; a removal before that would find nothing running and
        // prove nothing.
        while (!running.inside)
            ruvo_delay_ms(1);
        // Has to be set before the removal, which blocks: set afterwards, the callback would wait
        // for the remover and the remover for the callback.
        running.remover_waiting = true;
        gui_layer_remove_input_callback(gui_get_layer(g_gui, GuiLayerIdMain), slow_callback);
        running.removal_returned = true;
    };
    RuvoThread* thread = ruvo_thread_alloc_ex("Remover", 4096, core_test::function_body, &remover);
    ruvo_thread_start(thread);
    // Published directly instead of through publish, which settles, while this callback needs the
    // time advanced below to finish.
    run_in_thread([&] {
        InputEvent event = {};
        event.key = InputKeyOk;
        event.type = InputTypeShort;
        ruvo_pubsub_publish(g_input_hub, &event);
    });
    ASSERT_TRUE(advance_until([&] {
        return ruvo_thread_get_state(thread) == RuvoThreadStateStopped;
    }));
    ruvo_thread_free(thread);
    EXPECT_FALSE(running.saw_removal_return.load());
    EXPECT_FALSE(running.inside.load());
    // An empty list shows that the removal took the entry out and did not merely mark it.
    EXPECT_EQ(gui_get_layer(g_gui, GuiLayerIdMain)->input_list, nullptr);
}

/* A callback that removes itself and an older one, and registers a new one, while the layer's
 * callbacks are being called: the removed older one is not called, the new one only for the
 * next event, and nothing removed stays in the list afterwards. */
struct Rearranging {
    core_test::Trace* trace;
    // Shows at the end that the callback ran for the first event only.
    int calls = 0;
};

bool older_callback(const InputEvent* event, void* context) {
    (void)event;
    ((Rearranging*)context)->trace->add("older");
    return false;
}

bool added_callback(const InputEvent* event, void* context) {
    (void)event;
    ((Rearranging*)context)->trace->add("added");
    return false;
}

bool rearranging_callback(const InputEvent* event, void* context) {
    (void)event;
    Rearranging* r = (Rearranging*)context;
    r->trace->add("rearranging");
    r->calls++;
    GuiLayer* layer = gui_get_layer(g_gui, GuiLayerIdMain);
    // Removes itself from inside its own call. Unlike a removal from another thread, this one
    // cannot wait for the call to end, or it would never return.
    gui_layer_remove_input_callback(layer, rearranging_callback);
    gui_layer_remove_input_callback(layer, older_callback);
    gui_layer_add_input_callback(layer, added_callback, r);
    /* Removed, so registering it again is no duplicate. */
    gui_layer_add_input_callback(layer, older_callback, r);
    return false;
}

TEST_F(GuiDispatch, ACallbackMayRemoveAndRegisterCallbacksWhileItsLayerIsCalled) {
    Rearranging r{&trace_};
    GuiLayer* layer = gui_get_layer(g_gui, GuiLayerIdMain);
    locked([&] {
        gui_layer_add_input_callback(layer, older_callback, &r);
        // Registered last and so called first, which leaves the older callback still to come when
        // it is removed.
        gui_layer_add_input_callback(layer, rearranging_callback, &r);
    });
    // These two are the ones left registered at the end, so they are what TearDown has to take
    // off.
    callbacks_.push_back({GuiLayerIdMain, older_callback});
    callbacks_.push_back({GuiLayerIdMain, added_callback});

    publish(InputKeyOk, InputTypeShort);
    // The older callback is silent although it is registered again, because the new registration
    // counts from the next event on.
    EXPECT_EQ(seen(), (std::vector<std::string>{"rearranging"}));
    publish(InputKeyOk, InputTypeShort);
    // On the second event older comes before added: it was registered again after added, which
    // makes it the newest.
    EXPECT_EQ(seen(), (std::vector<std::string>{"rearranging", "older", "added"}));
    EXPECT_EQ(r.calls, 1);
    size_t items = 0;
    locked([&] {
        for (GuiInputItem* item = layer->input_list; item; item = item->next) {
            EXPECT_FALSE(item->removed);
            items++;
        }
    });
    // The older and the added callback remain, and the one that removed itself is gone.
    EXPECT_EQ(items, 2u);
}

/* ---- frames ---- */

lv_obj_t* plain_rect(lv_obj_t* parent, int32_t x, int32_t y, int32_t w, int32_t h, lv_color_t c) {
    lv_obj_t* r = lv_obj_create(parent);
    // Strips the theme's border, padding and rounded corners, so the rectangle fills exactly the
    // pixels of its position and size.
    lv_obj_remove_style_all(r);
    lv_obj_set_pos(r, x, y);
    lv_obj_set_size(r, w, h);
    lv_obj_set_style_bg_color(r, c, LV_PART_MAIN);
    // Without styles an LVGL background is fully transparent, so the colour alone would draw
    // nothing.
    lv_obj_set_style_bg_opa(r, LV_OPA_COVER, LV_PART_MAIN);
    return r;
}

TEST(GuiFrames, ARectangleLandsInBothFrameBuffersInTheirFormats) {
    lv_obj_t *front = nullptr, *back = nullptr;
    locked([&] {
        front = plain_rect(
            (lv_obj_t*)
                gui_layer_get_root_widget(gui_get_layer(g_gui, GuiLayerIdTop), GuiDisplayIdFront),
            3,
            2,
            5,
            4,
            lv_color_make(0x20, 0x40, 0x80)
        );
        back = plain_rect(
            (lv_obj_t*)
                gui_layer_get_root_widget(gui_get_layer(g_gui, GuiLayerIdTop), GuiDisplayIdBack),
            10,
            20,
            30,
            8,
            lv_color_make(0xFF, 0xFF, 0xFF)
        );
    });
    // The counts are taken after the rectangles were added, so frames drawn before that do not end
    // the wait.
    const int front_before = g_front_frames, back_before = g_back_frames;
    ASSERT_TRUE(advance_until([&] {
        return g_front_frames > front_before && g_back_frames > back_before;
    }));
    settle();

    std::lock_guard<std::mutex> guard(g_frames_mutex);
    // Front: RGB888 stored blue, green, red; 216 bytes a row.
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 72; x++) {
            // Rows are 72 pixels long: the rectangle's first pixel, x 3 and y 2, is number 147 and
            // starts at byte 441.
            const uint8_t* px = &g_front_frame[(size_t)(y * 72 + x) * 3];
            // Width 5 from x 3 covers columns 3 to 7, and height 4 from y 2 covers rows 2 to 5.
            const bool inside = x >= 3 && x < 8 && y >= 2 && y < 6;
            if (inside) {
                // The colour was given as red 0x20, green 0x40, blue 0x80, so blue is expected in
                // the first byte.
                ASSERT_EQ(px[0], 0x80) << x << "," << y;
                ASSERT_EQ(px[1], 0x40) << x << "," << y;
                ASSERT_EQ(px[2], 0x20) << x << "," << y;
            } else {
                // Outside, only the rectangle's own colour is ruled out, which leaves room for
                // whatever else is on the display.
                ASSERT_FALSE(px[0] == 0x80 && px[1] == 0x40 && px[2] == 0x20) << x << "," << y;
            }
        }
    // Back: L8, 160 bytes a row; white is 255 and nothing else is.
    for (int y = 0; y < 80; y++)
        for (int x = 0; x < 160; x++) {
            const bool inside = x >= 10 && x < 40 && y >= 20 && y < 28;
            // Comparing with inside tests both directions: a pixel is white within columns 10 to
            // 39 and rows 20 to 27, and nowhere else.
            ASSERT_EQ(g_back_frame[(size_t)(y * 160 + x)] == 0xFF, inside) << x << "," << y;
        }
    // The frame handed over is the one the GUI keeps.
    EXPECT_EQ(
        0,
        memcmp(
            gui_display_get_frame_buffer(g_gui, GuiDisplayIdFront),
            g_front_frame.data(),
            g_front_frame.size()
        )
    );
    locked([&] {
        lv_obj_delete(front);
        lv_obj_delete(back);
    });
}

TEST(GuiLayers, TheBackMainLayerLeavesTheStatusBarColumns) {
    int32_t width = 0, height = 0, front_width = 0;
    bool scrollable = true;
    locked([&] {
        lv_obj_t* main = (lv_obj_t*)gui_layer_get_root_widget(
            gui_get_layer(g_gui, GuiLayerIdMain), GuiDisplayIdBack
        );
        // LVGL works out sizes lazily, so the layout is brought up to date before they are read.
        lv_obj_update_layout(main);
        width = lv_obj_get_width(main);
        height = lv_obj_get_height(main);
        scrollable = lv_obj_has_flag(main, LV_OBJ_FLAG_SCROLLABLE);
        front_width = lv_obj_get_width((lv_obj_t*)gui_layer_get_root_widget(
            gui_get_layer(g_gui, GuiLayerIdMain), GuiDisplayIdFront
        ));
    });
    // 148 leaves 12 of the back display's 160 columns free, while the front layer keeps its full
    // 72.
    EXPECT_EQ(width, 148);
    EXPECT_EQ(height, 80);
    EXPECT_FALSE(scrollable);
    EXPECT_EQ(front_width, 72);
}

/* ---- the widget base ---- */

InputEvent event_of(InputKey key, InputType type) {
    InputEvent e = {};
    e.key = key;
    e.type = type;
    return e;
}

TEST(WidgetInput, HandlersChildrenAndTheDefaultScroller) {
    Recorder parent_r{"parent"}, a{"a", true}, b{"b", true};
    core_test::Trace trace;
    // This test runs without the fixture, so it points the recorders at a trace of its own.
    g_trace = &trace;
    // The results start out as the opposite of what is expected, so a call that never happened
    // would fail the test.
    bool consumed_by_children = false, consumed_by_handler = true, off_consumed = true;
    std::vector<std::string> after_children, after_handler;
    locked([&] {
        Widget* root =
            gui_layer_get_root_widget(gui_get_layer(g_gui, GuiLayerIdBottom), GuiDisplayIdFront);
        Widget* parent = widget_alloc(root);
        lv_obj_set_user_data(&parent->base, &parent_r);
        widget_set_input_feed_callback(parent, recording_widget_input);
        for (Recorder* r : {&a, &b}) {
            Widget* child = widget_alloc(parent);
            lv_obj_set_user_data(&child->base, r);
            widget_set_input_feed_callback(child, recording_widget_input);
        }
        // A plain LVGL object among the children is skipped.
        lv_label_create(&parent->base);
        InputEvent e = event_of(InputKeyOk, InputTypeShort);
        // Called directly under the lock instead of through the input hub, which makes the return
        // value available. The parent does not consume, so both children are fed, the second even
        // after the first consumed.
        consumed_by_children = widget_input(parent, &e);
        after_children = trace.get();

        // Now the parent consumes, so its children are not asked. The trace keeps growing, and the
        // second call adds just one more "parent".
        parent_r.consume = true;
        widget_input(parent, &e);
        after_handler = trace.get();

        // Scrollbar off: Short Up goes unconsumed, so the layer's callbacks would see it.
        Widget* plain = widget_alloc(root);
        InputEvent up = event_of(InputKeyUp, InputTypeShort);
        off_consumed = widget_input(plain, &up);
        (void)consumed_by_handler;
        widget_free(plain);
        widget_free(parent);
    });
    EXPECT_TRUE(consumed_by_children);
    EXPECT_EQ(after_children, (std::vector<std::string>{"parent", "a", "b"}));
    EXPECT_EQ(after_handler, (std::vector<std::string>{"parent", "a", "b", "parent"}));
    EXPECT_FALSE(off_consumed);
}

TEST(WidgetInput, ShortUpAndDownScrollByAnEighthOfTheDisplayNeverPastTheContent) {
    // Up scrolls by minus one step and Down by plus one, in LVGL's scroll-by sense: from the
    // middle of the content Down moves the view 10 px towards the top on the back display.
    struct Case {
        GuiDisplayId display;
        InputKey key;
        InputType type;
        int32_t start;
        bool consumed;
        // The back display is 80 pixels high, so a step is 10 and Down goes from 50 to 40. The
        // front is 16 high, which makes the step 2 and gives 48.
        int32_t scroll_y;
    } cases[] = {
        {GuiDisplayIdBack, InputKeyDown, InputTypeShort, 50, true, 40},
        {GuiDisplayIdBack, InputKeyUp, InputTypeShort, 50, true, 60},
        {GuiDisplayIdBack, InputKeyDown, InputTypeLong, 50, false, 50},
        {GuiDisplayIdBack, InputKeyDown, InputTypePress, 50, false, 50},
        {GuiDisplayIdBack, InputKeyOk, InputTypeShort, 50, false, 50},
        {GuiDisplayIdFront, InputKeyDown, InputTypeShort, 50, true, 48},
        {GuiDisplayIdBack, InputKeyDown, InputTypeShort, 0, true, 0}, // never past the top
    };
    for (const Case& c : cases) {
        // Starts as the wrong answer, so the comparison holds only if widget_input really ran.
        bool consumed = !c.consumed;
        int32_t scroll_y = -1;
        locked([&] {
            Widget* root =
                gui_layer_get_root_widget(gui_get_layer(g_gui, GuiLayerIdBottom), c.display);
            Widget* w = widget_alloc(root);
            // Scrolling by key needs a scrollbar mode other than off; the plain widget in the test
            // above shows the key going unconsumed without it.
            widget_set_scrollbar_mode(w, WidgetScrollBarModeAuto);
            lv_obj_t* tall = lv_obj_create(&w->base);
            // 400 pixels are far more than either display shows, so there is room to scroll both
            // ways from 50.
            lv_obj_set_size(tall, 20, 400);
            // The scroll limits depend on the child's size, which counts only once the layout has
            // been done.
            lv_obj_update_layout(&w->base);
            // Without animation the position is reached at once and can be read back in the same
            // locked section.
            lv_obj_scroll_to_y(&w->base, c.start, LV_ANIM_OFF);
            InputEvent e = event_of(c.key, c.type);
            consumed = widget_input(w, &e);
            scroll_y = lv_obj_get_scroll_y(&w->base);
            widget_free(w);
        });
        EXPECT_EQ(consumed, c.consumed) << c.display << " " << c.key << " " << c.type;
        EXPECT_EQ(scroll_y, c.scroll_y) << c.display << " " << c.key << " " << c.type;
    }
}

TEST(WidgetSetters, OpacityAlignAndClass) {
    lv_opa_t opa = 0;
    int32_t x = -1, y = -1;
    const lv_obj_class_t* cls = nullptr;
    locked([&] {
        Widget* root =
            gui_layer_get_root_widget(gui_get_layer(g_gui, GuiLayerIdMain), GuiDisplayIdBack);
        Widget* w = widget_alloc(root);
        widget_set_background_color(w, color_hex_to_rgb(0x102030), 0.5f);
        opa = lv_obj_get_style_bg_opa(&w->base, LV_PART_MAIN);
        widget_set_size(w, 20, 10);
        widget_set_align(w, AlignCenter);
        lv_obj_update_layout(&w->base);
        x = lv_obj_get_x(&w->base);
        y = lv_obj_get_y(&w->base);
        cls = lv_obj_get_class(&w->base);
        widget_free(w);
    });
    // 0.5 of 255 is 127.5, and the fraction is dropped.
    EXPECT_EQ(opa, 127);
    // Positions are relative to the parent, here the 148 by 80 main layer, which puts the widget
    // at 64 and 35.
    EXPECT_EQ(x, (148 - 20) / 2);
    EXPECT_EQ(y, (80 - 10) / 2);
    EXPECT_STREQ(cls->name, "widget");
}

TEST(GuiMisuse, StopsTheSystem) {
    // Zero-filled objects are enough, as these checks concern the arguments and no running GUI is
    // involved.
    static Gui gui_object = {};
    static GuiLayer layer = {};
    static Widget widget = {};
    // The enumerators used here are end markers, the first values past the valid ones.
    EXPECT_DEATH(gui_get_layer(&gui_object, GuiLayerIdMax), "ruvo_check failed");
    EXPECT_DEATH(gui_layer_get_root_widget(&layer, GuiDisplayIdMax), "ruvo_check failed");
    EXPECT_DEATH(widget_set_align(&widget, AlignMax), "ruvo_check failed");
    EXPECT_DEATH(widget_set_scrollbar_mode(&widget, WidgetScrollBarModeCount), "ruvo_check failed");
    EXPECT_DEATH(widget_set_blend_mode(&widget, WidgetBlendModesCount), "ruvo_check failed");
    EXPECT_DEATH(gui_layer_add_input_callback(&layer, nullptr, nullptr), "ruvo_check failed");
    EXPECT_DEATH(
        {
            gui_layer_add_input_callback(&layer, recording_callback, nullptr);
            gui_layer_add_input_callback(&layer, recording_callback, nullptr);
        },
        "Gui: Callback already registered"
    );
    // The same function on two layers is allowed; removing an unknown one does nothing.
    GuiLayer other = {};
    // No duplicate in spite of the registrations above: a death test runs its statements in a
    // child process, so this process's layer is still empty.
    gui_layer_add_input_callback(&layer, recording_callback, nullptr);
    gui_layer_add_input_callback(&other, recording_callback, nullptr);
    // A different function from the registered one, so the entry must survive until the next line
    // removes it.
    gui_layer_remove_input_callback(&other, recording_callback_2);
    gui_layer_remove_input_callback(&other, recording_callback);
    gui_layer_remove_input_callback(&layer, recording_callback);
    EXPECT_EQ(other.input_list, nullptr);
    EXPECT_EQ(layer.input_list, nullptr);
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // GUI and kernel threads are running, and a plain fork would copy only the calling thread. In
    // this style the child starts the program anew, start_gui included, and runs just the one
    // death test.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Called once for the whole run, so the tests share one GUI and have to clean up after
    // themselves.
    start_gui();
    const int result = RUN_ALL_TESTS();
    core_test::join_finished_tasks();
    return result;
}
