#include "event_loop_timer.h"

#include <stdlib.h>

#include "check.h"
#include "event_loop_i.h"
#include "kernel.h"

/* Remaining ticks of a started timer; negative when overdue. */
static int64_t timer_remaining(const RuvoEventLoopTimer* timer, uint32_t now) {
    uint32_t elapsed = now - timer->start_time;
    return (int64_t)timer->interval - (int64_t)elapsed;
}

static void list_remove(RuvoEventLoopTimerChain* list, RuvoEventLoopTimer* timer) {
    if (timer->list_prev) {
        timer->list_prev->list_next = timer->list_next;
    } else {
        list->head = timer->list_next;
    }
    if (timer->list_next) {
        timer->list_next->list_prev = timer->list_prev;
    } else {
        list->tail = timer->list_prev;
    }
    timer->list_prev = NULL;
    timer->list_next = NULL;
    timer->active = false;
}

/* Walking back from the last timer, the new one goes right after the first timer that is due no
 * later than it, so among timers due together the one started first fires first. */
static void list_insert(RuvoEventLoopTimerChain* list, RuvoEventLoopTimer* timer, uint32_t now) {
    int64_t remaining = timer_remaining(timer, now);
    RuvoEventLoopTimer* after = list->tail;
    while (after && timer_remaining(after, now) > remaining) {
        after = after->list_prev;
    }
    timer->list_prev = after;
    if (after) {
        timer->list_next = after->list_next;
        after->list_next = timer;
    } else {
        timer->list_next = list->head;
        list->head = timer;
    }
    if (timer->list_next) {
        timer->list_next->list_prev = timer;
    } else {
        list->tail = timer;
    }
    timer->active = true;
}

static void queue_remove(RuvoEventLoopTimerChain* queue, RuvoEventLoopTimer* timer) {
    if (timer->queue_prev) {
        timer->queue_prev->queue_next = timer->queue_next;
    } else {
        queue->head = timer->queue_next;
    }
    if (timer->queue_next) {
        timer->queue_next->queue_prev = timer->queue_prev;
    } else {
        queue->tail = timer->queue_prev;
    }
    timer->queue_prev = NULL;
    timer->queue_next = NULL;
}

static void queue_push_back(RuvoEventLoopTimerChain* queue, RuvoEventLoopTimer* timer) {
    timer->queue_next = NULL;
    timer->queue_prev = queue->tail;
    if (queue->tail) {
        queue->tail->queue_next = timer;
    } else {
        queue->head = timer;
    }
    queue->tail = timer;
}

/* A new request replaces one still queued and moves the timer to the back of the queue. */
static void timer_request(RuvoEventLoopTimer* timer, RuvoEventLoopTimerRequest request) {
    ruvo_check(timer);
    ruvo_event_loop_check_owner(timer->owner);
    ruvo_check(timer->request != RuvoEventLoopTimerRequestFree);

    RuvoEventLoopTimers* timers = ruvo_event_loop_get_timers(timer->owner);
    if (timer->request != RuvoEventLoopTimerRequestNone) {
        queue_remove(&timers->queue, timer);
    }
    timer->request = request;
    queue_push_back(&timers->queue, timer);
    ruvo_event_loop_raise_timer(timer->owner);
}

RuvoEventLoopTimer* ruvo_event_loop_timer_alloc(
    RuvoEventLoop* loop,
    RuvoEventLoopTimerCallback callback,
    RuvoEventLoopTimerType type,
    void* context
) {
    ruvo_check(loop);
    ruvo_event_loop_check_owner(loop);
    ruvo_check(callback);
    ruvo_check(type <= RuvoEventLoopTimerTypePeriodic);

    RuvoEventLoopTimer* timer = (RuvoEventLoopTimer*)calloc(1, sizeof(RuvoEventLoopTimer));
    timer->owner = loop;
    timer->callback = callback;
    timer->context = context;
    timer->periodic = (type == RuvoEventLoopTimerTypePeriodic);
    return timer;
}

void ruvo_event_loop_timer_free(RuvoEventLoopTimer* timer) {
    timer_request(timer, RuvoEventLoopTimerRequestFree);
}

