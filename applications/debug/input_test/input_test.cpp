/*
 * Shows key presses as counters and a switch position on the back display. The input callback runs
 * on the GUI thread and only turns events into queue items; the queue callback, run by the
 * application's event loop, updates the model and then redraws the text under the GUI lock. The
 * model is thus changed by one thread only and needs no lock of its own. Long Back travels through
 * the same queue, so keys pressed before it are handled first.
 */
#include "input_test.h"

#include <debug_app.h>
#include <desktop.h>
#include <modules/label.h>

#include <check.h>
#include <record.h>

#include <stdlib.h>

#define INPUT_TEST_TAG        "InputTest"
#define INPUT_TEST_QUEUE_SIZE 16

typedef enum {
    InputTestAppEventExit = 0,
    InputTestAppEventKeyStateChanged = 1,
} InputTestAppEventType;

typedef struct {
    InputTestAppEventType type;
    InputKey input_key;
} InputTestAppEvent;

typedef struct {
    DebugApp base; /* event loop and gui */
    RuvoMessageQueue* event_queue;
    Desktop* desktop;
    InputTestAppModel input_model;
    Label* front_label;
    Widget* back_window;
    Label* header_label;
    Label* content_label;
    Label* footer_label;
    // Holds the longest text: fixed parts, two 10-digit counters and an 11-character encoder value
    // take 64 characters, which leaves 31 for the switch name and one byte for the terminator.
    char content[96];
} InputTestApp;

/* GUI thread: the key goes to the application's queue, never waiting on it. */
static bool input_test_input_callback(const InputEvent* event, void* context) {
    InputTestApp* app = (InputTestApp*)context;
    InputTestAppEvent item;
    // Only a Long Back means exit. A Short Back falls to the next branch as an ordinary key, and
    // the model treats it as a reset.
    if (debug_app_is_input(event, InputKeyBack, InputTypeLong)) {
        item = InputTestAppEvent{InputTestAppEventExit, event->key};
    } else if (event->type == InputTypeShort) {
        item = InputTestAppEvent{InputTestAppEventKeyStateChanged, event->key};
    } else {
        return false;
    }
    debug_app_queue_put(&app->base, app->event_queue, &item);
    return true;
}

/* Application thread, or the build under the GUI lock. */
static void input_test_show(InputTestApp* app) {
    input_test_model_format(&app->input_model, app->content, sizeof(app->content));
    label_set_text(app->content_label, app->content);
}

static void input_test_queue_callback(void* object, void* context) {
    InputTestApp* app = (InputTestApp*)context;
    InputTestAppEvent item;
    // The zero timeout makes this drain whatever is waiting and return to the loop once the queue
    // is empty.
    while (ruvo_message_queue_get((RuvoMessageQueue*)object, &item, 0) == RuvoStatusOk) {
        if (item.type == InputTestAppEventExit) {
            ruvo_event_loop_stop(app->base.event_loop);
            // Items queued behind the exit are left unread and go away with the queue.
            return;
        }
        input_test_model_update(&app->input_model, item.input_key);
        // The lock covers just the label update; the model was changed before it, as the GUI
        // thread does not touch it.
        gui_lock(app->base.gui);
        input_test_show(app);
        gui_unlock(app->base.gui);
    }
}

static Label* input_test_label(Widget* parent, const char* text, Align align) {
    Label* label = label_alloc(parent);
    // With NULL the label gets no text here; the content label is filled at the end of the build.
    if (text)
        label_set_text(label, text);
    widget_set_align(label_get_base(label), align);
    return label;
}

static void input_test_build(void* context) {
    InputTestApp* app = (InputTestApp*)context;
    app->front_label = input_test_label(
        debug_app_get_root(&app->base, GuiDisplayIdFront), "Look at back display", AlignCenter
    );
    app->back_window = widget_alloc(debug_app_get_root(&app->base, GuiDisplayIdBack));
    app->header_label = input_test_label(app->back_window, "Input Test", AlignTopMid);
    app->content_label = input_test_label(app->back_window, NULL, AlignLeftMid);
    label_set_line_spacing(app->content_label, 2);
    app->footer_label = input_test_label(app->back_window, "Hold 'Back' to exit", AlignBottomRight);
    // Comes last because it writes to content_label, and relies on the model having been reset
    // before debug_app_init.
    input_test_show(app);
}

static void input_test_teardown(void* context) {
    InputTestApp* app = (InputTestApp*)context;
    // Sits directly on the front display's root, outside back_window, so it needs its own free.
    label_free(app->front_label);
    widget_free(app->back_window); /* with its three labels */
}

int32_t input_test_app(void* args) {
    (void)args;
    InputTestApp* app = (InputTestApp*)calloc(1, sizeof(InputTestApp));
    input_test_model_reset(&app->input_model);
    // Created before debug_app_init, because the input callback registered there puts items into
    // it.
    app->event_queue = ruvo_message_queue_alloc(INPUT_TEST_QUEUE_SIZE, sizeof(InputTestAppEvent));
    app->desktop = (Desktop*)ruvo_record_open(RECORD_DESKTOP);
    desktop_pin_current_app(app->desktop, true);
    debug_app_init(&app->base, INPUT_TEST_TAG, input_test_input_callback, input_test_build, app);
    ruvo_event_loop_subscribe_message_queue(
        app->base.event_loop, app->event_queue, RuvoEventLoopEventIn, input_test_queue_callback, app
    );

    debug_app_run(&app->base);

    // The loop must let go of the queue before either is destroyed. The queue itself is freed only
    // after debug_app_deinit, since the input callback can use it until then.
    ruvo_event_loop_unsubscribe(app->base.event_loop, app->event_queue);
    debug_app_deinit(&app->base, input_test_teardown, app);
    // Undoes the pin while the desktop record is still open.
    desktop_pin_current_app(app->desktop, false);
    ruvo_record_close(RECORD_DESKTOP);
    ruvo_message_queue_free(app->event_queue);
    free(app);
    return 0;
}
