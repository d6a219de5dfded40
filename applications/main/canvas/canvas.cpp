/*
 * Keeps images and labels in a map by element id and removes the timed ones when their one-shot
 * timers fire. A drawing caller changes the map and the widgets on its own thread under
 * widget_list_mutex, then queues the timeout changes; the application's event loop takes them one
 * by one and alone creates, starts and frees timers. Where both locks are needed, the mutex is
 * taken first and the GUI lock inside it. When the loop ends, the record is destroyed before the
 * state behind it is freed, so that no holder is left with a dead pointer.
 */
#include "canvas.h"

#include <modules/image.h>
#include <modules/label.h>

#include "core/check.h"
#include "core/event_loop.h"
#include "core/event_loop_timer.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/message_queue.h"
#include "core/mutex.h"
#include "core/record.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#define TAG "Canvas"

// Not a limit on a request: a caller with more timeout events waits until the loop has made room.
#define CANVAS_QUEUE_SIZE 16

typedef enum : uint8_t {
    CanvasAppEventExit = 0,
    CanvasAppEventSetTimeout = 1,
} CanvasAppEventType;

typedef struct {
    CanvasAppEventType type;
    /* The event's own copy of the id, freed when it is handled. */
    char* element_id;
    uint32_t timeout_value;
} CanvasAppQueueEvent;

// What a timer callback gets as its single argument. It has its own copy of the id, because the
// request's string belongs to the caller and is gone by then.
typedef struct {
    CanvasApp* canvas;
    char* id;
} CanvasWidgetTimeoutContext;

// Copied by value in and out of the map. It has no destructor, so erasing an entry frees neither
// the timer, the context nor the widget; that is done by hand.
typedef struct {
    // Null until the loop has handled a nonzero timeout, and null again after a cancel.
    RuvoEventLoopTimer* timeout_timer;
    CanvasWidgetTimeoutContext* timeout_context;
    /* A SetTimeout event was queued for it: the timer may exist only once that is handled, so
     * every later update queues its word too, or an earlier one would hold. */
    bool timeout_queued;
    // Selects the union member and stays the same for as long as the id is in the map.
    CanvasElementType type;
    union {
        Image* image;
        Label* text;
    };
} CanvasWidget;

typedef std::map<std::string, CanvasWidget> CanvasWidgetsDict_t;

struct CanvasApp {
    RuvoEventLoop* event_loop;
    RuvoMessageQueue* event_queue;
    // Guards the map and the claim of app_id, both reached from callers' threads and the
    // application's.
    RuvoMutex* widget_list_mutex;
    Gui* gui;
    CanvasWidgetsDict_t widgets;
    // Empty until the first claim, then unchanged until the application ends.
    RuvoString* app_id;
};