void ruvo_event_loop_timer_start(RuvoEventLoopTimer* timer, uint32_t interval) {
    ruvo_check(timer);
    /* A periodic timer of 0 ticks would fire in every iteration for ever. */
    if (timer->periodic && interval == 0) {
        ruvo_crash("Periodic event loop timer needs a non-zero interval");
    }
    timer->next_interval = interval;
    timer_request(timer, RuvoEventLoopTimerRequestStart);
}

void ruvo_event_loop_timer_restart(RuvoEventLoopTimer* timer) {
    ruvo_check(timer);
    ruvo_event_loop_check_owner(timer->owner);
    /* A start the loop has not applied yet holds the interval the timer is about to run with
     * (events are handled before timer requests in an iteration: an input that restarts a timer
     * just started must not bring back the old interval, or none at all). */
    uint32_t interval = timer->request == RuvoEventLoopTimerRequestStart
                            ? timer->next_interval
                            : __atomic_load_n(&timer->interval, __ATOMIC_RELAXED);
    ruvo_event_loop_timer_start(timer, interval);
}

void ruvo_event_loop_timer_stop(RuvoEventLoopTimer* timer) {
    timer_request(timer, RuvoEventLoopTimerRequestStop);
}

uint32_t ruvo_event_loop_timer_get_interval(const RuvoEventLoopTimer* timer) {
    ruvo_check(timer);
    return __atomic_load_n(&timer->interval, __ATOMIC_RELAXED);
}

void ruvo_event_loop_timers_apply_requests(RuvoEventLoopTimers* timers) {
    while (timers->queue.head) {
        RuvoEventLoopTimer* timer = timers->queue.head;
        queue_remove(&timers->queue, timer);
        RuvoEventLoopTimerRequest request = timer->request;
        timer->request = RuvoEventLoopTimerRequestNone;

        if (timer->active) {
            list_remove(&timers->list, timer);
        }

        switch (request) {
        case RuvoEventLoopTimerRequestStart:
            __atomic_store_n(&timer->interval, timer->next_interval, __ATOMIC_RELAXED);
            timer->start_time = ruvo_get_tick();
            list_insert(&timers->list, timer, timer->start_time);
            break;
        case RuvoEventLoopTimerRequestStop:
            break;
        case RuvoEventLoopTimerRequestFree:
            free(timer);
            break;
        default:
            ruvo_crash_fatal();
        }
    }
}

bool ruvo_event_loop_timers_fire_expired(RuvoEventLoopTimers* timers) {
    RuvoEventLoopTimer* timer = timers->list.head;
    if (!timer)
        return false;

    uint32_t now = ruvo_get_tick();
    if (timer_remaining(timer, now) > 0)
        return false;
    /* A timer with any request still queued keeps to the request, which the next iteration
     * applies (its Timer bit is raised): a Free releases its memory, and a Stop or a new Start
     * made earlier in this iteration, while it fell due, must not be followed by the old call.
     * The desktop's start timer, stopped by a replace that did its work, would otherwise still
     * stop the application that replace started. */
    if (timer->request != RuvoEventLoopTimerRequestNone)
        return false;

    list_remove(&timers->list, timer);
    if (timer->periodic) {
        /* Missed periods are skipped; the phase stays. */
        uint32_t elapsed = now - timer->start_time;
        timer->start_time += (elapsed / timer->interval) * timer->interval;
        list_insert(&timers->list, timer, now);
    }

    timer->callback(timer->context);
    return true;
}

uint32_t ruvo_event_loop_timers_time_to_next(const RuvoEventLoopTimers* timers) {
    const RuvoEventLoopTimer* timer = timers->list.head;
    if (!timer)
        return RuvoWaitForever;
    int64_t remaining = timer_remaining(timer, ruvo_get_tick());
    if (remaining <= 0)
        return 0;
    /* A wait of RuvoWaitForever would never end. */
    if (remaining >= (int64_t)RuvoWaitForever)
        return RuvoWaitForever - 1;
    return (uint32_t)remaining;
}

bool ruvo_event_loop_timers_any_started(const RuvoEventLoopTimers* timers) {
    return timers->list.head != NULL;
}

bool ruvo_event_loop_timers_any_queued(const RuvoEventLoopTimers* timers) {
    return timers->queue.head != NULL;
}
