/*
 * Shows live light sensor readings on the back display, gathered in two ways. A periodic timer on
 * the application's event loop polls the lux and raw values, while the light level arrives as
 * published events that are passed through a queue. Both paths end on the application thread,
 * which stores the value in the application struct and redraws all five labels under the GUI lock.
 * Back goes through the same queue, so the loop is stopped from its own thread.
 */
#include "light_sensor_test.h"

#include <debug_app.h>
#include <light_sensor.h>
#include <modules/flex_layout.h>
#include <modules/label.h>

#include <event_loop_timer.h>
#include <pubsub.h>
#include <record.h>

#include <stdlib.h>

#define LIGHT_SENSOR_TEST_TAG        "LightSensorTest"
#define LIGHT_SENSOR_TEST_QUEUE_SIZE 16
// Polling and redrawing happen about 62 times a second (1000 / 16).
#define LIGHT_SENSOR_TEST_TICK_MS    16

typedef enum : uint8_t {
    LightSensorTestAppEventExit = 0,
    LightSensorTestAppEventLightLevelUpdate = 1,
} LightSensorTestAppEventType;

typedef struct {
    LightSensorTestAppEventType type;
    // Meaningful only for a level update; the exit item carries 0.
    uint8_t light_level;
} LightSensorTestAppEvent;

typedef struct {
    DebugApp base; /* event loop and gui */
    RuvoMessageQueue* event_queue;
    RuvoEventLoopTimer* timer;
    RuvoPubSub* light_sensor_events;
    RuvoPubSubSubscription* light_sensor_subscription;
    FlexLayout* flex;
    Label* label_light_raw_600nm;
    Label* label_light_raw_840nm;
    Label* label_lux_instant;
    Label* label_lux_mean;
    Label* label_light_level;
    // The latest readings, written on the application thread and read when the labels are redrawn.
    // The raw and lux values are zero until the first timer tick.
    uint16_t raw_600nm;
    uint16_t raw_840nm;
    float lux_instant;
    float lux_mean;
    uint8_t light_level;
} LightSensorTestApp;

/* GUI thread. */
static bool light_sensor_test_input_callback(const InputEvent* event, void* context) {
    LightSensorTestApp* app = (LightSensorTestApp*)context;
    if (!debug_app_is_input(event, InputKeyBack, InputTypeShort))
        return false;
    const LightSensorTestAppEvent item = {LightSensorTestAppEventExit, 0};
    debug_app_queue_put(&app->base, app->event_queue, &item);
    return true;
}

/* The light-sensor service's thread: only queues. */
static void light_sensor_test_level_callback(const void* message, void* context) {
    LightSensorTestApp* app = (LightSensorTestApp*)context;
    const LightSensorEvent* event = (const LightSensorEvent*)message;
    // The level is copied out of the message, so the queued item does not depend on the
    // publisher's data.
    const LightSensorTestAppEvent item = {LightSensorTestAppEventLightLevelUpdate, event->light_level};
    debug_app_queue_put(&app->base, app->event_queue, &item);
}

/* Under the GUI lock. */
static void light_sensor_test_show(LightSensorTestApp* app) {
    label_set_text_fmt(app->label_light_raw_600nm, "600nm: %d", app->raw_600nm);
    label_set_text_fmt(app->label_light_raw_840nm, "840nm: %d", app->raw_840nm);
    label_set_text_fmt(app->label_lux_instant, "Lux instant: %.2f", (double)app->lux_instant);
    label_set_text_fmt(app->label_lux_mean, "Lux mean: %.2f", (double)app->lux_mean);
    label_set_text_fmt(app->label_light_level, "Light level: %d", app->light_level);
}

// For callers that do not hold the GUI lock. The build already runs under it and calls
// light_sensor_test_show directly.
static void light_sensor_test_refresh(LightSensorTestApp* app) {
    gui_lock(app->base.gui);
    light_sensor_test_show(app);
    gui_unlock(app->base.gui);
}

static void light_sensor_test_timer_callback(void* context) {
    LightSensorTestApp* app = (LightSensorTestApp*)context;
    // The sensor is read before the lock is taken, so the GUI is held up only while the labels
    // change.
    app->lux_instant = light_sensor_get_lux_instant();
    app->lux_mean = light_sensor_get_lux();
    light_sensor_get_raw_data(LightSensorLightWavelength600nm, &app->raw_600nm);
    light_sensor_get_raw_data(LightSensorLightWavelength840nm, &app->raw_840nm);
    light_sensor_test_refresh(app);
}

