#pragma once

/* Shared between the loop and its timers; not for users of the loop. */

#include "event_loop.h"
#include "event_loop_timer.h"

struct RuvoEventLoopTimer {
    RuvoEventLoop* owner;
    RuvoEventLoopTimerCallback callback;
    void* context;
    uint32_t interval; /* read from any thread: atomic access only */
    uint32_t start_time;
    uint32_t next_interval;
    RuvoEventLoopTimer* list_prev;
    RuvoEventLoopTimer* list_next;
    RuvoEventLoopTimer* queue_prev;
    RuvoEventLoopTimer* queue_next;
    RuvoEventLoopTimerRequest request;
    bool active;
    bool periodic;
};

typedef struct {
    RuvoEventLoopTimer* head;
    RuvoEventLoopTimer* tail;
} RuvoEventLoopTimerChain;

/* The loop's timer state, embedded in the loop. */
typedef struct {
    RuvoEventLoopTimerChain list;  /* started timers, soonest first */
    RuvoEventLoopTimerChain queue; /* timers with a request, oldest first */
} RuvoEventLoopTimers;

RuvoEventLoopTimers* ruvo_event_loop_get_timers(RuvoEventLoop* loop);
/* Raises the Timer wake-up bit on the loop's own thread. */
void ruvo_event_loop_raise_timer(RuvoEventLoop* loop);
/* Checks that the caller is the loop's owner. */
void ruvo_event_loop_check_owner(const RuvoEventLoop* loop);

/* Applies every queued request, oldest first. */
void ruvo_event_loop_timers_apply_requests(RuvoEventLoopTimers* timers);
/* Fires the first timer when it is due; answers whether one fired. */
bool ruvo_event_loop_timers_fire_expired(RuvoEventLoopTimers* timers);
/* Ticks until the soonest timer is due: 0 when due, RuvoWaitForever without timers. */
uint32_t ruvo_event_loop_timers_time_to_next(const RuvoEventLoopTimers* timers);
bool ruvo_event_loop_timers_any_started(const RuvoEventLoopTimers* timers);
bool ruvo_event_loop_timers_any_queued(const RuvoEventLoopTimers* timers);
