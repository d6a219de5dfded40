/* The canvas application as the display resource drives it: elements from a firmware thread
 * with the record held, timers and Back on the application's own thread. */

#include "modules_test_env.h"

#include <canvas.h>
#include <modules/label.h>

#include <thread.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

MODULES_TEST_DISPLAY_STUBS()

namespace {

// One element in plain values; show turns it into a heap-owned CanvasElement.
struct Spec {
    std::string id;
    CanvasElementType type;
    std::string content; /* text, or image path */
    uint16_t x, y;
    uint32_t timeout;
    GuiDisplayId display;
};

Spec text(const std::string& id, const std::string& t, uint16_t x, uint16_t y, uint32_t timeout = 0,
          GuiDisplayId display = GuiDisplayIdFront) {
    return {id, CanvasElementTypeText, t, x, y, timeout, display};
}

Spec image(const std::string& id, const std::string& path, uint16_t x, uint16_t y, uint32_t timeout = 0) {
    return {id, CanvasElementTypeImage, path, x, y, timeout, GuiDisplayIdFront};
}

/* Texts drawn directly at their places: what the canvas must show for them. */
std::vector<uint8_t> expected_front(const std::vector<Spec>& texts) {
    std::vector<Label*> labels;
    modules_test::locked([&] {
        for (const Spec& spec : texts) {
            Label* label = label_alloc(modules_test::root(GuiDisplayIdFront));
            label_set_text(label, spec.content.c_str());
            widget_set_pos(label_get_base(label), spec.x, spec.y);
            labels.push_back(label);
        }
    });
    modules_test::refresh();
    std::vector<uint8_t> frame = modules_test::frame(GuiDisplayIdFront);
    modules_test::locked([&] {
        for (Label* label : labels)
            label_free(label);
    });
    // Draws once more without the labels, so that the next frame starts clean.
    modules_test::refresh();
    return frame;
}

bool blank(const std::vector<uint8_t>& frame) {
    for (uint8_t v : frame)
        if (v != 0)
            return false;
    return true;
}

// Runs the application in a thread for the length of a scope. A test may let it end by itself;
// otherwise the destructor stops it.
class Canvas {
  public:
    Canvas() {
        thread_ = ruvo_thread_alloc_ex("Canvas", 2048, canvas_app, nullptr);
        ruvo_thread_start(thread_);
        // The record appears only once the application is set up, so show can open it after this.
        // The wait is bounded, so a failed start does not hang the test.
        for (int i = 0; i < 1000 && !ruvo_record_exists(RECORD_CANVAS); i++)
            harness::advance(1);
        harness::settle();
    }
    ~Canvas() {
        if (!stopped()) {
            // The loader's way out, used only if the test has not already ended the application.
            ruvo_thread_signal(thread_, RuvoSignalExit, nullptr);
            ended();
        }
        // Only after the thread has stopped.
        ruvo_thread_free(thread_);
        harness::settle();
    }
    bool show(const char* app_id, const std::vector<Spec>& specs) {
        bool result = false;
        // Builds, shows and clears the request in one go on a firmware thread, with the record
        // open only around the call.
        modules_test::run([&] {
            CanvasElementsArray_t array;
            canvas_elements_array_init(&array);
            for (const Spec& spec : specs) {
                CanvasElement* e = canvas_elements_array_push(&array);
                e->element_id = strdup(spec.id.c_str());
                e->timeout = spec.timeout;
                e->x = spec.x;
                e->y = spec.y;
                e->display = spec.display;
                e->type = spec.type;
                if (spec.type == CanvasElementTypeText)
                    e->text.text_str = strdup(spec.content.c_str());
                else
                    e->image.file_path = ruvo_string_alloc_set_str(spec.content.c_str());
            }
            CanvasApp* canvas = (CanvasApp*)ruvo_record_open(RECORD_CANVAS);
            result = canvas_show_elements(canvas, app_id, &array);
            ruvo_record_close(RECORD_CANVAS);
            // Cleared straight after the call, so the later checks also show that the canvas kept
            // copies and not the request's strings.
            canvas_elements_array_clear(&array);
        });
        modules_test::refresh();
        return result;
    }
    bool stopped() {
        return ruvo_thread_get_state(thread_) == RuvoThreadStateStopped;
    }
    // Advances one step at a time and stops early, so the limit bounds how late the end may come.
    bool ended(uint32_t limit = 2000) {
        for (uint32_t i = 0; i < limit && !stopped(); i++)
            harness::advance(1);
        return stopped();
    }
    RuvoThread* thread_;
};

TEST(Canvas, SameIdMovesOneWidgetAndTimeoutZeroCancelsItsTimer) {
    // Taken before the application exists, so that only the reference label is in it.
    const auto moved = expected_front({text("t", "HI", 30, 4)});
    Canvas app;
    // The untimed element keeps the application alive even if the timer were to fire, so a failed
    // cancel would show in the frame and not as a stopped application.
    EXPECT_TRUE(app.show("demo", {text("t", "HI", 2, 2, 2), text("keep", "", 0, 0)}));
    EXPECT_TRUE(app.show("demo", {text("t", "HI", 30, 4, 0)}));
    EXPECT_EQ(modules_test::frame(GuiDisplayIdFront), moved);
    /* The first request's 2 s are cancelled: still shown well after them. */
    harness::advance(3000);
    modules_test::refresh();
    EXPECT_FALSE(app.stopped());
    EXPECT_EQ(modules_test::frame(GuiDisplayIdFront), moved);
}

TEST(Canvas, RefusalsChangeNothingAfterThem) {
    const auto first_only = expected_front({text("a", "AB", 1, 1)});
    const auto nothing = expected_front({});
    Canvas app;
    // The cases run in order on one application and build on each other: the first sets the owner,
    // the third leaves the element that the later ones expect.
    struct Case {
        const char* what;
        const char* app_id;
        std::vector<Spec> specs;
        bool result;
        const std::vector<uint8_t>* shown;
    };
    const Case cases[] = {
        {"an empty list claims the canvas", "owner", {}, true, &nothing},
        {"another client is refused", "other", {text("c", "CC", 20, 2)}, false, &nothing},
        {"the first element stays when the second has the other type", "owner",
         {text("a", "AB", 1, 1), image("a", "/ext/none.bin", 9, 9), text("b", "ZZ", 40, 2)}, false, &first_only},
        {"a display that does not exist", "owner", {text("d", "DD", 1, 8, 0, GuiDisplayIdMax)}, false, &first_only},
        {"the owner's same element again", "owner", {text("a", "AB", 1, 1)}, true, &first_only},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(app.show(c.app_id, c.specs), c.result);
        EXPECT_EQ(modules_test::frame(GuiDisplayIdFront), *c.shown);
    }
}

TEST(Canvas, OneTimedElementEndsTheApplicationOnTime) {
    Canvas app;
    ASSERT_TRUE(app.show("demo", {text("t", "HI", 2, 2, 3)}));
    EXPECT_FALSE(blank(modules_test::frame(GuiDisplayIdFront)));
    // Just short of the 3 s: still running here and ended within the next 300, so the end is
    // neither early nor much too late.
    harness::advance(2900);
    EXPECT_FALSE(app.stopped());
    EXPECT_TRUE(app.ended(300));
    modules_test::refresh();
    EXPECT_TRUE(blank(modules_test::frame(GuiDisplayIdFront)));
    // The record must be gone too, or a new instance could not take its name.
    EXPECT_FALSE(ruvo_record_exists(RECORD_CANVAS));
}

TEST(Canvas, ShortBackEndsItAtOnceAndANewInstanceHasANewOwner) {
    {
        Canvas app;
        // An image file that does not exist is no refusal: the result tells only whether the
        // elements were accepted.
        ASSERT_TRUE(app.show("first", {text("t", "HI", 2, 2), image("i", "/ext/missing.bin", 40, 2)}));
        // A long press must not end it; only the short one does.
        modules_test::publish(InputKeyBack, InputTypeLong);
        harness::advance(50);
        EXPECT_FALSE(app.stopped());
        modules_test::publish(InputKeyBack, InputTypeShort);
        EXPECT_TRUE(app.ended(100));
    }
    modules_test::refresh();
    EXPECT_TRUE(blank(modules_test::frame(GuiDisplayIdFront)));
    // Ownership lives in the instance, so another client can claim the new one.
    Canvas again;
    EXPECT_TRUE(again.show("second", {text("t", "OK", 2, 2)}));
}

TEST(Canvas, MoreTimedElementsThanTheQueueHoldsAllApplyAndAllExpire) {
    Canvas app;
    std::vector<Spec> specs;
    // Twenty different ids give twenty events for sixteen places, so the caller has to wait for
    // the loop in mid-request. Even ones last 1 s, odd ones 2 s.
    for (int i = 0; i < 20; i++)
        specs.push_back(text("e" + std::to_string(i), ".", (uint16_t)(i * 3), (uint16_t)(i % 2 * 8), 1 + i % 2));
    ASSERT_TRUE(app.show("demo", specs));
    EXPECT_FALSE(blank(modules_test::frame(GuiDisplayIdFront)));
    // The ten with 1 s are gone by now, and the ten with 2 s keep the application running.
    harness::advance(1500);
    EXPECT_FALSE(app.stopped());
    EXPECT_TRUE(app.ended(1000));
}

TEST(Canvas, PositionsBeyondTheDisplayAreKeptAndClipped) {
    Canvas app;
    // The first sits at the largest value a coordinate can hold and the second near the edge, so
    // what is drawn comes from the second.
    EXPECT_TRUE(app.show("demo", {text("far", "HI", 65535, 65535), text("edge", "HI", 70, 14)}));
    EXPECT_FALSE(blank(modules_test::frame(GuiDisplayIdFront)));
}

} // namespace

MODULES_TEST_MAIN()