static void light_sensor_test_queue_callback(void* object, void* context) {
    LightSensorTestApp* app = (LightSensorTestApp*)context;
    LightSensorTestAppEvent item;
    // Takes everything waiting without blocking. Each level update is stored and drawn in turn, so
    // the newest one is what remains on screen.
    while (ruvo_message_queue_get((RuvoMessageQueue*)object, &item, 0) == RuvoStatusOk) {
        if (item.type == LightSensorTestAppEventExit) {
            ruvo_event_loop_stop(app->base.event_loop);
            // Leaves at once: updates queued after the exit are not drawn.
            return;
        }
        app->light_level = item.light_level;
        light_sensor_test_refresh(app);
    }
}

static Label* light_sensor_test_label(Widget* parent) {
    return label_alloc(parent);
}

static void light_sensor_test_build(void* context) {
    LightSensorTestApp* app = (LightSensorTestApp*)context;
    app->flex = flex_layout_alloc(debug_app_get_root(&app->base, GuiDisplayIdBack), FlexLayoutTypeColumn);
    Widget* parent = flex_layout_get_base(app->flex);
    app->label_light_raw_600nm = light_sensor_test_label(parent);
    app->label_light_raw_840nm = light_sensor_test_label(parent);
    app->label_lux_instant = light_sensor_test_label(parent);
    // Only this label is given a grow value; the other four keep the layout's default.
    flex_layout_set_child_widget_grow(app->flex, label_get_base(app->label_lux_instant), 2);
    app->label_lux_mean = light_sensor_test_label(parent);
    app->label_light_level = light_sensor_test_label(parent);
    // Puts text into the labels before the first tick: zeros for the raw and lux values, and the
    // real light level, which was read before the build.
    light_sensor_test_show(app);
}

static void light_sensor_test_teardown(void* context) {
    LightSensorTestApp* app = (LightSensorTestApp*)context;
    flex_layout_free(app->flex); /* with its labels */
}

int32_t light_sensor_test_app(void* args) {
    (void)args;
    LightSensorTestApp* app = (LightSensorTestApp*)calloc(1, sizeof(LightSensorTestApp));
    app->event_queue =
        ruvo_message_queue_alloc(LIGHT_SENSOR_TEST_QUEUE_SIZE, sizeof(LightSensorTestAppEvent));
    // Later levels come only from events, so without this first read the display would show 0
    // until one is published.
    app->light_level = light_sensor_get_light_level();
    debug_app_init(
        &app->base, LIGHT_SENSOR_TEST_TAG, light_sensor_test_input_callback, light_sensor_test_build, app
    );
    app->light_sensor_events = (RuvoPubSub*)ruvo_record_open(RECORD_LIGHT_SENSOR_EVENTS);
    // Subscribed after the queue and the base are set up, because the callback uses both and runs
    // on another thread.
    app->light_sensor_subscription =
        ruvo_pubsub_subscribe(app->light_sensor_events, light_sensor_test_level_callback, app);
    ruvo_event_loop_subscribe_message_queue(
        app->base.event_loop,
        app->event_queue,
        RuvoEventLoopEventIn,
        light_sensor_test_queue_callback,
        app
    );
    app->timer = ruvo_event_loop_timer_alloc(
        app->base.event_loop, light_sensor_test_timer_callback, RuvoEventLoopTimerTypePeriodic, app
    );
    // The first readings come from the timer callback, which needs the labels built in
    // debug_app_init.
    ruvo_event_loop_timer_start(app->timer, LIGHT_SENSOR_TEST_TICK_MS);

    debug_app_run(&app->base);

    // Both sources of updates are stopped before debug_app_deinit, since the timer callback draws
    // into labels that the teardown frees and the level callback uses the base.
    ruvo_event_loop_timer_free(app->timer);
    ruvo_pubsub_unsubscribe(app->light_sensor_events, app->light_sensor_subscription);
    // The record stays open until the subscription made on it has been removed.
    ruvo_record_close(RECORD_LIGHT_SENSOR_EVENTS);
    ruvo_event_loop_unsubscribe(app->base.event_loop, app->event_queue);
    debug_app_deinit(&app->base, light_sensor_test_teardown, app);
    // Freed after debug_app_deinit, because until then a Back press can still be put into the
    // queue from the GUI thread.
    ruvo_message_queue_free(app->event_queue);
    free(app);
    return 0;
}
