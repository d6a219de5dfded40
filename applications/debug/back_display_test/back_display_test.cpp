/*
 * Steps through test patterns and grey levels on the back display and names the current choice on
 * the front one. The input callback turns keys into queue items on the GUI thread; the loop passes
 * each to back_display_test_handle, which changes the selection and redraws under the GUI lock. A
 * periodic timer enters the same handler with a tick, so random and moving patterns change without
 * a key press. Once the loop runs, only the handler changes the pattern and colour, so these need
 * no lock of their own.
 */
#include "back_display_test.h"

#include <debug_app.h>
#include <modules/label.h>

#include <check.h>
#include <event_loop_timer.h>

#include <stdlib.h>

#define BACK_DISPLAY_TEST_TAG        "BackDisplayTest"
#define BACK_DISPLAY_TEST_QUEUE_SIZE 16
#define BACK_DISPLAY_TEST_TICK_MS    16

// One byte per queue item. Tick doesn't pass through the queue: the timer callback hands it
// straight to the handler.
typedef enum : uint8_t {
    BackDisplayTestAppEventNextPattern = 0,
    BackDisplayTestAppEventPrevPattern = 1,
    BackDisplayTestAppEventNextColor = 2,
    BackDisplayTestAppEventPrevColor = 3,
    BackDisplayTestAppEventTick = 4,
    BackDisplayTestAppEventExit = 5,
} BackDisplayTestAppEvent;

typedef struct {
    DebugApp base; /* event loop and gui */
    RuvoMessageQueue* event_queue;
    RuvoEventLoopTimer* timer;
    Widget* app_window;
    Label* pattern_label;
    Canvas* canvas;
    BackDisplayTestPattern current_pattern;
    BackDisplayTestColor current_color;
} BackDisplayTestApp;

/* GUI thread. */
static bool back_display_test_input_callback(const InputEvent* event, void* context) {
    BackDisplayTestApp* app = (BackDisplayTestApp*)context;
    BackDisplayTestAppEvent item;
    if (debug_app_is_input(event, InputKeyOk, InputTypeShort) ||
        debug_app_is_input(event, InputKeyStart, InputTypeShort))
        item = BackDisplayTestAppEventNextPattern;
    else if (debug_app_is_input(event, InputKeyDown, InputTypeShort))
        item = BackDisplayTestAppEventNextColor;
    else if (debug_app_is_input(event, InputKeyUp, InputTypeShort))
        item = BackDisplayTestAppEventPrevColor;
    else if (debug_app_is_input(event, InputKeyBack, InputTypeShort))
        item = BackDisplayTestAppEventExit;
    else
        return false;
    debug_app_queue_put(&app->base, app->event_queue, &item);
    return true;
}

/* Under the GUI lock. */
static void back_display_test_draw(BackDisplayTestApp* app) {
    back_display_test_canvas_update(app->canvas, app->current_pattern, app->current_color);
    // 15 minus the index is the grey level, and 6.6666665 is 100 / 15, which makes it a
    // percentage: index 0 prints 100%, index 5 is level 10 and prints 67%, index 15 prints 0%.
    label_set_text_fmt(
        app->pattern_label,
        "Color: %.0f%%\nPattern: %s",
        (double)((float)(15 - app->current_color) * 6.6666665f),
        back_display_test_pattern_to_string(app->current_pattern)
    );
}

