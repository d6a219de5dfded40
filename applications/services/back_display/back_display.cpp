/*
 * Callers leave their state in the shared object and raise an event bit;
 * back_display_event_callback, run by the service's loop, turns that state into ssd1320 calls and
 * the settings write. A frame is packed into draw_buffer, swapped to send_buffer on a Draw event
 * and written on a Tearing event. Brightness, sensor contrast and the sleep count sit under
 * property_mutex; buffers_mutex guards the packing and the swap. No function here holds both
 * mutexes at once. After start-up only the loop drives the panel.
 */
#include "back_display_i.h"

#include "core/check.h"
#include "core/log.h"
#include "core/record.h"
#include "core/thread.h"

#include <light_sensor.h>
#include <settings/json_config.h>
#include <ssd1320.h>

#include <ruvo_hal_gpio.h>
#include <ruvo_hal_resources.h>

#include <math.h>
#include <stdlib.h>

#define TAG "BackDisplay"

#define BACK_DISPLAY_CONFIG_PATH "/data/config.json"
#define BACK_DISPLAY_CONFIG_KEY  "brightness"

uint8_t back_display_contrast_from_brightness(int brightness) {
    if (brightness > 100)
        brightness = 100;
    /* A hand-edited file may hold anything. */
    if (brightness < 0)
        brightness = 0;
    // Multiplying before dividing keeps the precision: 40 gives 4680 / 100 = 46, plus 1 is 47. The
    // added 1 keeps 0 percent at contrast 1, and 100 percent gives 117 + 1 = 118.
    return (uint8_t)(brightness * (BACK_DISPLAY_CONTRAST_MAX - 1) / 100 + 1);
}

uint8_t back_display_contrast_from_light_level(uint8_t level) {
    // The cap also protects the int cast below: at level 255 the power would be far outside the
    // range of int and the conversion undefined.
    if (level > 10)
        level = 10;
    // Each level multiplies the contrast by about 1.32, so the steps widen as the light grows:
    // level 0 gives 7, level 6 gives 38.5 cut to 38, level 10 gives 118.5 cut to 118.
    const float value = 7.1433773f * powf(1.3242648f, (float)level);
    int contrast = (int)value;
    if (contrast < 1)
        contrast = 1;
    if (contrast > BACK_DISPLAY_CONTRAST_MAX)
        contrast = BACK_DISPLAY_CONTRAST_MAX;
    return (uint8_t)contrast;
}

// The low four bits of each pixel are dropped, not rounded: 0x12 followed by 0xAB packs to 0xA1.
// The frame must hold twice BACK_DISPLAY_FRAME_SIZE bytes.
void back_display_pack(uint8_t* packed, const uint8_t* frame) {
    for (size_t i = 0; i < BACK_DISPLAY_FRAME_SIZE; i++)
        packed[i] = (uint8_t)((frame[2 * i + 1] & 0xF0) | (frame[2 * i] >> 4));
}

static void back_display_property_lock(BackDisplaySrv* back_display) {
    ruvo_check(ruvo_mutex_acquire(back_display->property_mutex, RuvoWaitForever) == RuvoStatusOk);
}

static void back_display_property_unlock(BackDisplaySrv* back_display) {
    ruvo_check(ruvo_mutex_release(back_display->property_mutex) == RuvoStatusOk);
}

/* With property_mutex held. */
static void back_display_apply_contrast(BackDisplaySrv* back_display) {
    // The automatic value, 255, has to be picked out before the conversion, which would clamp it
    // to 100 percent.
    const uint8_t contrast =
        back_display->brightness_override == BACK_DISPLAY_BRIGHTNESS_AUTO
            ? back_display->sensor_contrast
            : back_display_contrast_from_brightness(back_display->brightness_override);
    ssd1320_set_contrast(contrast);
}

