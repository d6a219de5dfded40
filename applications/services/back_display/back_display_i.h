#pragma once

/* The service object and its pure helpers (tests use them). */

#include "back_display.h"

#include "core/event_loop.h"
#include "core/mutex.h"
#include "core/pubsub.h"

#define BACK_DISPLAY_FRAME_SIZE (BACK_DISPLAY_WIDTH * BACK_DISPLAY_HEIGHT / 2)
/* Highest contrast the panel is driven with. */
#define BACK_DISPLAY_CONTRAST_MAX 118

typedef enum {
    BackDisplayEventDraw = 1,
    BackDisplayEventTearing = 2,
    BackDisplayEventLightLevelUpdate = 4,
    BackDisplayEventSaveConfig = 8,
    BackDisplayEventUpdateSleep = 16,
} BackDisplayEvent;

struct BackDisplaySrv {
    RuvoEventLoop* event_loop;
    uint8_t data[2][BACK_DISPLAY_FRAME_SIZE];
    RuvoMutex* buffers_mutex;
    uint8_t* send_buffer;
    uint8_t* draw_buffer;
    bool dirty;
    /* The draw buffer holds a frame no swap has taken yet (under buffers_mutex): a Draw event
     * raised again while its frame was being swapped in must not swap back an older one. */
    bool draw_pending;
    RuvoPubSub* light_sensor_events;
    RuvoPubSubSubscription* light_sensor_subscription;
    RuvoMutex* property_mutex;
    uint8_t sensor_contrast;
    int brightness_override;
    size_t sleep_holders;
};

/* The service's start on the calling thread (which then runs its loop). */
BackDisplaySrv* back_display_alloc(void);

/* 160 x 80 L8 to the panel's 4-bit layout: byte i = high nibble of pixel 2i + 1, high nibble of
 * pixel 2i in the low half. */
void back_display_pack(uint8_t* packed, const uint8_t* frame);
uint8_t back_display_contrast_from_brightness(int brightness);
uint8_t back_display_contrast_from_light_level(uint8_t level);
