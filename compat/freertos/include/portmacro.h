#pragma once

/* Host port: tasks are host threads; one global recursive kernel lock stands for critical
 * sections, scheduler suspension and masked interrupts; interrupt handlers run on dispatcher
 * threads that hold the kernel lock and carry a thread-local "in interrupt" state. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t StackType_t;
typedef long BaseType_t;
typedef unsigned long UBaseType_t;
typedef uint32_t TickType_t;

#define portMAX_DELAY          ((TickType_t)0xffffffffUL)
#define portTICK_PERIOD_MS     ((TickType_t)1000 / configTICK_RATE_HZ)
#define portSTACK_GROWTH       (-1)
#define portBYTE_ALIGNMENT     8
#define portTICK_TYPE_IS_ATOMIC 1

/* Kernel lock (critical sections from tasks; interrupt masking). */
void vPortEnterCritical(void);
void vPortExitCritical(void);
uint32_t ulPortRaiseBASEPRI(void);
void vPortSetBASEPRI(uint32_t ulNewMaskValue);
/* PRIMASK of the calling context: masking takes the kernel lock, like a real mask excludes
 * every other context on the one core. */
void vPortSetPRIMASK(uint32_t masked);
uint32_t ulPortGetPRIMASK(void);
uint32_t ulPortGetBASEPRI(void);

BaseType_t xPortIsInsideInterrupt(void);
void vPortYield(void);
configRUN_TIME_COUNTER_TYPE ulPortGetRunTimeCounterValue(void);

#define portENTER_CRITICAL()                 vPortEnterCritical()
#define portEXIT_CRITICAL()                  vPortExitCritical()
#define portSET_INTERRUPT_MASK_FROM_ISR()    ulPortRaiseBASEPRI()
#define portCLEAR_INTERRUPT_MASK_FROM_ISR(x) vPortSetBASEPRI(x)
#define portDISABLE_INTERRUPTS()             vPortSetPRIMASK(1)
#define portENABLE_INTERRUPTS()              vPortSetPRIMASK(0)
#define portYIELD()                          vPortYield()
#define portYIELD_FROM_ISR(x)                ((void)(x))
#define portEND_SWITCHING_ISR(x)             ((void)(x))
#define portNOP()                            ((void)0)
#define portGET_RUN_TIME_COUNTER_VALUE()     ulPortGetRunTimeCounterValue()

#ifdef __cplusplus
}
#endif
