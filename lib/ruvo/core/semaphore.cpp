/*
 * Wraps a static FreeRTOS semaphore, counting or binary, and reports its changes to a watching
 * event loop. Acquire blocks in the kernel's own take and then notifies Out; release gives and
 * notifies In within one critical section. Interrupt or masked callers take the FromISR branches,
 * where waiting is impossible. The event loop reads the current state through the count and space
 * functions.
 */
#include "semaphore.h"

#include "check.h"
#include "primitive_i.h"

#include <FreeRTOS.h>
#include <semphr.h>
#include <stdlib.h>

struct RuvoSemaphore {
    StaticSemaphore_t container;
    RuvoEventLoopLink event_loop_link;
};

// The address of the static control block is the FreeRTOS handle, so no separate handle is stored.
static SemaphoreHandle_t semaphore_handle(RuvoSemaphore* semaphore) {
    return (SemaphoreHandle_t)&semaphore->container;
}

RuvoSemaphore* ruvo_semaphore_alloc(uint32_t max_count, uint32_t initial_count) {
    ruvo_check(!ruvo_kernel_is_irq_or_masked());
    // A maximum of 0 could never be acquired, and the initial count must fit: 3 of 5 is accepted,
    // 6 of 5 trips the check.
    ruvo_check(max_count > 0 && initial_count <= max_count);

    RuvoSemaphore* semaphore = (RuvoSemaphore*)calloc(1, sizeof(RuvoSemaphore));
    SemaphoreHandle_t handle;
    if (max_count == 1) {
        handle = xSemaphoreCreateBinaryStatic(&semaphore->container);
        ruvo_check(handle == semaphore_handle(semaphore));
        // FreeRTOS creates a binary semaphore empty, so an initial count of 1 needs this give. The
        // counting kind takes its initial count directly.
        if (initial_count != 0) {
            xSemaphoreGive(handle);
        }
    } else {
        handle = xSemaphoreCreateCountingStatic(max_count, initial_count, &semaphore->container);
        ruvo_check(handle == semaphore_handle(semaphore));
    }
    return semaphore;
}

void ruvo_semaphore_free(RuvoSemaphore* semaphore) {
    ruvo_check(semaphore);
    ruvo_check(!ruvo_kernel_is_irq_or_masked());
    // An event loop still watching would keep a link into freed memory, so it must be detached
    // first.
    ruvo_check(!ruvo_primitive_is_linked(&semaphore->event_loop_link));
    vSemaphoreDelete(semaphore_handle(semaphore));
    free(semaphore);
}

RuvoStatus ruvo_semaphore_acquire(RuvoSemaphore* semaphore, uint32_t timeout) {
    ruvo_check(semaphore);
    SemaphoreHandle_t handle = semaphore_handle(semaphore);

    if (ruvo_kernel_is_irq_or_masked()) {
        // An interrupt cannot sleep, so a timeout is rejected as a bad parameter and the count
        // stays as it was.
        if (timeout != 0) {
            return RuvoStatusErrorParameter;
        }
        BaseType_t woken = pdFALSE;
        if (xSemaphoreTakeFromISR(handle, &woken) != pdPASS) {
            return RuvoStatusErrorResource;
        }
        portYIELD_FROM_ISR(woken);
    } else if (xSemaphoreTake(handle, timeout) != pdPASS) {
        // Timeout 0 reports that nothing was available at that moment; otherwise the wait ran out.
        return timeout != 0 ? RuvoStatusErrorTimeout : RuvoStatusErrorResource;
    }
    ruvo_primitive_notify(&semaphore->event_loop_link, RuvoEventLoopEventOut);
    return RuvoStatusOk;
}

RuvoStatus ruvo_semaphore_release(RuvoSemaphore* semaphore) {
    ruvo_check(semaphore);
    SemaphoreHandle_t handle = semaphore_handle(semaphore);
    RuvoStatus status = RuvoStatusOk;

    /* The give and its notification are seen together: a waiter woken by the give may free the
     * semaphore as soon as it runs, so it must not run before the notification is done. */
    RUVO_CRITICAL_ENTER();
    if (ruvo_kernel_is_irq_or_masked()) {
        BaseType_t woken = pdFALSE;
        // The give fails when the count is already at its maximum, such as a second release of a
        // binary semaphore. Nothing changed then, so no event is sent.
        if (xSemaphoreGiveFromISR(handle, &woken) != pdPASS) {
            status = RuvoStatusErrorResource;
        } else {
            portYIELD_FROM_ISR(woken);
        }
    } else if (xSemaphoreGive(handle) != pdPASS) {
        status = RuvoStatusErrorResource;
    }
    if (status == RuvoStatusOk)
        ruvo_primitive_notify(&semaphore->event_loop_link, RuvoEventLoopEventIn);
    RUVO_CRITICAL_EXIT();
    return status;
}

uint32_t ruvo_semaphore_get_count(RuvoSemaphore* semaphore) {
    ruvo_check(semaphore);
    if (ruvo_kernel_is_irq_or_masked()) {
        return uxSemaphoreGetCountFromISR(semaphore_handle(semaphore));
    }
    return uxSemaphoreGetCount(semaphore_handle(semaphore));
}

uint32_t ruvo_semaphore_get_space(RuvoSemaphore* semaphore) {
    ruvo_check(semaphore);
    SemaphoreHandle_t handle = semaphore_handle(semaphore);
    if (ruvo_kernel_is_irq_or_masked()) {
        uint32_t mask = taskENTER_CRITICAL_FROM_ISR();
        // FreeRTOS semaphores are queues underneath, with the maximum as the queue length: a
        // maximum of 5 with a count of 3 leaves 2.
        uint32_t space = uxQueueGetQueueLength(handle) - uxSemaphoreGetCountFromISR(handle);
        taskEXIT_CRITICAL_FROM_ISR(mask);
        return space;
    }
    return uxQueueSpacesAvailable(handle);
}

static RuvoEventLoopLink* semaphore_event_loop_get_link(void* object) {
    return &((RuvoSemaphore*)object)->event_loop_link;
}

// In means an acquire would succeed now, Out that a release would. A binary semaphore therefore
// answers true to just one of them at a time.
static bool semaphore_event_loop_get_level(void* object, RuvoEventLoopEvent event) {
    RuvoSemaphore* semaphore = (RuvoSemaphore*)object;
    ruvo_check(semaphore);
    ruvo_check(event == RuvoEventLoopEventIn || event == RuvoEventLoopEventOut);
    if (event == RuvoEventLoopEventIn) {
        return ruvo_semaphore_get_count(semaphore) > 0;
    }
    return ruvo_semaphore_get_space(semaphore) > 0;
}

// Both functions cast the object without a type check, so this contract may only be paired with a
// RuvoSemaphore.
const RuvoEventLoopContract ruvo_semaphore_event_loop_contract = {
    .get_link = semaphore_event_loop_get_link,
    .get_level = semaphore_event_loop_get_level,
};
