#include "stream_buffer.h"

#include "check.h"
#include "primitive_i.h"

#include <FreeRTOS.h>
#include <stream_buffer.h>
#include <stdlib.h>

/* One heap block: the kernel object, the link, the trigger level, then size + 1 bytes of storage
 * (the kernel keeps one byte free). */
struct RuvoStreamBuffer {
    StaticStreamBuffer_t container;
    RuvoEventLoopLink event_loop_link;
    /* The kernel does not answer its trigger level; the In notification needs it. */
    size_t trigger_level;
    RuvoPrimitiveWaitList senders;   /* waiting for room */
    RuvoPrimitiveWaitList receivers; /* waiting for the trigger level */
};

static StreamBufferHandle_t stream_buffer_handle(RuvoStreamBuffer* stream_buffer) {
    return (StreamBufferHandle_t)&stream_buffer->container;
}

RuvoStreamBuffer* ruvo_stream_buffer_alloc(size_t size, size_t trigger_level) {
    ruvo_check(size != 0);
    configASSERT(trigger_level <= size);
    if (trigger_level == 0) {
        trigger_level = 1;
    }

    RuvoStreamBuffer* stream_buffer =
        (RuvoStreamBuffer*)calloc(1, sizeof(RuvoStreamBuffer) + size + 1);
    uint8_t* storage = (uint8_t*)(stream_buffer + 1);
    StreamBufferHandle_t handle =
        xStreamBufferCreateStatic(size + 1, trigger_level, storage, &stream_buffer->container);
    ruvo_check(handle == stream_buffer_handle(stream_buffer));
    stream_buffer->trigger_level = trigger_level;
    return stream_buffer;
}

void ruvo_stream_buffer_free(RuvoStreamBuffer* stream_buffer) {
    ruvo_check(stream_buffer);
    ruvo_check(!ruvo_primitive_is_linked(&stream_buffer->event_loop_link));
    vStreamBufferDelete(stream_buffer_handle(stream_buffer));
    free(stream_buffer);
}

struct StreamBufferTransfer {
    RuvoStreamBuffer* stream_buffer;
    void* data;
    size_t length;
    size_t done;
};

/* Inside the critical section: a send waits until the whole message fits (or the buffer's
 * size, for a longer one), then writes; once the time is up it writes what fits. */
static bool stream_buffer_attempt_send(void* context, bool last) {
    StreamBufferTransfer* t = (StreamBufferTransfer*)context;
    StreamBufferHandle_t handle = stream_buffer_handle(t->stream_buffer);
    const size_t space = xStreamBufferSpacesAvailable(handle);
    const size_t size = space + xStreamBufferBytesAvailable(handle);
    const size_t required = t->length < size ? t->length : size;
    if (space < required && !last)
        return false;
    if (ruvo_kernel_is_irq_or_masked()) {
        BaseType_t woken = pdFALSE;
        t->done = xStreamBufferSendFromISR(handle, t->data, t->length, &woken);
        portYIELD_FROM_ISR(woken);
    } else {
        t->done = xStreamBufferSend(handle, t->data, t->length, 0);
    }
    if (t->done > 0 && xStreamBufferBytesAvailable(handle) >= t->stream_buffer->trigger_level) {
        ruvo_event_loop_link_notify(&t->stream_buffer->event_loop_link, RuvoEventLoopEventIn);
        ruvo_primitive_wake_all(&t->stream_buffer->receivers);
    }
    return true;
}

/* Inside the critical section: a receive takes what waits; an empty buffer makes it wait for
 * the trigger level, and once the time is up it answers what is there (maybe nothing). */
static bool stream_buffer_attempt_receive(void* context, bool last) {
    StreamBufferTransfer* t = (StreamBufferTransfer*)context;
    StreamBufferHandle_t handle = stream_buffer_handle(t->stream_buffer);
    if (ruvo_kernel_is_irq_or_masked()) {
        BaseType_t woken = pdFALSE;
        t->done = xStreamBufferReceiveFromISR(handle, t->data, t->length, &woken);
        portYIELD_FROM_ISR(woken);
    } else {
        t->done = xStreamBufferReceive(handle, t->data, t->length, 0);
    }
    if (t->done > 0) {
        ruvo_event_loop_link_notify(&t->stream_buffer->event_loop_link, RuvoEventLoopEventOut);
        ruvo_primitive_wake_all(&t->stream_buffer->senders);
    }
    return t->done > 0 || last;
}

size_t ruvo_stream_buffer_send(
    RuvoStreamBuffer* stream_buffer, const void* data, size_t length, uint32_t timeout
) {
    ruvo_check(stream_buffer);
    StreamBufferTransfer transfer = {stream_buffer, (void*)data, length, 0};
    /* From an interrupt it never waits. */
    ruvo_primitive_wait(&stream_buffer->senders, timeout, stream_buffer_attempt_send, &transfer);
    return transfer.done;
}

size_t ruvo_stream_buffer_receive(
    RuvoStreamBuffer* stream_buffer, void* data, size_t length, uint32_t timeout
) {
    ruvo_check(stream_buffer);
    StreamBufferTransfer transfer = {stream_buffer, data, length, 0};
    ruvo_primitive_wait(&stream_buffer->receivers, timeout, stream_buffer_attempt_receive, &transfer);
    return transfer.done;
}

size_t ruvo_stream_buffer_bytes_available(RuvoStreamBuffer* stream_buffer) {
    ruvo_check(stream_buffer);
    return xStreamBufferBytesAvailable(stream_buffer_handle(stream_buffer));
}

size_t ruvo_stream_buffer_spaces_available(RuvoStreamBuffer* stream_buffer) {
    ruvo_check(stream_buffer);
    return xStreamBufferSpacesAvailable(stream_buffer_handle(stream_buffer));
}

static RuvoEventLoopLink* stream_buffer_event_loop_get_link(void* object) {
    return &((RuvoStreamBuffer*)object)->event_loop_link;
}

static bool stream_buffer_event_loop_get_level(void* object, RuvoEventLoopEvent event) {
    RuvoStreamBuffer* stream_buffer = (RuvoStreamBuffer*)object;
    ruvo_check(stream_buffer);
    ruvo_check(event == RuvoEventLoopEventIn || event == RuvoEventLoopEventOut);
    if (event == RuvoEventLoopEventIn) {
        return ruvo_stream_buffer_bytes_available(stream_buffer) > 0;
    }
    return ruvo_stream_buffer_spaces_available(stream_buffer) > 0;
}

const RuvoEventLoopContract ruvo_stream_buffer_event_loop_contract = {
    .get_link = stream_buffer_event_loop_get_link,
    .get_level = stream_buffer_event_loop_get_level,
};
