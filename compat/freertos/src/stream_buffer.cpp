/* Stream buffers: one byte of the storage stays free; a blocked reader wakes once the bytes
 * waiting reach the trigger level, and reads what is there when its time runs out. */

#include "kernel_internal.h"

#include <algorithm>
#include <cstring>

#include "stream_buffer.h"

namespace freertos_host {

// Implements byte streams as a ring buffer over storage supplied by the caller, with the host
// object reached through a checked handle. Sends and receives take the kernel lock, wait on their
// own list if needed, then move bytes through write_bytes and read_bytes, which also wake the
// opposite side. A write wakes readers once the trigger level is reached, while a read that frees
// at least one byte wakes the senders. Because equal head and tail mean empty, a full buffer has
// to keep one byte unused.
struct HostStreamBuffer {
    size_t length = 0; /* storage size; holds length - 1 bytes */
    // Kept at 1 or more; both places that set it turn 0 into 1.
    size_t trigger = 1;
    uint8_t* storage = nullptr;
    size_t head = 0; /* next byte to read */
    size_t tail = 0; /* next byte to write */
    WaitList senders;
    WaitList receivers;
    StaticStreamBuffer_t* handle = nullptr;

    // Adding length first keeps the unsigned subtraction from wrapping. With length 8, head 6 and
    // tail 2 the result is (2 + 8 - 6) % 8 = 4 bytes.
    size_t bytes() const {
        return (tail + length - head) % length;
    }
    // For the same example this is 8 - 1 - 4 = 3.
    size_t space() const {
        return length - 1 - bytes();
    }
};

// vStreamBufferDelete clears both fields, so a stale handle fails this check while its control
// block still exists.
static HostStreamBuffer* buffer_of(StreamBufferHandle_t handle) {
    configASSERT(handle);
    auto* sb = reinterpret_cast<StaticStreamBuffer_t*>(handle);
    configASSERT(sb->ulDummyMagic == kHandleMagic && sb->pvDummyHost);
    return static_cast<HostStreamBuffer*>(sb->pvDummyHost);
}

// Writes as much as fits and answers that number, possibly 0. Waiting is up to the caller, which
// also holds the lock.
static size_t write_bytes(HostStreamBuffer* b, const uint8_t* data, size_t len) {
    size_t n = std::min(len, b->space());
    for (size_t i = 0; i < n; i++) {
        b->storage[b->tail] = data[i];
        b->tail = (b->tail + 1) % b->length;
    }
    // Compares the total waiting, not just this write: with trigger 10 and 7 bytes already there,
    // a write of 3 wakes the readers.
    if (n > 0 && b->bytes() >= b->trigger)
        wake_all(b->receivers);
    return n;
}

static size_t read_bytes(HostStreamBuffer* b, uint8_t* data, size_t len) {
    size_t n = std::min(len, b->bytes());
    for (size_t i = 0; i < n; i++) {
        data[i] = b->storage[b->head];
        b->head = (b->head + 1) % b->length;
    }
    // Any freed byte wakes the senders, and each checks again whether the room is enough for its
    // own request.
    if (n > 0)
        wake_all(b->senders);
    return n;
}

} // namespace freertos_host

using namespace freertos_host;

