/*
 * Steps through test patterns and colours on the front display, with the current names and a key
 * hint on the back one. Keys become queue items on the GUI thread, and the loop feeds them to
 * front_display_test_handle, which updates the selection and redraws under the GUI lock. A
 * periodic timer calls the same handler with a tick, so the picture is also redrawn without input.
 * A long Start press cuts the display power, and the entry function restores it on the way out.
 */
#include "front_display_test.h"

#include <debug_app.h>
#include <modules/flex_layout.h>
#include <modules/label.h>

#include <ruvo_hal_display_power.h>

#include <check.h>
#include <event_loop_timer.h>

#include <stdlib.h>

#define FRONT_DISPLAY_TEST_TAG        "FrontDisplayTest"
#define FRONT_DISPLAY_TEST_QUEUE_SIZE 16
#define FRONT_DISPLAY_TEST_TICK_MS    16

// One byte per queue item. Tick doesn't pass through the queue: the timer callback gives it to the
// handler directly.
typedef enum : uint8_t {
    FrontDisplayTestAppEventNextPattern = 0,
    FrontDisplayTestAppEventPrevPattern = 1,
    FrontDisplayTestAppEventNextColor = 2,
    FrontDisplayTestAppEventPrevColor = 3,
    FrontDisplayTestAppEventDisplayPower = 4,
    FrontDisplayTestAppEventTick = 5,
    FrontDisplayTestAppEventExit = 6,
} FrontDisplayTestAppEvent;

typedef struct {
    DebugApp base; /* event loop and gui */
    RuvoMessageQueue* event_queue;
    RuvoEventLoopTimer* timer;
    FlexLayout* flex;
    Label* static_label;
    Label* pattern_label;
    Label* color_label;
    Canvas* canvas;
    FrontDisplayTestPattern pattern;
    FrontDisplayTestColor color;
    // Set when the test has cut the display power and not cleared while it runs. It lets the exit
    // path switch the power on only if this test switched it off.
    bool display_off;
} FrontDisplayTestApp;

/* GUI thread. */
static bool front_display_test_input_callback(const InputEvent* event, void* context) {
    FrontDisplayTestApp* app = (FrontDisplayTestApp*)context;
    FrontDisplayTestAppEvent item;
    // Start has two meanings told apart by the input type: a short press changes the pattern here,
    // a long one cuts the power below.
    if (debug_app_is_input(event, InputKeyOk, InputTypeShort) ||
        debug_app_is_input(event, InputKeyStart, InputTypeShort))
        item = FrontDisplayTestAppEventNextPattern;
    else if (debug_app_is_input(event, InputKeyDown, InputTypeShort))
        item = FrontDisplayTestAppEventNextColor;
    else if (debug_app_is_input(event, InputKeyUp, InputTypeShort))
        item = FrontDisplayTestAppEventPrevColor;
    else if (debug_app_is_input(event, InputKeyBack, InputTypeShort))
        item = FrontDisplayTestAppEventExit;
    else if (debug_app_is_input(event, InputKeyStart, InputTypeLong))
        item = FrontDisplayTestAppEventDisplayPower;
    else
        return false;
    // The result is ignored: if the queue is full the press is lost, yet it still counts as
    // handled.
    debug_app_queue_put(&app->base, app->event_queue, &item);
    return true;
}

/* Under the GUI lock. */
static void front_display_test_draw(FrontDisplayTestApp* app) {
    // Canvas and labels change within one hold of the lock, so the names shown match the picture.
    front_display_test_set(app->canvas, app->pattern, app->color);
    label_set_text_fmt(app->pattern_label, "Pattern: %s", front_display_get_pattern_str(app->pattern));
    label_set_text_fmt(app->color_label, "Color: %s", front_display_get_color_str(app->color));
}

static void front_display_test_redraw(FrontDisplayTestApp* app) {
    gui_lock(app->base.gui);
    front_display_test_draw(app);
    gui_unlock(app->base.gui);
}

