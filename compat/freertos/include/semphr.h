/*
 * Builds semaphores and mutexes from queue.h calls by macros alone: a give adds a zero-size
 * message, a take removes one, and the number of messages waiting is the count. Recursive mutexes
 * go through their own take and give pair, which must not be mixed with the plain one.
 */
#pragma once

#include "queue.h"

typedef QueueHandle_t SemaphoreHandle_t;

#define semGIVE_BLOCK_TIME ((TickType_t)0U)

/* Length 1 and item size 0 make a count of 0 or 1 that needs no storage. It starts empty, so a
   take waits until the first give. */
#define xSemaphoreCreateBinaryStatic(buffer)                                                       \
    xQueueGenericCreateStatic(1, 0, NULL, (buffer), queueQUEUE_TYPE_BINARY_SEMAPHORE)
#define xSemaphoreCreateBinary() xQueueGenericCreate(1, 0, queueQUEUE_TYPE_BINARY_SEMAPHORE)
#define xSemaphoreCreateCountingStatic(max, initial, buffer)                                       \
    xQueueCreateCountingSemaphoreStatic((max), (initial), (buffer))
#define xSemaphoreCreateCounting(max, initial) xQueueCreateCountingSemaphore((max), (initial))
#define xSemaphoreCreateMutexStatic(buffer) xQueueCreateMutexStatic(queueQUEUE_TYPE_MUTEX, (buffer))
#define xSemaphoreCreateMutex()             xQueueCreateMutex(queueQUEUE_TYPE_MUTEX)
#define xSemaphoreCreateRecursiveMutexStatic(buffer)                                               \
    xQueueCreateMutexStatic(queueQUEUE_TYPE_RECURSIVE_MUTEX, (buffer))
#define xSemaphoreCreateRecursiveMutex() xQueueCreateMutex(queueQUEUE_TYPE_RECURSIVE_MUTEX)
#define vSemaphoreDelete(s)              vQueueDelete((QueueHandle_t)(s))

#define xSemaphoreTake(s, wait) xQueueSemaphoreTake((s), (wait))
/* Sends a NULL item without waiting, so a give at the maximum count fails at once with
   errQUEUE_FULL, which has the same value as pdFALSE. */
#define xSemaphoreGive(s)       xQueueGenericSend((QueueHandle_t)(s), NULL, semGIVE_BLOCK_TIME, queueSEND_TO_BACK)
#define xSemaphoreTakeRecursive(m, wait) xQueueTakeMutexRecursive((m), (wait))
#define xSemaphoreGiveRecursive(m)       xQueueGiveMutexRecursive((m))
#define xSemaphoreGiveFromISR(s, woken)  xQueueGiveFromISR((QueueHandle_t)(s), (woken))
#define xSemaphoreTakeFromISR(s, woken)  xQueueReceiveFromISR((QueueHandle_t)(s), NULL, (woken))
#define xSemaphoreGetMutexHolder(s)        xQueueGetMutexHolder((s))
#define xSemaphoreGetMutexHolderFromISR(s) xQueueGetMutexHolderFromISR((s))
#define uxSemaphoreGetCount(s)             uxQueueMessagesWaiting((QueueHandle_t)(s))
#define uxSemaphoreGetCountFromISR(s)      uxQueueMessagesWaitingFromISR((QueueHandle_t)(s))
