#pragma once

/* Kernel software timer; callbacks run on the timer service thread "TimersSrv". */

#include "core_defines.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    RuvoTimerTypeOnce = 0,
    RuvoTimerTypePeriodic = 1,
} RuvoTimerType;

typedef void (*RuvoTimerCallback)(void* context);

typedef struct RuvoTimer RuvoTimer;

/* Created with the longest period, not running. */
RuvoTimer* ruvo_timer_alloc(RuvoTimerCallback callback, RuvoTimerType type, void* context);
/* After it returns no callback of the timer runs or will run. Never from "TimersSrv" itself. */
void ruvo_timer_free(RuvoTimer* timer);
/* Sets the period and (re)starts the timer from now. */
RuvoStatus ruvo_timer_start(RuvoTimer* timer, uint32_t ticks);
RuvoStatus ruvo_timer_stop(RuvoTimer* timer);

#ifdef __cplusplus
}
#endif