static void front_display_test_handle(FrontDisplayTestApp* app, FrontDisplayTestAppEvent event) {
    switch (event) {
    case FrontDisplayTestAppEventNextPattern:
        // The remainder wraps the last pattern round to 0.
        app->pattern = (FrontDisplayTestPattern)((app->pattern + 1) % FrontDisplayTestPatternNum);
        break;
    case FrontDisplayTestAppEventPrevPattern:
        // Adding the count first keeps the dividend from going negative: from 0 the result is
        // FrontDisplayTestPatternNum - 1, the last pattern, where a plain -1 would stay -1.
        app->pattern = (FrontDisplayTestPattern)(
            (app->pattern + FrontDisplayTestPatternNum - 1) % FrontDisplayTestPatternNum
        );
        break;
    case FrontDisplayTestAppEventNextColor:
        app->color = (FrontDisplayTestColor)((app->color + 1) % FrontDisplayTestColorNum);
        break;
    case FrontDisplayTestAppEventPrevColor:
        app->color = (FrontDisplayTestColor)(
            (app->color + FrontDisplayTestColorNum - 1) % FrontDisplayTestColorNum
        );
        break;
    case FrontDisplayTestAppEventDisplayPower:
        /* The display service stops the matrix when its line drops. */
        ruvo_hal_display_power_disable();
        // This is no toggle: another long press runs the same branch again, and the power comes
        // back only when the test ends.
        app->display_off = true;
        break;
    case FrontDisplayTestAppEventExit:
        ruvo_event_loop_stop(app->base.event_loop);
        // Skips the redraw that the other events go on to, the power cut included.
        return;
    case FrontDisplayTestAppEventTick:
        break;
    }
    front_display_test_redraw(app);
}

static void front_display_test_queue_callback(void* object, void* context) {
    FrontDisplayTestApp* app = (FrontDisplayTestApp*)context;
    FrontDisplayTestAppEvent item;
    // Takes out all waiting items in one call. Items queued behind an Exit are still handled,
    // because stopping the loop doesn't leave this while.
    while (ruvo_message_queue_get((RuvoMessageQueue*)object, &item, 0) == RuvoStatusOk)
        front_display_test_handle(app, item);
}

static void front_display_test_timer_callback(void* context) {
    front_display_test_handle((FrontDisplayTestApp*)context, FrontDisplayTestAppEventTick);
}

static void front_display_test_build(void* context) {
    FrontDisplayTestApp* app = (FrontDisplayTestApp*)context;
    // The canvas and all labels must exist before the draw at the end of this function, which
    // writes to them.
    app->canvas = canvas_alloc(
        debug_app_get_root(&app->base, GuiDisplayIdFront),
        FRONT_DISPLAY_TEST_WIDTH,
        FRONT_DISPLAY_TEST_HEIGHT
    );
    app->flex = flex_layout_alloc(
        debug_app_get_root(&app->base, GuiDisplayIdBack), FlexLayoutTypeColumn
    );
    Widget* parent = flex_layout_get_base(app->flex);
    app->static_label = label_alloc(parent);
    label_set_text(app->static_label, "Start/Ok - change pattern\nEncoder - change color");
    app->pattern_label = label_alloc(parent);
    app->color_label = label_alloc(parent);
    // Gives a first picture without waiting for the timer. It runs directly and not through
    // front_display_test_redraw, because debug_app_init already holds the GUI lock.
    front_display_test_draw(app);
}

static void front_display_test_teardown(void* context) {
    FrontDisplayTestApp* app = (FrontDisplayTestApp*)context;
    flex_layout_free(app->flex); /* with its labels */
    canvas_free(app->canvas);
}

int32_t front_display_test_app(void* args) {
    (void)args;
    // The zeroed memory is the starting state: pattern 0, colour 0 and display_off false.
    FrontDisplayTestApp* app = (FrontDisplayTestApp*)calloc(1, sizeof(FrontDisplayTestApp));
    app->event_queue = ruvo_message_queue_alloc(
        FRONT_DISPLAY_TEST_QUEUE_SIZE, sizeof(FrontDisplayTestAppEvent)
    );
    debug_app_init(
        &app->base,
        FRONT_DISPLAY_TEST_TAG,
        front_display_test_input_callback,
        front_display_test_build,
        app
    );
    ruvo_event_loop_subscribe_message_queue(
        app->base.event_loop,
        app->event_queue,
        RuvoEventLoopEventIn,
        front_display_test_queue_callback,
        app
    );
    app->timer = ruvo_event_loop_timer_alloc(
        app->base.event_loop, front_display_test_timer_callback, RuvoEventLoopTimerTypePeriodic, app
    );
    // 16 ms gives about 62 redraws a second, each of them taking the GUI lock.
    ruvo_event_loop_timer_start(app->timer, FRONT_DISPLAY_TEST_TICK_MS);

    debug_app_run(&app->base);

    // The timer and the queue subscription are tied to the loop, so both go before
    // debug_app_deinit frees it.
    ruvo_event_loop_timer_free(app->timer);
    ruvo_event_loop_unsubscribe(app->base.event_loop, app->event_queue);
    debug_app_deinit(&app->base, front_display_test_teardown, app);
    /* The matrix stays dark only while the test runs: the service starts it again. */
    if (app->display_off)
        ruvo_hal_display_power_enable();
    // Freed after debug_app_deinit has removed the input callback; until then a key press could
    // still put an item in it.
    ruvo_message_queue_free(app->event_queue);
    free(app);
    return 0;
}
