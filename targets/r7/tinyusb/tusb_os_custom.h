#pragma once

/* The USB stack's operating-system layer over the core runtime: normal mutexes, and a message
 * queue for the events the controller's interrupt posts without waiting. */

#include <stdbool.h>
#include <stdint.h>

#include <message_queue.h>
#include <mutex.h>

#define OSAL_TIMEOUT_WAIT_FOREVER UINT32_MAX
#define OSAL_TIMEOUT_NOTIMEOUT    0U

typedef RuvoMutex* osal_mutex_t;
typedef RuvoMessageQueue* osal_queue_t;

/* All ones waits for ever, 0 not at all; any other time is at least one tick. */
static inline uint32_t osal_timeout_ticks(uint32_t msec) {
    if (msec == OSAL_TIMEOUT_WAIT_FOREVER)
        return RuvoWaitForever;
    if (msec == 0)
        return 0;
    /* The kernel tick is 1 ms. */
    return msec;
}

static inline osal_mutex_t osal_mutex_create(void) {
    return ruvo_mutex_alloc(RuvoMutexTypeNormal);
}

static inline bool osal_mutex_lock(osal_mutex_t mutex, uint32_t msec) {
    return ruvo_mutex_acquire(mutex, osal_timeout_ticks(msec)) == RuvoStatusOk;
}

static inline bool osal_mutex_unlock(osal_mutex_t mutex) {
    return ruvo_mutex_release(mutex) == RuvoStatusOk;
}

static inline osal_queue_t osal_queue_create(uint16_t depth, uint16_t item_size) {
    return ruvo_message_queue_alloc(depth, item_size);
}

/* From the interrupt the event is posted without waiting; a thread waits for room. */
static inline bool osal_queue_send(osal_queue_t queue, const void* data, bool in_isr) {
    return ruvo_message_queue_put(queue, data, in_isr ? 0 : RuvoWaitForever) == RuvoStatusOk;
}

static inline bool osal_queue_receive(osal_queue_t queue, void* data, uint32_t msec) {
    return ruvo_message_queue_get(queue, data, osal_timeout_ticks(msec)) == RuvoStatusOk;
}

static inline bool osal_queue_empty(osal_queue_t queue) {
    return ruvo_message_queue_get_count(queue) == 0;
}
