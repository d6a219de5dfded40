/*
 * Puts one set of calls over FreeRTOS for reading the tick, delaying and guarding critical
 * sections, picking the kernel call that fits the caller's context. The choice rests on two tests:
 * whether the code runs in an interrupt or masked, and whether the scheduler runs. A critical
 * section stores the outcome on entry and hands it back on exit. The functions at the end supply
 * memory for the kernel's own tasks.
 */
#include "kernel.h"

#include "check.h"
#include "memmgr.h"

#include <FreeRTOS.h>
#include <task.h>

bool ruvo_kernel_is_irq_or_masked(void) {
    if (xPortIsInsideInterrupt()) {
        return true;
    }
    // Before the scheduler starts, a set PRIMASK does not count, so start-up code with interrupts
    // off is not treated as an interrupt.
    if (xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED) {
        return ulPortGetPRIMASK() != 0;
    }
    return false;
}

bool ruvo_kernel_is_running(void) {
    return xTaskGetSchedulerState() == taskSCHEDULER_RUNNING;
}

uint32_t ruvo_kernel_get_tick_frequency(void) {
    return configTICK_RATE_HZ;
}

uint32_t ruvo_get_tick(void) {
    if (ruvo_kernel_is_irq_or_masked()) {
        return xTaskGetTickCountFromISR();
    }
    return xTaskGetTickCount();
}

uint32_t ruvo_ms_to_ticks(uint32_t milliseconds) {
    /* The tick is 1 ms. */
    return milliseconds;
}

void ruvo_delay_tick(uint32_t ticks) {
    ruvo_check(!ruvo_kernel_is_irq_or_masked());
    ruvo_check(xTaskGetCurrentTaskHandle() != xTaskGetIdleTaskHandle());
    if (ticks == 0) {
        taskYIELD();
    } else {
        vTaskDelay(ticks);
    }
}

void ruvo_delay_ms(uint32_t milliseconds) {
    if (ruvo_kernel_is_irq_or_masked() || !ruvo_kernel_is_running()) {
        /* No scheduler to block on: spin, one millisecond at a time so no count overflows. */
        for (uint32_t i = 0; i < milliseconds; i++) {
            ruvo_delay_us(1000);
        }
        return;
    }
    /* One extra tick: the current tick is already partly gone. */
    if (milliseconds > 0 && milliseconds < RuvoWaitForever - 1) {
        // The bound keeps the sum below RuvoWaitForever, which itself passes unchanged. 5 ms
        // becomes 6 ticks, and 0 stays a yield.
        milliseconds += 1;
    }
    ruvo_delay_tick(milliseconds);
}

void ruvo_delay_us(uint32_t microseconds) {
    /* The kernel's run-time counter is the processor's cycle counter. */
    const uint32_t cycles_per_us = configCPU_CLOCK_HZ / 1000000U;
    // The cycle count must fit in 32 bits: at 64 cycles per microsecond the argument has to stay
    // below 67108863.
    ruvo_check(microseconds < UINT32_MAX / cycles_per_us);
    const uint32_t start = portGET_RUN_TIME_COUNTER_VALUE();
    const uint32_t cycles = microseconds * cycles_per_us;
    // Unsigned subtraction survives a counter wrap: from 0xFFFFFFF0 to 0x10 it gives 32 cycles.
    while ((uint32_t)(portGET_RUN_TIME_COUNTER_VALUE() - start) < cycles) {
    }
}

// The context is sampled before masking and kept in the record, because exit must undo the same
// branch that was taken here.
__RuvoCriticalInfo __ruvo_critical_enter(void) {
    __RuvoCriticalInfo info;
    info.isrm = 0;
    info.from_isr = ruvo_kernel_is_irq_or_masked();
    info.kernel_running = ruvo_kernel_is_running();

    if (info.from_isr) {
        info.isrm = taskENTER_CRITICAL_FROM_ISR();
    } else if (info.kernel_running) {
        taskENTER_CRITICAL();
    } else {
        taskDISABLE_INTERRUPTS();
    }
    return info;
}

void __ruvo_critical_exit(__RuvoCriticalInfo info) {
    if (info.from_isr) {
        taskEXIT_CRITICAL_FROM_ISR(info.isrm);
    } else if (info.kernel_running) {
        taskEXIT_CRITICAL();
    } else {
        taskENABLE_INTERRUPTS();
    }
}

/* Memory of the kernel's own tasks: taken once and never returned. */
extern "C" void vApplicationGetIdleTaskMemory(
    StaticTask_t** ppxIdleTaskTCBBuffer,
    StackType_t** ppxIdleTaskStackBuffer,
    uint32_t* pulIdleTaskStackSize
) {
    *ppxIdleTaskTCBBuffer = (StaticTask_t*)memmgr_alloc_from_pool(sizeof(StaticTask_t));
    *ppxIdleTaskStackBuffer =
        (StackType_t*)memmgr_alloc_from_pool(configMINIMAL_STACK_SIZE * sizeof(StackType_t));
    *pulIdleTaskStackSize = configMINIMAL_STACK_SIZE;
}

// The stack size is reported in StackType_t units, not bytes; only the allocation multiplies by
// the unit's size.
extern "C" void vApplicationGetTimerTaskMemory(
    StaticTask_t** ppxTimerTaskTCBBuffer,
    StackType_t** ppxTimerTaskStackBuffer,
    uint32_t* pulTimerTaskStackSize
) {
    *ppxTimerTaskTCBBuffer = (StaticTask_t*)memmgr_alloc_from_pool(sizeof(StaticTask_t));
    *ppxTimerTaskStackBuffer =
        (StackType_t*)memmgr_alloc_from_pool(configTIMER_TASK_STACK_DEPTH * sizeof(StackType_t));
    *pulTimerTaskStackSize = configTIMER_TASK_STACK_DEPTH;
}
