/*
 * Runs the LED matrix from one event-loop thread, which alone changes the display state. Client
 * calls, the light sensor, the power line and the driver's end-of-frame callback post messages to
 * one queue; the two interrupt-side callbacks fall back to custom event bits when it is full. Each
 * message or event is handled first, and then after_event sends the kept frame if the display is
 * on, idle and has something new to show. At most one frame is in flight, so draws that arrive
 * meanwhile overwrite each other and the newest wins.
 */
#include "front_display_i.h"

#include <front_display_driver.h>
#include <front_display_scan.h>
#include <ruvo_hal_display_power.h>
#include <settings/json_config.h>

#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/record.h"

#include <stdlib.h>
#include <string.h>

#define TAG "FrontDisplaySrv"

#define CONFIG_PATH           "/data/config.json"
#define CONFIG_KEY_BRIGHTNESS "brightness"
#define POWER_SETTLE_MS       50
#define START_SETTLE_MS       5

// An override is used as a percentage capped at 100. In automatic mode the level is capped at 10
// and squared, so brightness climbs slowly in the dark: level 0 gives 25, level 7 gives 25 + 3675
// / 100 = 61, and level 10 gives 100.
uint8_t front_display_brightness_percent(uint8_t override_value, uint32_t light_level) {
    if (override_value != FRONT_DISPLAY_BRIGHTNESS_AUTO)
        return override_value > 100 ? 100 : override_value;
    const uint32_t level = light_level > 10 ? 10 : light_level;
    uint32_t percent = 25 + (75 * level * level) / 100;
    if (percent > 100)
        percent = 100;
    return (uint8_t)percent;
}

static uint8_t current_percent(FrontDisplaySrv* srv) {
    return front_display_brightness_percent((uint8_t)srv->brightness_override, srv->sensor_level);
}

/* ---- callbacks (other threads and interrupts) ---- */

static void frame_done_callback(void* context) {
    FrontDisplaySrv* srv = (FrontDisplaySrv*)context;
    FrontDisplayMessage msg;
    memset(&msg, 0, sizeof(msg));
    msg.type = FrontDisplayMessageTypeDrawEnd;
    /* A queue full of requests must not halt the display: the end is flagged instead. */
    if (ruvo_message_queue_put(srv->message_queue, &msg, 0) != RuvoStatusOk)
        ruvo_event_loop_set_custom_event(srv->event_loop, FRONT_DISPLAY_EVENT_DRAW_END);
}

/* One power-line event at a time: the handler reads the line, so a bouncing line settles at its
 * last level with a single event. */
static void power_line_callback(void* context) {
    FrontDisplaySrv* srv = (FrontDisplaySrv*)context;
    const bool high = ruvo_hal_display_power_pin_read();
    // The drop is recorded before the pending test, so a short low pulse whose event is coalesced
    // still reaches handle_power_line, even if the line is high again by then.
    if (!high)
        __atomic_store_n(&srv->power_dropped, true, __ATOMIC_RELEASE);
    if (__atomic_exchange_n(&srv->power_event_pending, true, __ATOMIC_ACQ_REL))
        return;
    FrontDisplayMessage msg;
    memset(&msg, 0, sizeof(msg));
    msg.type = high ? FrontDisplayMessageTypeOn : FrontDisplayMessageTypeOff;
    if (ruvo_message_queue_put(srv->message_queue, &msg, 0) != RuvoStatusOk)
        ruvo_event_loop_set_custom_event(srv->event_loop, FRONT_DISPLAY_EVENT_POWER_LINE);
}

static void light_sensor_callback(const void* message, void* context) {
    FrontDisplaySrv* srv = (FrontDisplaySrv*)context;
    const LightSensorEvent* event = (const LightSensorEvent*)message;
    if (event->type != LightSensorEventTypeLightLevelChanged)
        return;
    FrontDisplayMessage msg;
    memset(&msg, 0, sizeof(msg));
    msg.type = FrontDisplayMessageTypeLightSensor;
    msg.brightness = event->light_level;
    // Unlike the two callbacks above, this one waits for queue space, so it blocks the thread it
    // runs on while the service is busy, for instance during a display restart.
    ruvo_check(ruvo_message_queue_put(srv->message_queue, &msg, RuvoWaitForever) == RuvoStatusOk);
}

/* ---- public calls ---- */

void front_display_draw(FrontDisplaySrv* srv, const uint8_t* frame) {
    ruvo_check(srv);
    ruvo_check(frame);
    FrontDisplayMessage msg;
    memset(&msg, 0, sizeof(msg));
    // Only the pointer is queued, so the caller must wait until message_queue_callback has copied
    // the frame and unlocks this. Calling from the service thread would never return, as that
    // thread does the unlocking.
    msg.api_lock = ruvo_api_lock_alloc();
    msg.type = FrontDisplayMessageTypeDraw;
    msg.frame_buffer = frame;
    ruvo_check(ruvo_message_queue_put(srv->message_queue, &msg, RuvoWaitForever) == RuvoStatusOk);
    ruvo_api_lock_wait_and_free(msg.api_lock);
}

