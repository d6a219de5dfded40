/*
 * Shows the time and date from the real-time clock on both displays until a short Back press.
 * clock_show reads the clock, formats it into the application's buffer and sets both labels. It
 * expects the GUI lock to be held: debug_app_init holds it around clock_build, and the timer
 * callback takes it itself.
 */
#include "clock.h"

#include <debug_app.h>
#include <modules/label.h>
#include <ruvo_hal_rtc.h>

#include <event_loop_timer.h>

#include <stdio.h>
#include <stdlib.h>

#define CLOCK_TAG       "Clock"
// The timer isn't aligned with the change of the second, so a shorter period keeps the shown time
// at most about half a second behind.
#define CLOCK_PERIOD_MS 500

typedef struct {
    DebugApp base; /* event loop and gui */
    RuvoEventLoopTimer* timer;
    Label* labels[GuiDisplayIdMax];
    // The usual text takes 11 + 1 + 10 = 22 characters and a terminator, which leaves room to
    // spare.
    char time_string[32];
} Clock;

void clock_format(const DateTime* datetime, char* text, size_t size) {
    snprintf(
        text,
        size,
        "   %02d:%02d:%02d\n%02d-%02d-%04d",
        datetime->hour,
        datetime->minute,
        datetime->second,
        datetime->day,
        datetime->month,
        datetime->year
    );
}

/* GUI thread. */
static bool clock_input_callback(const InputEvent* event, void* context) {
    Clock* app = (Clock*)context;
    if (!debug_app_is_input(event, InputKeyBack, InputTypeShort))
        return false;
    ruvo_event_loop_set_custom_event(app->base.event_loop, DEBUG_APP_EVENT_EXIT);
    return true;
}

/* Application thread, or the build under the GUI lock. */
static void clock_show(Clock* app) {
    DateTime now;
    // Read once per refresh, so both displays show the same moment.
    ruvo_hal_rtc_get_datetime(&now);
    clock_format(&now, app->time_string, sizeof(app->time_string));
    for (uint32_t d = 0; d < GuiDisplayIdMax; d++)
        label_set_text(app->labels[d], app->time_string);
}

static void clock_timer_callback(void* context) {
    Clock* app = (Clock*)context;
    gui_lock(app->base.gui);
    clock_show(app);
    gui_unlock(app->base.gui);
}

static void clock_build(void* context) {
    Clock* app = (Clock*)context;
    for (uint32_t d = 0; d < GuiDisplayIdMax; d++) {
        app->labels[d] = label_alloc(debug_app_get_root(&app->base, (GuiDisplayId)d));
        widget_set_align(label_get_base(app->labels[d]), AlignCenter);
    }
    clock_show(app);
}

static void clock_teardown(void* context) {
    Clock* app = (Clock*)context;
    for (uint32_t d = 0; d < GuiDisplayIdMax; d++)
        label_free(app->labels[d]);
}

int32_t clock_app(void* args) {
    (void)args;
    Clock* app = (Clock*)calloc(1, sizeof(Clock));
    debug_app_init(&app->base, CLOCK_TAG, clock_input_callback, clock_build, app);
    ruvo_event_loop_set_custom_event_callback(
        app->base.event_loop, debug_app_exit_event_callback, &app->base
    );
    app->timer = ruvo_event_loop_timer_alloc(
        app->base.event_loop, clock_timer_callback, RuvoEventLoopTimerTypePeriodic, app
    );
    ruvo_event_loop_timer_start(app->timer, CLOCK_PERIOD_MS);
    debug_app_run(&app->base);
    // Freed before debug_app_deinit, which frees the labels its callback writes to and the loop it
    // was allocated on.
    ruvo_event_loop_timer_free(app->timer);
    debug_app_deinit(&app->base, clock_teardown, app);
    free(app);
    return 0;
}
