#pragma once

/* Private helpers of the kernel-object wrappers. */

#include "core_defines.h"
#include "kernel.h"

/* Tells a watching event loop about a change; the link is read and notified as one step. */
static inline void ruvo_primitive_notify(RuvoEventLoopLink* link, RuvoEventLoopEvent event) {
    RUVO_CRITICAL_ENTER();
    ruvo_event_loop_link_notify(link, event);
    RUVO_CRITICAL_EXIT();
}

static inline bool ruvo_primitive_is_linked(const RuvoEventLoopLink* link) {
    return link->item_in != NULL || link->item_out != NULL;
}

/* Threads blocked in a wrapper call until the other side changes the object (room in a full
 * queue, bytes in an empty buffer). Every change and its notification are made inside one
 * critical section, so a thread woken by the change can only run, and free the object, once the
 * changing call is done with it. The kernel's own blocking calls would wake it in the middle of
 * the call, so the wrappers never block inside the kernel: a caller that has to wait enters
 * itself here within the section of its failed attempt, sleeps on a semaphore of its own
 * outside it, and tries again. */
typedef struct RuvoPrimitiveWaiter RuvoPrimitiveWaiter;

typedef struct {
    RuvoPrimitiveWaiter* head;
} RuvoPrimitiveWaitList;

/* One attempt at the operation, called inside the critical section; `last` is set once no time
 * is left (or none was given), when an operation that can do part of its work does it. Answers
 * whether the call is done. */
typedef bool (*RuvoPrimitiveAttempt)(void* context, bool last);

/* Runs `attempt` until it is done or `timeout` ticks have passed, sleeping on `waiters` between
 * attempts; from an interrupt or masked code it makes the last attempt at once. Answers what
 * the final attempt answered. */
bool ruvo_primitive_wait(
    RuvoPrimitiveWaitList* waiters, uint32_t timeout, RuvoPrimitiveAttempt attempt, void* context
);

/* Inside the critical section of a change: lets every waiter of `waiters` try again. */
void ruvo_primitive_wake_all(RuvoPrimitiveWaitList* waiters);
