#pragma once

/* Kernel stand-in: the FreeRTOS API subset the firmware uses, over host threads. */

#include <stddef.h>
#include <stdint.h>

#include "FreeRTOSConfig.h"
#include "projdefs.h"
#include "portmacro.h"

#ifndef configRUN_TIME_COUNTER_TYPE
#define configRUN_TIME_COUNTER_TYPE uint32_t
#endif
#ifndef configSTACK_DEPTH_TYPE
#define configSTACK_DEPTH_TYPE uint16_t
#endif
#ifndef configIDLE_TASK_NAME
#define configIDLE_TASK_NAME "IDLE"
#endif
#ifndef configTIMER_SERVICE_TASK_NAME
#define configTIMER_SERVICE_TASK_NAME "Tmr Svc"
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Static control blocks: the memory belongs to the caller, the kernel keeps its host-side state
 * behind the one pointer they hold. */
typedef struct xSTATIC_TCB {
    void* pvDummyHost;
    uint32_t ulDummyMagic;
} StaticTask_t;

typedef struct xSTATIC_QUEUE {
    void* pvDummyHost;
    uint32_t ulDummyMagic;
} StaticQueue_t;
typedef StaticQueue_t StaticSemaphore_t;

typedef struct xSTATIC_EVENT_GROUP {
    void* pvDummyHost;
    uint32_t ulDummyMagic;
} StaticEventGroup_t;

typedef struct xSTATIC_STREAM_BUFFER {
    void* pvDummyHost;
    uint32_t ulDummyMagic;
} StaticStreamBuffer_t;
typedef StaticStreamBuffer_t StaticMessageBuffer_t;

typedef struct xSTATIC_TIMER {
    void* pvDummyHost;
    uint32_t ulDummyMagic;
} StaticTimer_t;

#ifdef __cplusplus
}
#endif