namespace {

// Blocks while the queue is full. The application thread is its reader, so a call from there, or
// from a thread holding the mutex that reader needs, could wait for ever.
void put_event(CanvasApp* canvas, const CanvasAppQueueEvent* event) {
    ruvo_check(ruvo_message_queue_put(canvas->event_queue, event, RuvoWaitForever) == RuvoStatusOk);
}

/* Events still queued hold their own id copies. */
void drop_queued_events(CanvasApp* canvas) {
    CanvasAppQueueEvent event;
    while (ruvo_message_queue_get(canvas->event_queue, &event, 0) == RuvoStatusOk) {
        // An Exit event carries a null id, which free accepts.
        free(event.element_id);
    }
}

// Frees the GUI object only; the timer, the context and the map entry are left to the caller.
void widget_free(CanvasApp* canvas, CanvasWidget* widget) {
    gui_lock(canvas->gui);
    if (widget->type == CanvasElementTypeImage) {
        image_free(widget->image);
    } else {
        label_free(widget->text);
    }
    gui_unlock(canvas->gui);
}

void timeout_context_free(CanvasWidgetTimeoutContext* context) {
    if (context != nullptr) {
        free(context->id);
        free(context);
    }
}

/* Application thread. */
void canvas_element_timeout(void* context) {
    CanvasWidgetTimeoutContext* timeout = static_cast<CanvasWidgetTimeoutContext*>(context);
    CanvasApp* canvas = timeout->canvas;
    ruvo_check(ruvo_mutex_acquire(canvas->widget_list_mutex, RuvoWaitForever) == RuvoStatusOk);
    auto found = canvas->widgets.find(timeout->id);
    // The entry must exist: it is erased only here and at shutdown, and both free its timer first.
    ruvo_check(found != canvas->widgets.end());
    // A copy, because the erase destroys the entry while its context is still to be freed.
    CanvasWidget widget = found->second;
    ruvo_event_loop_timer_free(widget.timeout_timer);
    widget_free(canvas, &widget);
    canvas->widgets.erase(found);
    // This is the object the callback was given, so it goes after the lookup by its id.
    timeout_context_free(widget.timeout_context);
    // Read while the mutex is held, before a caller can add an element. One element without a
    // timeout is enough to keep the application running.
    bool empty = canvas->widgets.empty();
    ruvo_check(ruvo_mutex_release(canvas->widget_list_mutex) == RuvoStatusOk);
    if (empty) {
        RUVO_LOG_I(TAG, "Last element expired");
        ruvo_event_loop_stop(canvas->event_loop);
    }
}

/* Application thread, one event per call. */
void canvas_app_queue_event_callback(void* object, void* context) {
    (void)object;
    CanvasApp* canvas = static_cast<CanvasApp*>(context);
    CanvasAppQueueEvent event;
    if (ruvo_message_queue_get(canvas->event_queue, &event, 0) != RuvoStatusOk) {
        return;
    }
    if (event.type == CanvasAppEventExit) {
        ruvo_event_loop_stop(canvas->event_loop);
        return;
    }
    ruvo_check(event.element_id != nullptr);
    ruvo_check(ruvo_mutex_acquire(canvas->widget_list_mutex, RuvoWaitForever) == RuvoStatusOk);
    auto found = canvas->widgets.find(event.element_id);
    // The element may have expired between the queueing and now; its event is then dropped and
    // only the id freed.
    if (found != canvas->widgets.end()) {
        CanvasWidget* widget = &found->second;
        if (event.timeout_value != 0) {
            // Created on the loop's own thread and kept for restarts, so an element has at most
            // one timer.
            if (widget->timeout_timer == nullptr) {
                widget->timeout_timer = ruvo_event_loop_timer_alloc(
                    canvas->event_loop, canvas_element_timeout, RuvoEventLoopTimerTypeOnce, widget->timeout_context
                );
            }
            // Seconds to milliseconds: a timeout of 3 starts the timer with 3000.
            ruvo_event_loop_timer_start(widget->timeout_timer, event.timeout_value * 1000);
        } else if (widget->timeout_timer != nullptr) {
            // Timeout 0 cancels. The context stays with the widget for a later timeout.
            ruvo_event_loop_timer_free(widget->timeout_timer);
            widget->timeout_timer = nullptr;
        }
    }
    ruvo_check(ruvo_mutex_release(canvas->widget_list_mutex) == RuvoStatusOk);
    free(event.element_id);
}

/* GUI thread. */
bool canvas_app_input_callback(const InputEvent* event, void* context) {
    CanvasApp* canvas = static_cast<CanvasApp*>(context);
    if (event->key == InputKeyBack && event->type == InputTypeShort) {
        CanvasAppQueueEvent exit = {CanvasAppEventExit, nullptr, 0};
        // Passes through the queue, so the loop is stopped on its own thread and after the events
        // queued earlier.
        put_event(canvas, &exit);
        return true;
    }
    return false;
}

/* With widget_list_mutex held. True when applied; `due` tells whether a SetTimeout event is due. */
bool canvas_element_update(CanvasApp* canvas, const CanvasElement* element, bool* due) {
    *due = false;
    // The refusals all come before the first change, so a refused element leaves the map and the
    // screen as they were.
    if (element->display != GuiDisplayIdFront && element->display != GuiDisplayIdBack) {
        return false;
    }
    if (element->type != CanvasElementTypeImage && element->type != CanvasElementTypeText) {
        return false;
    }
    CanvasWidget widget = {};
    auto found = canvas->widgets.find(element->element_id);
    if (found != canvas->widgets.end()) {
        // An id cannot turn from text to image or back, as the stored pointer would then be read
        // as the wrong type.
        if (found->second.type != element->type) {
            return false;
        }
        // Work goes on in a copy, which is written back at the end.
        widget = found->second;
    } else {
        widget.type = element->type;
    }
    // The caller is not on the GUI thread; the lock covers creation, content and position, so the
    // widget is not drawn half updated.
    gui_lock(canvas->gui);
    Widget* root = gui_layer_get_root_widget(gui_get_layer(canvas->gui, GuiLayerIdMain), element->display);
    Widget* base;
    if (element->type == CanvasElementTypeImage) {
        if (widget.image == nullptr) {
            widget.image = image_alloc(root);
        }
        image_set_source(widget.image, ruvo_string_get_cstr(element->image.file_path));
        base = image_get_base(widget.image);
    } else {
        if (widget.text == nullptr) {
            widget.text = label_alloc(root);
        }
        label_set_text(widget.text, element->text.text_str);
        base = label_get_base(widget.text);
    }
    widget_set_pos(base, element->x, element->y);
    gui_unlock(canvas->gui);
    // Made once, on the first timeout, and reused afterwards. It must be in the map before the
    // event is handled, since the loop passes it to the timer.
    if ((element->timeout != 0 || widget.timeout_timer != nullptr) && widget.timeout_context == nullptr) {
        widget.timeout_context =
            static_cast<CanvasWidgetTimeoutContext*>(malloc(sizeof(CanvasWidgetTimeoutContext)));
        ruvo_check(widget.timeout_context != nullptr);
        widget.timeout_context->canvas = canvas;
        widget.timeout_context->id = strdup(element->element_id);
        ruvo_check(widget.timeout_context->id != nullptr);
    }
    /* A new timeout, or a running or queued one to restart or cancel. */
    *due = element->timeout != 0 || widget.timeout_timer != nullptr || widget.timeout_queued;
    // Stays set once it is. With timeout 5 and then 0 sent before the loop has run, there is no
    // timer yet, but the flag makes the 0 due as well; it is handled second and cancels the 5.
    widget.timeout_queued = widget.timeout_queued || *due;
    canvas->widgets[element->element_id] = widget;
    return true;
}

CanvasApp* canvas_app_alloc(void) {
    CanvasApp* canvas = new CanvasApp();
    canvas->event_loop = ruvo_event_loop_alloc();
    canvas->event_queue = ruvo_message_queue_alloc(CANVAS_QUEUE_SIZE, sizeof(CanvasAppQueueEvent));
    ruvo_event_loop_subscribe_message_queue(
        canvas->event_loop, canvas->event_queue, RuvoEventLoopEventIn, canvas_app_queue_event_callback, canvas
    );
    canvas->widget_list_mutex = ruvo_mutex_alloc(RuvoMutexTypeNormal);
    canvas->gui = static_cast<Gui*>(ruvo_record_open(RECORD_GUI));
    canvas->app_id = ruvo_string_alloc();
    gui_lock(canvas->gui);
    // Registered last: the callback may run at once and needs the queue.
    gui_layer_add_input_callback(gui_get_layer(canvas->gui, GuiLayerIdMain), canvas_app_input_callback, canvas);
    gui_unlock(canvas->gui);
    return canvas;
}

void canvas_app_free(CanvasApp* canvas) {
    gui_lock(canvas->gui);
    // Removed first, so that Back cannot put an event into a queue about to be freed.
    gui_layer_remove_input_callback(gui_get_layer(canvas->gui, GuiLayerIdMain), canvas_app_input_callback);
    gui_unlock(canvas->gui);
    for (auto& entry : canvas->widgets) {
        if (entry.second.timeout_timer != nullptr) {
            // The timer holds a pointer to the context, so it goes before it.
            ruvo_event_loop_timer_free(entry.second.timeout_timer);
        }
        timeout_context_free(entry.second.timeout_context);
        widget_free(canvas, &entry.second);
    }
    canvas->widgets.clear();
    // Only now, as freeing the widgets above still used the gui.
    ruvo_record_close(RECORD_GUI);
    ruvo_string_free(canvas->app_id);
    drop_queued_events(canvas);
    // The loop must let go of the queue before either is freed.
    ruvo_event_loop_unsubscribe(canvas->event_loop, canvas->event_queue);
    ruvo_message_queue_free(canvas->event_queue);
    ruvo_event_loop_free(canvas->event_loop);
    ruvo_mutex_free(canvas->widget_list_mutex);
    delete canvas;
}

} // namespace