void front_display_set_brightness(FrontDisplaySrv* srv, uint8_t brightness) {
    ruvo_check(srv);
    FrontDisplayMessage msg;
    memset(&msg, 0, sizeof(msg));
    msg.type = FrontDisplayMessageTypeBrightness;
    msg.brightness = brightness;
    ruvo_check(ruvo_message_queue_put(srv->message_queue, &msg, RuvoWaitForever) == RuvoStatusOk);
}

uint8_t front_display_get_brightness_setting(FrontDisplaySrv* srv) {
    ruvo_check(srv);
    // A value just passed to front_display_set_brightness shows up here only once the service has
    // handled its message.
    return (uint8_t)srv->brightness_override;
}

/* ---- the display ---- */

/* False (display stopped again) when the blank frames never completed. */
static bool display_start(FrontDisplaySrv* srv) {
    front_display_scan_init();
    front_display_driver_init(current_percent(srv));
    front_display_driver_set_update_callback(frame_done_callback, srv);
    front_display_scan_start();
    const bool started = front_display_driver_start();
    ruvo_delay_ms(START_SETTLE_MS);
    // A failed start is undone here and the caller leaves enabled false, so the next power-line
    // event with the line high tries again.
    if (!started) {
        srv->start_failures++;
        RUVO_LOG_E(TAG, "Display start failed: no frame transfer completed");
        front_display_scan_deinit();
        front_display_driver_deinit();
    }
    return started;
}

// Leaves the state flags alone; the caller clears enabled and send_in_progress.
static void display_stop(void) {
    front_display_scan_deinit();
    front_display_driver_deinit();
}

// Switches the matrix off and on with a settling time after each step. The service thread handles
// no messages for these 100 ms.
static void power_reset(void) {
    ruvo_hal_display_power_pin_interrupt_disable();
    ruvo_hal_display_power_disable();
    ruvo_delay_ms(POWER_SETTLE_MS);
    ruvo_hal_display_power_enable();
    ruvo_delay_ms(POWER_SETTLE_MS);
    ruvo_hal_display_power_pin_interrupt_enable();
}

static void send_last_frame(FrontDisplaySrv* srv) {
    // Cleared at the send, so any request handled while the frame is in flight sets it again and
    // leads to one more send.
    srv->need_update = false;
    srv->send_in_progress = true;
    front_display_driver_send_frame(srv->last_frame);
}

/* Off when the line is low or has been low since the last event (the matrix lost its power and
 * its state), then On when it is high; each only when it changes something. */
static void handle_power_line(FrontDisplaySrv* srv) {
    // Cleared before the line is read: an edge after this point queues a new event. Clearing it
    // after the read could lose an edge that came in between.
    __atomic_store_n(&srv->power_event_pending, false, __ATOMIC_RELEASE);
    const bool dropped = __atomic_exchange_n(&srv->power_dropped, false, __ATOMIC_ACQ_REL);
    const bool high = ruvo_hal_display_power_pin_read();
    if ((dropped || !high) && srv->enabled) {
        display_stop();
        srv->enabled = false;
        // A transfer cut off by the stop may never report its end, and a flag left true would
        // block every later send.
        srv->send_in_progress = false;
    }
    if (high && !srv->enabled) {
        power_reset();
        if (display_start(srv)) {
            srv->enabled = true;
            // The restarted matrix has lost its picture, so after_event sends the kept frame
            // again.
            srv->need_update = true;
        }
    }
}

static void handle_message(FrontDisplaySrv* srv, const FrontDisplayMessage* msg) {
    switch (msg->type) {
    case FrontDisplayMessageTypeDraw:
        ruvo_check(msg->frame_buffer);
        memcpy(srv->last_frame, msg->frame_buffer, sizeof(srv->last_frame));
        // With draws a, b and c during one send, a goes out, b is overwritten by c, and c follows
        // when a has ended.
        if (srv->enabled && !srv->send_in_progress)
            send_last_frame(srv);
        else
            srv->need_update = true;
        break;
    case FrontDisplayMessageTypeDrawEnd:
        srv->send_in_progress = false;
        break;
    case FrontDisplayMessageTypeBrightness:
        // The new override takes effect even if storing it fails; it is then just not there at the
        // next start.
        srv->brightness_override = msg->brightness;
        if (json_config_write_single_int(CONFIG_PATH, CONFIG_KEY_BRIGHTNESS, msg->brightness) !=
            JsonConfigStatusOk)
            RUVO_LOG_E(TAG, "Failed to store brightness %u", (unsigned)msg->brightness);
        front_display_driver_set_brightness(current_percent(srv));
        srv->need_update = true;
        break;
    case FrontDisplayMessageTypeLightSensor:
        srv->sensor_level = msg->brightness;
        front_display_driver_set_brightness(current_percent(srv));
        // The frame is resent on each level change, even under a fixed override where the
        // percentage stays the same.
        srv->need_update = true;
        break;
    case FrontDisplayMessageTypeOn:
    case FrontDisplayMessageTypeOff:
        /* The line as it is now decides (later edges were coalesced into this event). */
        handle_power_line(srv);
        break;
    default:
        ruvo_crash("FrontDisplaySrv: Unknown message");
    }
}