extern "C" {

StreamBufferHandle_t xStreamBufferGenericCreateStatic(
    size_t xBufferSizeBytes,
    size_t xTriggerLevelBytes,
    BaseType_t xIsMessageBuffer,
    uint8_t* const pucStreamBufferStorageArea,
    StaticStreamBuffer_t* const pxStaticStreamBuffer
) {
    configASSERT(pucStreamBufferStorageArea && pxStaticStreamBuffer);
    // Message buffers are not supported here, only plain byte streams.
    configASSERT(xIsMessageBuffer == pdFALSE);
    // A storage of one byte would hold nothing, since one byte stays free.
    configASSERT(xBufferSizeBytes > 1);
    configASSERT(xTriggerLevelBytes <= xBufferSizeBytes);
    auto* b = new HostStreamBuffer();
    b->length = xBufferSizeBytes;
    b->trigger = xTriggerLevelBytes == 0 ? 1 : xTriggerLevelBytes;
    b->storage = pucStreamBufferStorageArea;
    pxStaticStreamBuffer->pvDummyHost = b;
    pxStaticStreamBuffer->ulDummyMagic = kHandleMagic;
    b->handle = pxStaticStreamBuffer;
    return reinterpret_cast<StreamBufferHandle_t>(pxStaticStreamBuffer);
}

// Frees only the host object; the storage and the control block belong to the caller.
void vStreamBufferDelete(StreamBufferHandle_t xStreamBuffer) {
    Lock lk(g_mx);
    enter_kernel(lk);
    HostStreamBuffer* b = buffer_of(xStreamBuffer);
    b->handle->pvDummyHost = nullptr;
    b->handle->ulDummyMagic = 0;
    delete b;
}

size_t xStreamBufferSend(
    StreamBufferHandle_t xStreamBuffer,
    const void* pvTxData,
    size_t xDataLengthBytes,
    TickType_t xTicksToWait
) {
    configASSERT(pvTxData || xDataLengthBytes == 0);
    Lock lk(g_mx);
    enter_kernel(lk);
    HostStreamBuffer* b = buffer_of(xStreamBuffer);
    // Capped at what an empty buffer can take, since a larger request could not be met by waiting.
    // With length 8 a send of 10 bytes waits for 7 free bytes, writes 7 and answers 7.
    const size_t required = std::min(xDataLengthBytes, b->length - 1);
    const uint64_t deadline = deadline_after(xTicksToWait);
    while (b->space() < required && !deadline_passed(deadline)) {
        block_current(lk, &b->senders, deadline);
    }
    // After a timeout the room may still be short, so this writes the part that fits; write_bytes
    // limits the full length itself.
    return write_bytes(b, static_cast<const uint8_t*>(pvTxData), xDataLengthBytes);
}

size_t xStreamBufferSendFromISR(
    StreamBufferHandle_t xStreamBuffer,
    const void* pvTxData,
    size_t xDataLengthBytes,
    BaseType_t* const pxHigherPriorityTaskWoken
) {
    Lock lk(g_mx);
    enter_kernel(lk);
    HostStreamBuffer* b = buffer_of(xStreamBuffer);
    bool had_waiter = !b->receivers.empty();
    size_t n = write_bytes(b, static_cast<const uint8_t*>(pvTxData), xDataLengthBytes);
    // A write below the trigger level leaves the readers waiting, so the flag is raised only if
    // the list had tasks before and is empty now.
    if (had_waiter && b->receivers.empty() && pxHigherPriorityTaskWoken)
        *pxHigherPriorityTaskWoken = pdTRUE;
    return n;
}

size_t xStreamBufferReceive(
    StreamBufferHandle_t xStreamBuffer,
    void* pvRxData,
    size_t xBufferLengthBytes,
    TickType_t xTicksToWait
) {
    Lock lk(g_mx);
    enter_kernel(lk);
    HostStreamBuffer* b = buffer_of(xStreamBuffer);
    const uint64_t deadline = deadline_after(xTicksToWait);
    // The trigger level matters only to a reader that finds the buffer empty. With even one byte
    // waiting it returns at once.
    if (b->bytes() == 0 && !deadline_passed(deadline)) {
        /* Woken by a send that reached the trigger level, or by the timeout. */
        while (!block_current(lk, &b->receivers, deadline) && !deadline_passed(deadline)) {
        }
    }
    // After a timeout this hands over bytes below the trigger level: with trigger 10 and 4 bytes
    // arrived, it answers 4, and 0 if none came.
    return read_bytes(b, static_cast<uint8_t*>(pvRxData), xBufferLengthBytes);
}

size_t xStreamBufferReceiveFromISR(
    StreamBufferHandle_t xStreamBuffer,
    void* pvRxData,
    size_t xBufferLengthBytes,
    BaseType_t* const pxHigherPriorityTaskWoken
) {
    Lock lk(g_mx);
    enter_kernel(lk);
    HostStreamBuffer* b = buffer_of(xStreamBuffer);
    bool had_waiter = !b->senders.empty();
    size_t n = read_bytes(b, static_cast<uint8_t*>(pvRxData), xBufferLengthBytes);
    // The n > 0 test matches the condition under which read_bytes wakes the senders.
    if (had_waiter && n > 0 && pxHigherPriorityTaskWoken)
        *pxHigherPriorityTaskWoken = pdTRUE;
    return n;
}

size_t xStreamBufferBytesAvailable(StreamBufferHandle_t xStreamBuffer) {
    Lock lk(g_mx);
    return buffer_of(xStreamBuffer)->bytes();
}

size_t xStreamBufferSpacesAvailable(StreamBufferHandle_t xStreamBuffer) {
    Lock lk(g_mx);
    return buffer_of(xStreamBuffer)->space();
}

// The lock is released before the comparison, so the answer describes a moment that may already
// have passed.
BaseType_t xStreamBufferIsEmpty(StreamBufferHandle_t xStreamBuffer) {
    return xStreamBufferBytesAvailable(xStreamBuffer) == 0 ? pdTRUE : pdFALSE;
}

BaseType_t xStreamBufferIsFull(StreamBufferHandle_t xStreamBuffer) {
    return xStreamBufferSpacesAvailable(xStreamBuffer) == 0 ? pdTRUE : pdFALSE;
}

BaseType_t xStreamBufferReset(StreamBufferHandle_t xStreamBuffer) {
    Lock lk(g_mx);
    enter_kernel(lk);
    HostStreamBuffer* b = buffer_of(xStreamBuffer);
    // Refuses while a task is waiting on either side, so a reset does not change the buffer under
    // a blocked call. The trigger level survives a reset.
    if (!b->senders.empty() || !b->receivers.empty())
        return pdFAIL;
    b->head = b->tail = 0;
    return pdPASS;
}

BaseType_t xStreamBufferSetTriggerLevel(StreamBufferHandle_t xStreamBuffer, size_t xTriggerLevel) {
    Lock lk(g_mx);
    HostStreamBuffer* b = buffer_of(xStreamBuffer);
    if (xTriggerLevel == 0)
        xTriggerLevel = 1;
    if (xTriggerLevel > b->length)
        return pdFAIL;
    // Takes effect with the next write; a reader already waiting is not woken from here.
    b->trigger = xTriggerLevel;
    return pdPASS;
}

} // extern "C"
