/*
 * Passes a stream of bytes between tasks and interrupts: a send appends bytes and a receive takes
 * them out in order. The trigger level sets how many bytes must be present before a blocked reader
 * is woken ahead of its timeout. One writer and one reader at a time is the rule; more need their
 * own locking.
 */
#pragma once

#include "FreeRTOS.h"

#ifdef __cplusplus
extern "C" {
#endif

struct StreamBufferDef_t;
typedef struct StreamBufferDef_t* StreamBufferHandle_t;

/* A buffer of xBufferSizeBytes keeps one byte free, so it holds xBufferSizeBytes - 1 bytes. */
StreamBufferHandle_t xStreamBufferGenericCreateStatic(
    size_t xBufferSizeBytes,
    size_t xTriggerLevelBytes,
    BaseType_t xIsMessageBuffer,
    uint8_t* const pucStreamBufferStorageArea,
    StaticStreamBuffer_t* const pxStaticStreamBuffer);
/* Passes pdFALSE, so the stream keeps no message boundaries. To hold 64 bytes, give a size and a
   storage area of 65. */
#define xStreamBufferCreateStatic(size, trigger, storage, buffer)                                  \
    xStreamBufferGenericCreateStatic((size), (trigger), pdFALSE, (storage), (buffer))
void vStreamBufferDelete(StreamBufferHandle_t xStreamBuffer);
/* Returns the number of bytes written, which can be less than asked when the wait runs out, so
   callers must check it. */
size_t xStreamBufferSend(
    StreamBufferHandle_t xStreamBuffer,
    const void* pvTxData,
    size_t xDataLengthBytes,
    TickType_t xTicksToWait);
size_t xStreamBufferSendFromISR(
    StreamBufferHandle_t xStreamBuffer,
    const void* pvTxData,
    size_t xDataLengthBytes,
    BaseType_t* const pxHigherPriorityTaskWoken);
size_t xStreamBufferReceive(
    StreamBufferHandle_t xStreamBuffer,
    void* pvRxData,
    size_t xBufferLengthBytes,
    TickType_t xTicksToWait);
size_t xStreamBufferReceiveFromISR(
    StreamBufferHandle_t xStreamBuffer,
    void* pvRxData,
    size_t xBufferLengthBytes,
    BaseType_t* const pxHigherPriorityTaskWoken);
size_t xStreamBufferBytesAvailable(StreamBufferHandle_t xStreamBuffer);
size_t xStreamBufferSpacesAvailable(StreamBufferHandle_t xStreamBuffer);
BaseType_t xStreamBufferIsEmpty(StreamBufferHandle_t xStreamBuffer);
BaseType_t xStreamBufferIsFull(StreamBufferHandle_t xStreamBuffer);
BaseType_t xStreamBufferReset(StreamBufferHandle_t xStreamBuffer);
BaseType_t xStreamBufferSetTriggerLevel(StreamBufferHandle_t xStreamBuffer, size_t xTriggerLevel);

#ifdef __cplusplus
}
#endif
