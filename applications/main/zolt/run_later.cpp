/*
 * Wraps a one-shot event loop timer in a heap handle that keeps the callback and its context
 * together. Firing frees nothing, so each run_later is paired with exactly one run_later_cancel.
 */
#include "run_later.h"

#include <check.h>
#include <event_loop_timer.h>

#include <stdlib.h>

struct RunLater {
    RuvoEventLoopTimer* timer;
    RunLaterCallback callback;
    void* context;
};

static void run_later_fired(void* context) {
    RunLater* handle = (RunLater*)context;
    if (handle->callback)
        handle->callback(handle->context);
}

RunLater* run_later(RuvoEventLoop* loop, RunLaterCallback callback, void* context, uint32_t delay_ms) {
    ruvo_assert(loop);
    ruvo_assert(callback);
    RunLater* handle = (RunLater*)malloc(sizeof(RunLater));
    ruvo_check(handle);
    handle->callback = callback;
    handle->context = context;
    handle->timer =
        ruvo_event_loop_timer_alloc(loop, run_later_fired, RuvoEventLoopTimerTypeOnce, handle);
    ruvo_event_loop_timer_start(handle->timer, delay_ms);
    return handle;
}

void run_later_cancel(RunLater* handle) {
    ruvo_assert(handle);
    // The timer has the handle as its context, so it goes first and the handle's memory after it.
    ruvo_event_loop_timer_free(handle->timer);
    free(handle);
}
