#pragma once

/* The focus timer engine: counts work and rest intervals on a thread of its own ("ZoltTimer").
 * Every call below is a synchronous request handled on that thread, except alloc, free and the
 * mode names; events come back through one callback run on the engine thread. */

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    ZoltTimerModeInfinite = 0,
    ZoltTimerModeSimple = 1,
    ZoltTimerModeInterval = 2,
} ZoltTimerMode;

#define ZOLT_TIMER_MODE_COUNT 3

typedef enum : uint8_t {
    ZoltTimerStateIdle = 0,
    ZoltTimerStateWork = 1,
    ZoltTimerStateRest = 2,
} ZoltTimerState;

#define ZOLT_TIMER_STATE_COUNT 3

/* Display names; Infinite is shown as "Off". */
extern const char* const zolt_timer_mode_names[ZOLT_TIMER_MODE_COUNT];
extern const char* const zolt_timer_state_names[ZOLT_TIMER_STATE_COUNT];

typedef struct {
    ZoltTimerMode mode;
    uint32_t time_mn;      /* the single interval of the Infinite and Simple modes */
    uint32_t work_time_mn; /* Interval mode */
    uint32_t rest_time_mn; /* Interval mode */
    uint32_t cycle_count;  /* work intervals of one Interval sequence */
    bool enable_intervals;
    bool enable_autostart;
    bool enable_demo_mode;
} ZoltTimerConfig;

extern const ZoltTimerConfig zolt_timer_config_default;

typedef struct {
    uint32_t elapsed_s;
    uint32_t remain_s;
} ZoltTimerTime;

typedef struct {
    uint32_t done_count;
    uint32_t total_count;
} ZoltTimerCycles;

typedef enum : uint8_t {
    ZoltTimerEventTypeTick = 0,
    ZoltTimerEventTypeModeChanged = 1,
    ZoltTimerEventTypeStateChanged = 2,
    ZoltTimerEventTypeIntervalEnded = 3,
} ZoltTimerEventType;

/* Built on the engine thread's stack: valid only during the callback. */
typedef struct {
    ZoltTimerEventType type;
    union {
        ZoltTimerTime time;    /* Tick */
        ZoltTimerMode mode;    /* ModeChanged */
        ZoltTimerState state;  /* StateChanged */
        bool is_force_ended;   /* IntervalEnded */
    };
} ZoltTimerEvent;

typedef void (*ZoltTimerCallback)(const ZoltTimerEvent* event, void* context);

typedef struct ZoltTimer ZoltTimer;

/* Returns once the engine thread has its loop, timer and queue. */
ZoltTimer* zolt_timer_alloc(void);
void zolt_timer_free(ZoltTimer* timer);

/* A null callback clears it; once this returns the previous callback is neither running nor
 * called again. */
void zolt_timer_set_callback(ZoltTimer* timer, ZoltTimerCallback callback, void* context);
ZoltTimerState zolt_timer_get_state(ZoltTimer* timer);
void zolt_timer_get_cycles(ZoltTimer* timer, ZoltTimerCycles* cycles);
void zolt_timer_get_config(ZoltTimer* timer, ZoltTimerConfig* config);
/* Leaves the running interval, the mode in force and the state alone until the next Start. */
void zolt_timer_set_config(ZoltTimer* timer, const ZoltTimerConfig* config);
void zolt_timer_start(ZoltTimer* timer);
void zolt_timer_stop(ZoltTimer* timer);
void zolt_timer_toggle(ZoltTimer* timer);
void zolt_timer_skip(ZoltTimer* timer);
void zolt_timer_add_time(ZoltTimer* timer, int32_t time_mn);

/* The state advance; engine thread only (tick, Start, Skip). */
void zolt_timer_next_state(ZoltTimer* timer, bool force);

const char* const* zolt_timer_get_mode_names(void);

#ifdef __cplusplus
}
#endif
