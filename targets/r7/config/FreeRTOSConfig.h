/*
 * Sets the FreeRTOS kernel's timing, limits and optional features at compile time, and routes
 * failed kernel assertions to vAssertCalled.
 */
#pragma once

/* Kernel configuration of the ZOLT Bar. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
/* Called by configASSERT; the firmware crashes with "FreeRTOS Assert". */
void vAssertCalled(const char* file, int line);
#ifdef __cplusplus
}
#endif

#define configCPU_CLOCK_HZ                      160000000UL
/* One tick is 1 ms, or 160000 cycles at the clock above. */
#define configTICK_RATE_HZ                      1000
/* Usable priorities run from 0 to 31. */
#define configMAX_PRIORITIES                    32
/* Counts the terminating NUL, so 31 characters remain. */
#define configMAX_TASK_NAME_LEN                 32
/* Stack depths are in stack words, not bytes: 128 words are 512 bytes where a word has 4. */
#define configMINIMAL_STACK_SIZE                128
/* Slot 0 holds the network stack's per-thread semaphore, so other code must not reuse it. */
#define configNUM_THREAD_LOCAL_STORAGE_POINTERS 2
#define configTASK_NOTIFICATION_ARRAY_ENTRIES   3
#define configSUPPORT_STATIC_ALLOCATION         1
#define configSUPPORT_DYNAMIC_ALLOCATION        1
#define configUSE_MUTEXES                       1
#define configUSE_RECURSIVE_MUTEXES             1
#define configUSE_COUNTING_SEMAPHORES           1
#define configUSE_TIMERS                        1
/* Timer callbacks run at this low priority, so busy tasks above 2 delay them. */
#define configTIMER_TASK_PRIORITY               2
#define configTIMER_QUEUE_LENGTH                32
#define configTIMER_TASK_STACK_DEPTH            256
#define configTIMER_SERVICE_TASK_NAME           "TimersSrv"
#define configIDLE_TASK_NAME                    "(-_-)"
#define configUSE_IDLE_HOOK                     0
#define configUSE_TICK_HOOK                     0
/* The value 2 selects an application-supplied sleep routine instead of the port's built-in one. */
#define configUSE_TICKLESS_IDLE                 2
#define configGENERATE_RUN_TIME_STATS           1
#define configUSE_TRACE_FACILITY                1
#define configRUN_TIME_COUNTER_TYPE             uint32_t

#define configASSERT(x)                                                                            \
    do {                                                                                           \
        if(!(x)) vAssertCalled(__FILE__, __LINE__);                                                \
    } while(0)
