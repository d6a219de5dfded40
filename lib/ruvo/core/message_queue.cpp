/*
 * Wraps a statically created FreeRTOS queue and does the blocking, the wake-ups and the event loop
 * notices outside the kernel object. Put and get differ only in their wait list and attempt
 * function: both go through message_queue_transfer, and ruvo_primitive_wait runs the attempt
 * inside a critical section. A successful attempt moves one message, notifies the event loop link
 * and wakes the threads waiting for the opposite change. Count and space come straight from the
 * kernel queue and also answer the event loop's level queries.
 */
#include "message_queue.h"

#include "check.h"
#include "primitive_i.h"

#include <FreeRTOS.h>
#include <queue.h>
#include <stdlib.h>

/* One heap block: the kernel object, the link, then the message storage. */
struct RuvoMessageQueue {
    StaticQueue_t container;
    RuvoEventLoopLink event_loop_link;
    RuvoPrimitiveWaitList putters; /* waiting for a free slot */
    RuvoPrimitiveWaitList getters; /* waiting for a message */
};

// FreeRTOS uses the address of the static control block as the handle, so it is derived here and
// not stored; alloc checks that the two agree.
static QueueHandle_t message_queue_handle(RuvoMessageQueue* queue) {
    return (QueueHandle_t)&queue->container;
}

RuvoMessageQueue* ruvo_message_queue_alloc(uint32_t msg_count, uint32_t msg_size) {
    ruvo_check(!ruvo_kernel_is_irq_or_masked());
    ruvo_check(msg_count > 0 && msg_size > 0);

    const size_t storage_size = (size_t)msg_count * msg_size;
    // The storage follows the struct: 8 messages of 12 bytes add 96 bytes. Zeroing leaves both
    // wait lists empty and the event loop link unlinked.
    RuvoMessageQueue* queue = (RuvoMessageQueue*)calloc(1, sizeof(RuvoMessageQueue) + storage_size);
    uint8_t* storage = (uint8_t*)(queue + 1);
    QueueHandle_t handle = xQueueCreateStatic(msg_count, msg_size, storage, &queue->container);
    ruvo_check(handle == message_queue_handle(queue));
    return queue;
}

// No thread may still be waiting in a put or get, because its waiter hangs on a list head inside
// this block.
void ruvo_message_queue_free(RuvoMessageQueue* queue) {
    ruvo_check(!ruvo_kernel_is_irq_or_masked());
    ruvo_check(queue);
    ruvo_check(!ruvo_primitive_is_linked(&queue->event_loop_link));
    vQueueDelete(message_queue_handle(queue));
    free(queue);
}

// msg_ptr is the source of a put and the destination of a get.
struct MessageQueueTransfer {
    RuvoMessageQueue* queue;
    void* msg_ptr;
};

/* Inside the critical section, so that a woken getter only runs once the put is done with the
 * queue. */
static bool message_queue_attempt_put(void* context, bool last) {
    (void)last;
    MessageQueueTransfer* t = (MessageQueueTransfer*)context;
    QueueHandle_t handle = message_queue_handle(t->queue);
    if (ruvo_kernel_is_irq_or_masked()) {
        BaseType_t woken = pdFALSE;
        if (xQueueSendToBackFromISR(handle, t->msg_ptr, &woken) != pdTRUE)
            return false;
        portYIELD_FROM_ISR(woken);
    } else if (xQueueSendToBack(handle, t->msg_ptr, 0) != pdPASS) {
        return false;
    }
    ruvo_event_loop_link_notify(&t->queue->event_loop_link, RuvoEventLoopEventIn);
    // All getters wake although one message serves only one of them: with three waiting, at most
    // one takes it and the others find the queue empty and wait again while they have time left.
    ruvo_primitive_wake_all(&t->queue->getters);
    return true;
}

