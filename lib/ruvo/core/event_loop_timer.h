#pragma once

/* Timers of an event loop: their callbacks run on the loop's thread. Start, stop and free are
 * requests that the loop applies in its next iteration. */

#include <stdint.h>

#include "event_loop.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    RuvoEventLoopTimerTypeOnce = 0,
    RuvoEventLoopTimerTypePeriodic = 1,
} RuvoEventLoopTimerType;

typedef enum {
    RuvoEventLoopTimerRequestNone = 0,
    RuvoEventLoopTimerRequestStart = 1,
    RuvoEventLoopTimerRequestStop = 2,
    RuvoEventLoopTimerRequestFree = 3,
} RuvoEventLoopTimerRequest;

typedef struct RuvoEventLoopTimer RuvoEventLoopTimer;

typedef void (*RuvoEventLoopTimerCallback)(void* context);

/* Owner thread only. */
RuvoEventLoopTimer* ruvo_event_loop_timer_alloc(
    RuvoEventLoop* loop,
    RuvoEventLoopTimerCallback callback,
    RuvoEventLoopTimerType type,
    void* context
);
void ruvo_event_loop_timer_free(RuvoEventLoopTimer* timer);
void ruvo_event_loop_timer_start(RuvoEventLoopTimer* timer, uint32_t interval);
/* Starts again with the interval in effect. */
void ruvo_event_loop_timer_restart(RuvoEventLoopTimer* timer);
void ruvo_event_loop_timer_stop(RuvoEventLoopTimer* timer);

/* Any thread: the interval in effect; a start counts once the loop applied it. */
uint32_t ruvo_event_loop_timer_get_interval(const RuvoEventLoopTimer* timer);

#ifdef __cplusplus
}
#endif
