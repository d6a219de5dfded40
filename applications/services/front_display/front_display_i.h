#pragma once

/* The service object and its messages (the service thread and the tests). */

#include "front_display.h"

#include <light_sensor.h>
#include <power.h>

#include "core/api_lock.h"
#include "core/event_loop.h"
#include "core/message_queue.h"
#include "core/pubsub.h"

#include <stdbool.h>
#include <stdint.h>

typedef enum : uint8_t {
    FrontDisplayMessageTypeDraw = 0,
    FrontDisplayMessageTypeDrawEnd = 1,
    FrontDisplayMessageTypeBrightness = 2,
    FrontDisplayMessageTypeLightSensor = 3,
    FrontDisplayMessageTypeOn = 4,
    FrontDisplayMessageTypeOff = 5,
} FrontDisplayMessageType;

typedef struct {
    RuvoApiLock* api_lock;
    FrontDisplayMessageType type;
    union {
        const uint8_t* frame_buffer;
        uint8_t brightness; /* also the light level */
    };
} FrontDisplayMessage;

/* Custom-event bits: interrupt events that found the queue full. */
#define FRONT_DISPLAY_EVENT_POWER_LINE (1U << 0)
#define FRONT_DISPLAY_EVENT_DRAW_END   (1U << 1)

#define FRONT_DISPLAY_QUEUE_SIZE 8

struct FrontDisplaySrv {
    uint32_t sensor_level;
    int brightness_override;
    Power* power;
    RuvoEventLoop* event_loop;
    RuvoMessageQueue* message_queue;
    RuvoPubSub* light_sensor_pubsub;
    RuvoPubSubSubscription* light_sensor_subscription;
    bool enabled;
    bool send_in_progress;
    bool need_update;
    /* A power-line event is queued or flagged and not yet handled: later edges add nothing.
     * Both flags are shared with the line's interrupt: atomic accesses only. */
    bool power_event_pending;
    /* The line was seen low since the last handled event. */
    bool power_dropped;
    /* Display starts that failed (no frame transfer completed). */
    uint32_t start_failures;
    uint8_t last_frame[FRONT_DISPLAY_SRV_FRAME_SIZE];
};

FrontDisplaySrv* front_display_alloc(void);