static bool message_queue_attempt_get(void* context, bool last) {
    (void)last;
    MessageQueueTransfer* t = (MessageQueueTransfer*)context;
    QueueHandle_t handle = message_queue_handle(t->queue);
    if (ruvo_kernel_is_irq_or_masked()) {
        BaseType_t woken = pdFALSE;
        if (xQueueReceiveFromISR(handle, t->msg_ptr, &woken) != pdPASS)
            return false;
        portYIELD_FROM_ISR(woken);
    } else if (xQueueReceive(handle, t->msg_ptr, 0) != pdPASS) {
        return false;
    }
    ruvo_event_loop_link_notify(&t->queue->event_loop_link, RuvoEventLoopEventOut);
    ruvo_primitive_wake_all(&t->queue->putters);
    return true;
}

static RuvoStatus message_queue_transfer(
    RuvoMessageQueue* queue, RuvoPrimitiveWaitList* waiters, RuvoPrimitiveAttempt attempt,
    void* msg_ptr, uint32_t timeout
) {
    ruvo_check(queue);
    // An interrupt cannot sleep, so a timeout given there is refused before the queue is touched.
    if (msg_ptr == NULL || (timeout != 0 && ruvo_kernel_is_irq_or_masked())) {
        return RuvoStatusErrorParameter;
    }
    MessageQueueTransfer transfer = {queue, msg_ptr};
    if (!ruvo_primitive_wait(waiters, timeout, attempt, &transfer)) {
        // With timeout 0 the failure means the queue was full or empty at that moment; otherwise
        // the whole wait ran out.
        return timeout != 0 ? RuvoStatusErrorTimeout : RuvoStatusErrorResource;
    }
    return RuvoStatusOk;
}

RuvoStatus ruvo_message_queue_put(RuvoMessageQueue* queue, const void* msg_ptr, uint32_t timeout) {
    // Checked before the call because the argument below already takes the address of a member of
    // the queue.
    ruvo_check(queue);
    return message_queue_transfer(
        queue, &queue->putters, message_queue_attempt_put, (void*)msg_ptr, timeout
    );
}

RuvoStatus ruvo_message_queue_get(RuvoMessageQueue* queue, void* msg_ptr, uint32_t timeout) {
    ruvo_check(queue);
    return message_queue_transfer(
        queue, &queue->getters, message_queue_attempt_get, msg_ptr, timeout
    );
}

uint32_t ruvo_message_queue_get_count(RuvoMessageQueue* queue) {
    ruvo_check(queue);
    if (ruvo_kernel_is_irq_or_masked()) {
        return uxQueueMessagesWaitingFromISR(message_queue_handle(queue));
    }
    return uxQueueMessagesWaiting(message_queue_handle(queue));
}

uint32_t ruvo_message_queue_get_space(RuvoMessageQueue* queue) {
    ruvo_check(queue);
    QueueHandle_t handle = message_queue_handle(queue);
    if (ruvo_kernel_is_irq_or_masked()) {
        // FreeRTOS offers no interrupt variant of uxQueueSpacesAvailable, so the space is
        // computed: a length of 8 with 3 messages waiting gives 5.
        uint32_t mask = taskENTER_CRITICAL_FROM_ISR();
        uint32_t space = uxQueueGetQueueLength(handle) - uxQueueMessagesWaitingFromISR(handle);
        taskEXIT_CRITICAL_FROM_ISR(mask);
        return space;
    }
    return uxQueueSpacesAvailable(handle);
}

static RuvoEventLoopLink* message_queue_event_loop_get_link(void* object) {
    return &((RuvoMessageQueue*)object)->event_loop_link;
}

// In asks whether a get would find a message, Out whether a put would find room. A partly filled
// queue answers true to both, a full one only to In.
static bool message_queue_event_loop_get_level(void* object, RuvoEventLoopEvent event) {
    RuvoMessageQueue* queue = (RuvoMessageQueue*)object;
    ruvo_check(queue);
    ruvo_check(event == RuvoEventLoopEventIn || event == RuvoEventLoopEventOut);
    if (event == RuvoEventLoopEventIn) {
        return ruvo_message_queue_get_count(queue) > 0;
    }
    return ruvo_message_queue_get_space(queue) > 0;
}

const RuvoEventLoopContract ruvo_message_queue_event_loop_contract = {
    .get_link = message_queue_event_loop_get_link,
    .get_level = message_queue_event_loop_get_level,
};