static void after_event(FrontDisplaySrv* srv) {
    if (srv->enabled && !srv->send_in_progress && srv->need_update)
        send_last_frame(srv);
}

static void message_queue_callback(void* object, void* context) {
    FrontDisplaySrv* srv = (FrontDisplaySrv*)context;
    FrontDisplayMessage msg;
    if (ruvo_message_queue_get((RuvoMessageQueue*)object, &msg, 0) != RuvoStatusOk)
        ruvo_crash("FrontDisplaySrv: Failed to get message from queue");
    handle_message(srv, &msg);
    // Unlocked only after handling, when the draw's frame has been copied. Other messages are
    // zeroed when built and carry no lock.
    if (msg.api_lock)
        ruvo_api_lock_unlock(msg.api_lock);
    after_event(srv);
}

static void custom_event_callback(uint32_t events, void* context) {
    FrontDisplaySrv* srv = (FrontDisplaySrv*)context;
    if (events & FRONT_DISPLAY_EVENT_DRAW_END)
        srv->send_in_progress = false;
    // The bits carry no line level, which is enough because the handler reads the pin and
    // power_dropped itself.
    if (events & FRONT_DISPLAY_EVENT_POWER_LINE)
        handle_power_line(srv);
    after_event(srv);
}

/* ---- start ---- */

static int read_brightness_setting(void) {
    int32_t value = FRONT_DISPLAY_BRIGHTNESS_AUTO;
    int32_t fallback = FRONT_DISPLAY_BRIGHTNESS_AUTO;
    json_config_read_single_int(CONFIG_PATH, CONFIG_KEY_BRIGHTNESS, &value, &fallback);
    /* Outside the setting's range the file holds no usable value. */
    if (value < 0 || value > FRONT_DISPLAY_BRIGHTNESS_AUTO)
        value = FRONT_DISPLAY_BRIGHTNESS_AUTO;
    return (int)value;
}

FrontDisplaySrv* front_display_alloc(void) {
    // Zeroed memory means display off, nothing in flight and a black last_frame until the first
    // draw.
    FrontDisplaySrv* srv = (FrontDisplaySrv*)calloc(1, sizeof(FrontDisplaySrv));
    ruvo_check(srv);
    srv->brightness_override = read_brightness_setting();
    // Automatic mode therefore starts at 25 percent until the first light-level message.
    srv->sensor_level = 0;

    srv->event_loop = ruvo_event_loop_alloc();
    srv->message_queue =
        ruvo_message_queue_alloc(FRONT_DISPLAY_QUEUE_SIZE, sizeof(FrontDisplayMessage));
    ruvo_event_loop_subscribe_message_queue(
        srv->event_loop, srv->message_queue, RuvoEventLoopEventIn, message_queue_callback, srv
    );
    ruvo_event_loop_set_custom_event_callback(srv->event_loop, custom_event_callback, srv);

    srv->power = (Power*)ruvo_record_open(RECORD_POWER);
    ruvo_hal_display_power_pin_init();
    ruvo_hal_display_power_enable();
    /* The edge of our own enable is no power-line event. */
    ruvo_hal_display_power_pin_interrupt_disable();
    ruvo_hal_display_power_pin_attach_callback(power_line_callback, srv);
    ruvo_delay_ms(POWER_SETTLE_MS);

    // Without a ready battery, or after a failed start, the service still comes up: draws are kept
    // and a later power-line event starts the display.
    if (power_is_battery_ready(srv->power) && display_start(srv))
        srv->enabled = true;

    srv->light_sensor_pubsub = (RuvoPubSub*)ruvo_record_open(RECORD_LIGHT_SENSOR_EVENTS);
    srv->light_sensor_subscription =
        ruvo_pubsub_subscribe(srv->light_sensor_pubsub, light_sensor_callback, srv);
    // Published last, so whoever opens the record finds the queue and settings in place. Messages
    // sent before the loop runs wait in the queue.
    ruvo_record_create(RECORD_FRONT_DISPLAY, srv);
    return srv;
}

int32_t front_display_srv(void* context) {
    (void)context;
    FrontDisplaySrv* srv = front_display_alloc();
    RUVO_LOG_I(TAG, "Front Display Service started");
    ruvo_event_loop_run(srv->event_loop);
    return 0;
}
