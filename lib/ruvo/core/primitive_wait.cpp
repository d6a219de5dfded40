/*
 * Lets a thread repeat an attempt until it succeeds or its time runs out, sleeping in between on a
 * semaphore kept in its own stack frame. The failed attempt and the entry into the wait list share
 * one critical section, so a change cannot slip in between them unnoticed. The changing side
 * empties the list through ruvo_primitive_wake_all, and each woken thread then competes again.
 */
#include "primitive_i.h"

#include "check.h"

#include <FreeRTOS.h>
#include <semphr.h>

struct RuvoPrimitiveWaiter {
    StaticSemaphore_t container;
    RuvoPrimitiveWaiter* next;
};

static SemaphoreHandle_t waiter_handle(RuvoPrimitiveWaiter* waiter) {
    return (SemaphoreHandle_t)&waiter->container;
}

// Walking by link address spares a special case for the head. A waiter that is no longer listed is
// left alone, which happens when a wake-up took it off first.
static void wait_list_remove(RuvoPrimitiveWaitList* waiters, RuvoPrimitiveWaiter* waiter) {
    for (RuvoPrimitiveWaiter** link = &waiters->head; *link; link = &(*link)->next) {
        if (*link == waiter) {
            *link = waiter->next;
            return;
        }
    }
}

void ruvo_primitive_wake_all(RuvoPrimitiveWaitList* waiters) {
    const bool from_isr = ruvo_kernel_is_irq_or_masked();
    BaseType_t woken = pdFALSE;
    while (waiters->head) {
        RuvoPrimitiveWaiter* waiter = waiters->head;
        // Unlinked before the give, so a waiter gets one give per entry. The newest entry goes
        // first.
        waiters->head = waiter->next;
        if (from_isr) {
            xSemaphoreGiveFromISR(waiter_handle(waiter), &woken);
        } else {
            xSemaphoreGive(waiter_handle(waiter));
        }
    }
    if (from_isr) {
        portYIELD_FROM_ISR(woken);
    }
}

bool ruvo_primitive_wait(
    RuvoPrimitiveWaitList* waiters, uint32_t timeout, RuvoPrimitiveAttempt attempt, void* context
) {
    if (ruvo_kernel_is_irq_or_masked()) {
        RUVO_CRITICAL_ENTER();
        const bool done = attempt(context, true);
        RUVO_CRITICAL_EXIT();
        return done;
    }

    const uint32_t start = ruvo_get_tick();
    bool last = timeout == 0;
    for (;;) {
        RuvoPrimitiveWaiter waiter;
        bool done;
        {
            RUVO_CRITICAL_ENTER();
            done = attempt(context, last);
            /* Made only when needed: a call that succeeds at once holds nothing that a
             * deletion of its thread right after the change would leave behind. */
            if (!done && !last) {
                ruvo_check(xSemaphoreCreateBinaryStatic(&waiter.container) == waiter_handle(&waiter));
                waiter.next = waiters->head;
                waiters->head = &waiter;
            }
            RUVO_CRITICAL_EXIT();
        }
        if (done || last)
            return done;

        uint32_t remaining = RuvoWaitForever;
        if (timeout != RuvoWaitForever) {
            // Unsigned subtraction survives a tick wrap: from 0xFFFFFFF0 to 0x10 is 32 ticks, so a
            // timeout of 100 leaves 68. Measuring from the first start keeps repeated wake-ups
            // from extending the wait.
            const uint32_t elapsed = ruvo_get_tick() - start;
            remaining = elapsed < timeout ? timeout - elapsed : 0;
        }
        bool woken = remaining != 0 && xSemaphoreTake(waiter_handle(&waiter), remaining) == pdTRUE;
        {
            RUVO_CRITICAL_ENTER();
            /* A change may have come after the wait ran out: then the waiter is off the list
             * and its semaphore given, which the delete below drops. */
            if (!woken)
                wait_list_remove(waiters, &waiter);
            RUVO_CRITICAL_EXIT();
        }
        vSemaphoreDelete(waiter_handle(&waiter));
        // Out of time still earns one final attempt, which catches a change made since the last
        // one.
        if (!woken)
            last = true;
    }
}
