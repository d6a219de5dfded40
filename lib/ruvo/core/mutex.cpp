#include "mutex.h"

#include "check.h"
#include "primitive_i.h"

#include <FreeRTOS.h>
#include <semphr.h>
#include <stdlib.h>

struct RuvoMutex {
    StaticSemaphore_t container;
    RuvoEventLoopLink event_loop_link;
    /* The kernel keeps the kind inside its object; the host stand-in does not expose it. */
    RuvoMutexType type;
};

static SemaphoreHandle_t mutex_handle(RuvoMutex* mutex) {
    return (SemaphoreHandle_t)&mutex->container;
}

RuvoMutex* ruvo_mutex_alloc(RuvoMutexType type) {
    ruvo_check(!ruvo_kernel_is_irq_or_masked());
    ruvo_check(type == RuvoMutexTypeNormal || type == RuvoMutexTypeRecursive);

    RuvoMutex* mutex = (RuvoMutex*)calloc(1, sizeof(RuvoMutex));
    SemaphoreHandle_t handle;
    if (type == RuvoMutexTypeNormal) {
        handle = xSemaphoreCreateMutexStatic(&mutex->container);
    } else {
        handle = xSemaphoreCreateRecursiveMutexStatic(&mutex->container);
    }
    ruvo_check(handle == mutex_handle(mutex));
    mutex->type = type;
    return mutex;
}

void ruvo_mutex_free(RuvoMutex* mutex) {
    ruvo_check(!ruvo_kernel_is_irq_or_masked());
    ruvo_check(mutex);
    ruvo_check(!ruvo_primitive_is_linked(&mutex->event_loop_link));
    vSemaphoreDelete(mutex_handle(mutex));
    free(mutex);
}

RuvoStatus ruvo_mutex_acquire(RuvoMutex* mutex, uint32_t timeout) {
    ruvo_check(mutex);
    if (ruvo_kernel_is_irq_or_masked()) {
        return RuvoStatusErrorISR;
    }

    BaseType_t taken;
    if (mutex->type == RuvoMutexTypeRecursive) {
        taken = xSemaphoreTakeRecursive(mutex_handle(mutex), timeout);
    } else {
        taken = xSemaphoreTake(mutex_handle(mutex), timeout);
    }
    if (taken != pdPASS) {
        return timeout != 0 ? RuvoStatusErrorTimeout : RuvoStatusErrorResource;
    }
    /* No event loop can watch a mutex (there is no mutex contract), so its link stays empty for
     * its whole life: the notification, a critical section around nothing, is skipped. */
    if (ruvo_primitive_is_linked(&mutex->event_loop_link)) {
        ruvo_primitive_notify(&mutex->event_loop_link, RuvoEventLoopEventOut);
    }
    return RuvoStatusOk;
}

RuvoStatus ruvo_mutex_release(RuvoMutex* mutex) {
    ruvo_check(mutex);
    if (ruvo_kernel_is_irq_or_masked()) {
        return RuvoStatusErrorISR;
    }

    if (!ruvo_primitive_is_linked(&mutex->event_loop_link)) {
        /* Nothing to notify (the link of a mutex stays empty, see above): the give is the last
         * touch of the object. */
        const BaseType_t given = mutex->type == RuvoMutexTypeRecursive
                                     ? xSemaphoreGiveRecursive(mutex_handle(mutex))
                                     : xSemaphoreGive(mutex_handle(mutex));
        return given == pdPASS ? RuvoStatusOk : RuvoStatusErrorResource;
    }
    /* The give and its notification are seen together: a waiter that the give hands the mutex
     * to may free it as soon as it runs. */
    RuvoStatus status = RuvoStatusOk;
    RUVO_CRITICAL_ENTER();
    BaseType_t given;
    if (mutex->type == RuvoMutexTypeRecursive) {
        given = xSemaphoreGiveRecursive(mutex_handle(mutex));
    } else {
        given = xSemaphoreGive(mutex_handle(mutex));
    }
    if (given != pdPASS) {
        status = RuvoStatusErrorResource;
    } else {
        ruvo_event_loop_link_notify(&mutex->event_loop_link, RuvoEventLoopEventIn);
    }
    RUVO_CRITICAL_EXIT();
    return status;
}

RuvoThreadId ruvo_mutex_get_owner(RuvoMutex* mutex) {
    ruvo_check(mutex);
    if (ruvo_kernel_is_irq_or_masked()) {
        return (RuvoThreadId)xSemaphoreGetMutexHolderFromISR(mutex_handle(mutex));
    }
    return (RuvoThreadId)xSemaphoreGetMutexHolder(mutex_handle(mutex));
}