static void back_display_test_handle(BackDisplayTestApp* app, BackDisplayTestAppEvent event) {
    switch (event) {
    case BackDisplayTestAppEventNextPattern:
        app->current_pattern =
            (BackDisplayTestPattern)((app->current_pattern + 1) % BackDisplayTestPatternNum);
        break;
    case BackDisplayTestAppEventPrevPattern:
        // The count is added before 1 is taken off so that the dividend can't go negative: from
        // pattern 0 this gives (0 + 13 - 1) % 13 = 12, whereas -1 % 13 would be -1.
        app->current_pattern = (BackDisplayTestPattern)(
            (app->current_pattern + BackDisplayTestPatternNum - 1) % BackDisplayTestPatternNum
        );
        break;
    case BackDisplayTestAppEventNextColor:
        app->current_color =
            (BackDisplayTestColor)((app->current_color + 1) % BackDisplayTestColorNum);
        break;
    case BackDisplayTestAppEventPrevColor:
        app->current_color = (BackDisplayTestColor)(
            (app->current_color + BackDisplayTestColorNum - 1) % BackDisplayTestColorNum
        );
        break;
    case BackDisplayTestAppEventExit:
        ruvo_event_loop_stop(app->base.event_loop);
        // Leaves without a redraw; the other events all go on to the drawing below.
        return;
    case BackDisplayTestAppEventTick:
        break;
    }
    // The lock is taken here and not in back_display_test_draw, because the build calls that
    // function with the lock already held.
    gui_lock(app->base.gui);
    back_display_test_draw(app);
    gui_unlock(app->base.gui);
}

static void back_display_test_queue_callback(void* object, void* context) {
    BackDisplayTestApp* app = (BackDisplayTestApp*)context;
    BackDisplayTestAppEvent item;
    while (ruvo_message_queue_get((RuvoMessageQueue*)object, &item, 0) == RuvoStatusOk)
        back_display_test_handle(app, item);
}

static void back_display_test_timer_callback(void* context) {
    back_display_test_handle((BackDisplayTestApp*)context, BackDisplayTestAppEventTick);
}

static void back_display_test_build(void* context) {
    BackDisplayTestApp* app = (BackDisplayTestApp*)context;
    /* On the System layer: over the status bar and everything else on the back display. */
    Widget* back = gui_layer_get_root_widget(
        gui_get_layer(app->base.gui, GuiLayerIdSystem), GuiDisplayIdBack
    );
    // This canvas hangs under the System layer's root and not under app_window, so teardown has to
    // free it separately.
    app->canvas = canvas_alloc(back, BACK_DISPLAY_TEST_WIDTH, BACK_DISPLAY_TEST_HEIGHT);
    app->app_window = widget_alloc(debug_app_get_root(&app->base, GuiDisplayIdFront));
    app->pattern_label = label_alloc(app->app_window);
    // Fills canvas and label before the first tick. The struct came zeroed from calloc, so the
    // first picture is pattern 0 (fill) at index 0, the brightest grey.
    back_display_test_draw(app);
}

static void back_display_test_teardown(void* context) {
    BackDisplayTestApp* app = (BackDisplayTestApp*)context;
    widget_free(app->app_window); /* with its label */
    canvas_free(app->canvas);
}

int32_t back_display_test(void* args) {
    (void)args;
    BackDisplayTestApp* app = (BackDisplayTestApp*)calloc(1, sizeof(BackDisplayTestApp));
    app->event_queue =
        ruvo_message_queue_alloc(BACK_DISPLAY_TEST_QUEUE_SIZE, sizeof(BackDisplayTestAppEvent));
    debug_app_init(
        &app->base,
        BACK_DISPLAY_TEST_TAG,
        back_display_test_input_callback,
        back_display_test_build,
        app
    );
    ruvo_event_loop_subscribe_message_queue(
        app->base.event_loop,
        app->event_queue,
        RuvoEventLoopEventIn,
        back_display_test_queue_callback,
        app
    );
    app->timer = ruvo_event_loop_timer_alloc(
        app->base.event_loop, back_display_test_timer_callback, RuvoEventLoopTimerTypePeriodic, app
    );
    // 16 ms gives about 62 redraws a second.
    ruvo_event_loop_timer_start(app->timer, BACK_DISPLAY_TEST_TICK_MS);

    debug_app_run(&app->base);

    // The timer and the queue subscription are tied to the loop, so both go before
    // debug_app_deinit frees it.
    ruvo_event_loop_timer_free(app->timer);
    ruvo_event_loop_unsubscribe(app->base.event_loop, app->event_queue);
    debug_app_deinit(&app->base, back_display_test_teardown, app);
    ruvo_message_queue_free(app->event_queue);
    free(app);
    return 0;
}
