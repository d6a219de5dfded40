#include "timer.h"

#include "check.h"
#include "kernel.h"

#include <FreeRTOS.h>
#include <event_groups.h>
#include <timers.h>
#include <stdlib.h>

struct RuvoTimer {
    StaticTimer_t container;
    RuvoTimerCallback cb_func;
    void* cb_context;
};

static TimerHandle_t timer_handle(RuvoTimer* timer) {
    return (TimerHandle_t)&timer->container;
}

/* The kernel timer's identifier is the RuvoTimer object. */
static void timer_callback(TimerHandle_t handle) {
    RuvoTimer* timer = (RuvoTimer*)pvTimerGetTimerID(handle);
    ruvo_check(timer);
    timer->cb_func(timer->cb_context);
}

RuvoTimer* ruvo_timer_alloc(RuvoTimerCallback callback, RuvoTimerType type, void* context) {
    ruvo_check(!ruvo_kernel_is_irq_or_masked());
    ruvo_check(callback);

    RuvoTimer* timer = (RuvoTimer*)calloc(1, sizeof(RuvoTimer));
    timer->cb_func = callback;
    timer->cb_context = context;
    const BaseType_t auto_reload = type == RuvoTimerTypePeriodic ? pdTRUE : pdFALSE;
    TimerHandle_t handle = xTimerCreateStatic(
        NULL, portMAX_DELAY, auto_reload, timer, timer_callback, &timer->container
    );
    ruvo_check(handle == timer_handle(timer));
    return timer;
}

static void timer_flush_callback(void* context, uint32_t arg) {
    (void)arg;
    xEventGroupSetBits((EventGroupHandle_t)context, 1);
}

void ruvo_timer_free(RuvoTimer* timer) {
    ruvo_check(!ruvo_kernel_is_irq_or_masked());
    ruvo_check(timer);
    /* Waiting for the timer service from the timer service itself would never end. */
    ruvo_check(xTaskGetCurrentTaskHandle() != xTimerGetTimerDaemonTaskHandle());

    ruvo_check(xTimerDelete(timer_handle(timer), portMAX_DELAY) == pdPASS);

    /* Once this call ran on the timer service, everything queued before it (the delete and any
     * expiry of this timer) has been worked through. */
    StaticEventGroup_t flush_container;
    EventGroupHandle_t flush = xEventGroupCreateStatic(&flush_container);
    ruvo_check(xTimerPendFunctionCall(timer_flush_callback, flush, 0, portMAX_DELAY) == pdPASS);
    xEventGroupWaitBits(flush, 1, pdTRUE, pdTRUE, portMAX_DELAY);
    vEventGroupDelete(flush);

    free(timer);
}

RuvoStatus ruvo_timer_start(RuvoTimer* timer, uint32_t ticks) {
    ruvo_check(!ruvo_kernel_is_irq_or_masked());
    ruvo_check(timer);
    ruvo_check(ticks < portMAX_DELAY);

    /* Changing the period also starts the timer, measured from now. */
    if (xTimerChangePeriod(timer_handle(timer), ticks, portMAX_DELAY) != pdPASS) {
        return RuvoStatusErrorResource;
    }
    return RuvoStatusOk;
}

RuvoStatus ruvo_timer_stop(RuvoTimer* timer) {
    ruvo_check(!ruvo_kernel_is_irq_or_masked());
    ruvo_check(timer);
    ruvo_check(xTimerStop(timer_handle(timer), portMAX_DELAY) == pdPASS);
    return RuvoStatusOk;
}