extern "C" int32_t canvas_app(void* args) {
    (void)args;
    CanvasApp* canvas = canvas_app_alloc();
    ruvo_record_create(RECORD_CANVAS, canvas);
    ruvo_event_loop_run(canvas->event_loop);
    /* A holder may still be putting events: drop them so that it is never stuck on a full queue. */
    while (!ruvo_record_destroy(RECORD_CANVAS)) {
        drop_queued_events(canvas);
        ruvo_delay_ms(10);
    }
    canvas_app_free(canvas);
    RUVO_LOG_I(TAG, "Closed");
    return 0;
}

// Checks the owner and applies the elements under the mutex, collecting the timeout changes, then
// queues these once the mutex is free.
extern "C" bool canvas_show_elements(CanvasApp* canvas, const char* app_id, const CanvasElementsArray_t* elements) {
    ruvo_check(canvas != nullptr);
    ruvo_check(app_id != nullptr);
    ruvo_check(ruvo_mutex_acquire(canvas->widget_list_mutex, RuvoWaitForever) == RuvoStatusOk);
    // The claim comes before the elements are looked at, so an empty or refused list also makes
    // the caller the owner.
    if (ruvo_string_empty(canvas->app_id)) {
        ruvo_string_set_str(canvas->app_id, app_id);
        RUVO_LOG_I(TAG, "Owned by %s", app_id);
    } else if (!ruvo_string_equal_str(canvas->app_id, app_id)) {
        ruvo_check(ruvo_mutex_release(canvas->widget_list_mutex) == RuvoStatusOk);
        RUVO_LOG_W(TAG, "Refused %s: owned by %s", app_id, ruvo_string_get_cstr(canvas->app_id));
        return false;
    }
    std::vector<CanvasAppQueueEvent> due_events;
    bool all = true;
    for (size_t i = 0; i < elements->size; i++) {
        const CanvasElement* element = &elements->elements[i];
        bool due = false;
        if (!canvas_element_update(canvas, element, &due)) {
            RUVO_LOG_W(TAG, "Element %s refused", element->element_id);
            all = false;
            // The elements before this one stay, and their collected timeouts are still queued
            // below.
            break;
        }
        if (due) {
            /* The element's last word in the request is the one that holds. */
            auto same = std::find_if(due_events.begin(), due_events.end(), [&](const CanvasAppQueueEvent& e) {
                return strcmp(e.element_id, element->element_id) == 0;
            });
            // Two entries for one id with timeouts 5 and 0 give a single event with 0.
            if (same != due_events.end()) {
                same->timeout_value = element->timeout;
            } else {
                // This copy passes to the queue with the event; whoever takes the event out frees
                // it.
                char* id = strdup(element->element_id);
                ruvo_check(id != nullptr);
                due_events.push_back({CanvasAppEventSetTimeout, id, element->timeout});
            }
        }
    }
    ruvo_check(ruvo_mutex_release(canvas->widget_list_mutex) == RuvoStatusOk);
    /* Never under the mutex: the queue's reader needs it. */
    for (const CanvasAppQueueEvent& event : due_events) {
        put_event(canvas, &event);
    }
    return all;
}