static void back_display_light_level_callback(const void* message, void* context) {
    BackDisplaySrv* back_display = (BackDisplaySrv*)context;
    const LightSensorEvent* event = (const LightSensorEvent*)message;
    if (event->type != LightSensorEventTypeLightLevelChanged)
        return;
    back_display_property_lock(back_display);
    // Kept up to date even under an override, so a return to automatic uses the latest level
    // without waiting for another sensor event.
    back_display->sensor_contrast = back_display_contrast_from_light_level(event->light_level);
    back_display_property_unlock(back_display);
    ruvo_event_loop_set_custom_event(back_display->event_loop, BackDisplayEventLightLevelUpdate);
}

/* Interrupt context: only the event bit. */
static void back_display_frame_sync_callback(void* context) {
    BackDisplaySrv* back_display = (BackDisplaySrv*)context;
    ruvo_event_loop_set_custom_event(back_display->event_loop, BackDisplayEventTearing);
}

// Draw is handled before Tearing so that a frame arriving in the same batch as an edge goes out on
// that edge instead of the one after.
static void back_display_event_callback(uint32_t events, void* context) {
    BackDisplaySrv* back_display = (BackDisplaySrv*)context;

    if (events & BackDisplayEventDraw) {
        ruvo_check(
            ruvo_mutex_acquire(back_display->buffers_mutex, RuvoWaitForever) == RuvoStatusOk
        );
        // If dirty is still set, the swap hands the unsent frame back as the next draw buffer, so
        // the newest frame replaces it.
        if (back_display->draw_pending) {
            uint8_t* swap = back_display->send_buffer;
            back_display->send_buffer = back_display->draw_buffer;
            back_display->draw_buffer = swap;
            back_display->draw_pending = false;
            back_display->dirty = true;
        }
        ruvo_check(ruvo_mutex_release(back_display->buffers_mutex) == RuvoStatusOk);
    }

    /* The send buffer belongs to this thread: written outside the mutex. */
    if ((events & BackDisplayEventTearing) && back_display->dirty) {
        // Callers can pack the next frame during this transfer. After start-up dirty is touched
        // only in this callback, so it needs no lock.
        ssd1320_draw(back_display->send_buffer);
        back_display->dirty = false;
    }

    back_display_property_lock(back_display);
    if (events & BackDisplayEventLightLevelUpdate)
        back_display_apply_contrast(back_display);
    // The count is read here, not carried by the event, so a sleep and a wake merged into one pass
    // leave just the final state.
    if (events & BackDisplayEventUpdateSleep)
        ssd1320_sleep_mode(back_display->sleep_holders != 0);
    if (events & BackDisplayEventSaveConfig) {
        if (json_config_write_single_int(
                BACK_DISPLAY_CONFIG_PATH,
                BACK_DISPLAY_CONFIG_KEY,
                (int32_t)back_display->brightness_override
            ) != JsonConfigStatusOk)
            RUVO_LOG_E(TAG, "Failed to save settings");
    }
    back_display_property_unlock(back_display);
}

