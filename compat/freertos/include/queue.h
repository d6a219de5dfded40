/*
 * Serves data queues, semaphores and mutexes through one handle type, with a type tag given at
 * creation to tell them apart. The short macros funnel into a few generic functions by adding a
 * tag or a copy position, so a change to a generic call also reaches semphr.h. Task-side sends and
 * receives take a tick count for how long they may block, while their FromISR forms take a woken
 * flag instead.
 */
#pragma once

#include "FreeRTOS.h"
#include "task.h"

#ifdef __cplusplus
extern "C" {
#endif

struct QueueDefinition;
typedef struct QueueDefinition* QueueHandle_t;
typedef struct QueueDefinition* QueueSetHandle_t;

/* Copy positions: back keeps first-in, first-out order, front makes the item the next one
   received, and overwrite replaces the item already stored. */
#define queueSEND_TO_BACK  ((BaseType_t)0)
#define queueSEND_TO_FRONT ((BaseType_t)1)
#define queueOVERWRITE     ((BaseType_t)2)

/* The tag is fixed at creation: xQueueCreate passes the base one, the binary semaphore and mutex
   macros in semphr.h pass theirs. */
#define queueQUEUE_TYPE_BASE               ((uint8_t)0U)
#define queueQUEUE_TYPE_MUTEX              ((uint8_t)1U)
#define queueQUEUE_TYPE_COUNTING_SEMAPHORE ((uint8_t)2U)
#define queueQUEUE_TYPE_BINARY_SEMAPHORE   ((uint8_t)3U)
#define queueQUEUE_TYPE_RECURSIVE_MUTEX    ((uint8_t)4U)

/* Both buffers belong to the caller and must outlive the queue. The storage must hold
   uxQueueLength * uxItemSize bytes: 8 items of 4 bytes need 32. With item size 0 there is nothing
   to store, so semphr.h passes NULL. */
QueueHandle_t xQueueGenericCreateStatic(
    UBaseType_t uxQueueLength,
    UBaseType_t uxItemSize,
    uint8_t* pucQueueStorage,
    StaticQueue_t* pxStaticQueue,
    uint8_t ucQueueType);
QueueHandle_t xQueueGenericCreate(UBaseType_t uxQueueLength, UBaseType_t uxItemSize, uint8_t ucQueueType);
#define xQueueCreateStatic(len, size, storage, buffer)                                             \
    xQueueGenericCreateStatic((len), (size), (storage), (buffer), queueQUEUE_TYPE_BASE)
#define xQueueCreate(len, size) xQueueGenericCreate((len), (size), queueQUEUE_TYPE_BASE)
void vQueueDelete(QueueHandle_t xQueue);
BaseType_t xQueueGenericReset(QueueHandle_t xQueue, BaseType_t xNewQueue);
#define xQueueReset(q) xQueueGenericReset((q), pdFALSE)

BaseType_t xQueueGenericSend(
    QueueHandle_t xQueue,
    const void* pvItemToQueue,
    TickType_t xTicksToWait,
    BaseType_t xCopyPosition);
/* The flag reports that a higher-priority task was woken. In this port portYIELD_FROM_ISR discards
   its argument, so passing the flag there requests no switch. */
BaseType_t xQueueGenericSendFromISR(
    QueueHandle_t xQueue,
    const void* pvItemToQueue,
    BaseType_t* pxHigherPriorityTaskWoken,
    BaseType_t xCopyPosition);
BaseType_t xQueueReceive(QueueHandle_t xQueue, void* pvBuffer, TickType_t xTicksToWait);
BaseType_t xQueuePeek(QueueHandle_t xQueue, void* pvBuffer, TickType_t xTicksToWait);
BaseType_t xQueueReceiveFromISR(QueueHandle_t xQueue, void* pvBuffer, BaseType_t* pxHigherPriorityTaskWoken);
/* Has no woken flag because a peek leaves the item in place and so frees no slot for a blocked
   sender. */
BaseType_t xQueuePeekFromISR(QueueHandle_t xQueue, void* pvBuffer);
UBaseType_t uxQueueMessagesWaiting(QueueHandle_t xQueue);
UBaseType_t uxQueueMessagesWaitingFromISR(QueueHandle_t xQueue);
UBaseType_t uxQueueSpacesAvailable(QueueHandle_t xQueue);
BaseType_t xQueueIsQueueFullFromISR(QueueHandle_t xQueue);
BaseType_t xQueueIsQueueEmptyFromISR(QueueHandle_t xQueue);

#define xQueueSend(q, item, wait)       xQueueGenericSend((q), (item), (wait), queueSEND_TO_BACK)
#define xQueueSendToBack(q, item, wait) xQueueGenericSend((q), (item), (wait), queueSEND_TO_BACK)
#define xQueueSendToFront(q, item, wait) xQueueGenericSend((q), (item), (wait), queueSEND_TO_FRONT)
/* Passes a zero wait because replacing an item needs no free slot; meant for queues of length 1. */
#define xQueueOverwrite(q, item)        xQueueGenericSend((q), (item), 0, queueOVERWRITE)
#define xQueueSendFromISR(q, item, woken)                                                          \
    xQueueGenericSendFromISR((q), (item), (woken), queueSEND_TO_BACK)
#define xQueueSendToBackFromISR(q, item, woken)                                                    \
    xQueueGenericSendFromISR((q), (item), (woken), queueSEND_TO_BACK)
#define xQueueSendToFrontFromISR(q, item, woken)                                                   \
    xQueueGenericSendFromISR((q), (item), (woken), queueSEND_TO_FRONT)
#define xQueueOverwriteFromISR(q, item, woken)                                                     \
    xQueueGenericSendFromISR((q), (item), (woken), queueOVERWRITE)

/* Semaphores and mutexes are queues of zero-size items, as in the kernel. */
QueueHandle_t xQueueCreateMutexStatic(uint8_t ucQueueType, StaticQueue_t* pxStaticQueue);
QueueHandle_t xQueueCreateMutex(uint8_t ucQueueType);
/* The maximum acts as the queue length and the initial count as messages waiting: with 5 and 2,
   two takes succeed at once, or three gives before it is full. */
QueueHandle_t xQueueCreateCountingSemaphoreStatic(
    UBaseType_t uxMaxCount,
    UBaseType_t uxInitialCount,
    StaticQueue_t* pxStaticQueue);
QueueHandle_t xQueueCreateCountingSemaphore(UBaseType_t uxMaxCount, UBaseType_t uxInitialCount);
BaseType_t xQueueSemaphoreTake(QueueHandle_t xQueue, TickType_t xTicksToWait);
BaseType_t xQueueGiveFromISR(QueueHandle_t xQueue, BaseType_t* pxHigherPriorityTaskWoken);
BaseType_t xQueueTakeMutexRecursive(QueueHandle_t xMutex, TickType_t xTicksToWait);
BaseType_t xQueueGiveMutexRecursive(QueueHandle_t xMutex);
TaskHandle_t xQueueGetMutexHolder(QueueHandle_t xSemaphore);
TaskHandle_t xQueueGetMutexHolderFromISR(QueueHandle_t xSemaphore);
UBaseType_t uxQueueGetQueueLength(QueueHandle_t xQueue);

#ifdef __cplusplus
}
#endif