BackDisplaySrv* back_display_alloc(void) {
    BackDisplaySrv* back_display = (BackDisplaySrv*)malloc(sizeof(BackDisplaySrv));
    ruvo_check(back_display);

    back_display->event_loop = ruvo_event_loop_alloc();
    back_display->buffers_mutex = ruvo_mutex_alloc(RuvoMutexTypeNormal);
    back_display->property_mutex = ruvo_mutex_alloc(RuvoMutexTypeNormal);
    back_display->send_buffer = back_display->data[0];
    back_display->draw_buffer = back_display->data[1];
    back_display->dirty = false;
    back_display->draw_pending = false;

    // Both start as automatic, so a read that leaves the value untouched still gives a valid
    // setting.
    int32_t brightness = BACK_DISPLAY_BRIGHTNESS_AUTO;
    int32_t brightness_default = BACK_DISPLAY_BRIGHTNESS_AUTO;
    json_config_read_single_int(
        BACK_DISPLAY_CONFIG_PATH, BACK_DISPLAY_CONFIG_KEY, &brightness, &brightness_default
    );
    back_display->brightness_override = (int)brightness;
    // Stands in until the first light event: level 0 gives contrast 7.
    back_display->sensor_contrast = back_display_contrast_from_light_level(0);
    back_display->sleep_holders = 0;

    // The fields the callback uses are set above, because it may run as soon as the subscription
    // exists.
    back_display->light_sensor_events = (RuvoPubSub*)ruvo_record_open(RECORD_LIGHT_SENSOR_EVENTS);
    back_display->light_sensor_subscription = ruvo_pubsub_subscribe(
        back_display->light_sensor_events, back_display_light_level_callback, back_display
    );
    ruvo_event_loop_set_custom_event_callback(
        back_display->event_loop, back_display_event_callback, back_display
    );

    ssd1320_init();
    // The loop is not running yet, so the starting contrast is applied directly, after the
    // controller's init.
    back_display_property_lock(back_display);
    back_display_apply_contrast(back_display);
    back_display_property_unlock(back_display);

    ruvo_hal_gpio_init(&gpio_back_display_fr, GpioModeInterruptRise, GpioPullNo, GpioSpeedLow);
    ruvo_hal_gpio_add_int_callback(
        &gpio_back_display_fr, back_display_frame_sync_callback, back_display
    );

    ruvo_thread_set_current_priority(RuvoThreadPriorityHigh);
    // Created last, so whoever opens the record finds a finished object.
    ruvo_record_create(RECORD_BACK_DISPLAY, back_display);
    return back_display;
}

extern "C" int32_t back_display_srv(void* context) {
    (void)context;
    BackDisplaySrv* back_display = back_display_alloc();
    for (;;)
        ruvo_event_loop_run(back_display->event_loop);
}

// The pixels are packed before the return, so the caller may reuse its frame at once. A second
// call before the swap overwrites the first frame.
void back_display_draw(BackDisplaySrv* back_display, const uint8_t* frame) {
    ruvo_check(back_display);
    ruvo_check(frame);
    ruvo_check(ruvo_mutex_acquire(back_display->buffers_mutex, RuvoWaitForever) == RuvoStatusOk);
    back_display_pack(back_display->draw_buffer, frame);
    back_display->draw_pending = true;
    ruvo_check(ruvo_mutex_release(back_display->buffers_mutex) == RuvoStatusOk);
    ruvo_event_loop_set_custom_event(back_display->event_loop, BackDisplayEventDraw);
}

void back_display_set_brightness(BackDisplaySrv* back_display, uint8_t brightness) {
    ruvo_check(back_display);
    back_display_property_lock(back_display);
    // Stored as given; the clamp applies only on conversion, so 180 reads back as 180 while the
    // panel gets 118.
    back_display->brightness_override = brightness;
    back_display_property_unlock(back_display);
    ruvo_event_loop_set_custom_event(
        back_display->event_loop, BackDisplayEventLightLevelUpdate | BackDisplayEventSaveConfig
    );
}

uint8_t back_display_get_brightness(BackDisplaySrv* back_display) {
    ruvo_check(back_display);
    back_display_property_lock(back_display);
    const uint8_t brightness = (uint8_t)back_display->brightness_override;
    back_display_property_unlock(back_display);
    return brightness;
}

void back_display_sleep_mode(BackDisplaySrv* back_display, bool sleep) {
    ruvo_check(back_display);
    back_display_property_lock(back_display);
    // Carries the outcome past the unlock, so the log call runs without the mutex.
    bool changed = true;
    if (sleep) {
        back_display->sleep_holders++;
    } else if (back_display->sleep_holders > 0) {
        back_display->sleep_holders--;
    } else {
        /* A wake without a holder would wrap the count and keep the panel asleep for ever. */
        changed = false;
    }
    back_display_property_unlock(back_display);
    if (!changed) {
        RUVO_LOG_E(TAG, "Wake without a sleep holder refused");
        return;
    }
    ruvo_event_loop_set_custom_event(back_display->event_loop, BackDisplayEventUpdateSleep);
}

size_t back_display_get_width(void) {
    return BACK_DISPLAY_WIDTH;
}

size_t back_display_get_height(void) {
    return BACK_DISPLAY_HEIGHT;
}
