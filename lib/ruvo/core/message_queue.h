#pragma once

/* Queue of fixed-size messages, copied in and out; watchable by an event loop. */

#include "core_defines.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RuvoMessageQueue RuvoMessageQueue;

RuvoMessageQueue* ruvo_message_queue_alloc(uint32_t msg_count, uint32_t msg_size);
void ruvo_message_queue_free(RuvoMessageQueue* queue);
/* Copies one message to the back. From an interrupt only with timeout 0. */
RuvoStatus ruvo_message_queue_put(RuvoMessageQueue* queue, const void* msg_ptr, uint32_t timeout);
/* Copies the oldest message out. From an interrupt only with timeout 0. */
RuvoStatus ruvo_message_queue_get(RuvoMessageQueue* queue, void* msg_ptr, uint32_t timeout);
uint32_t ruvo_message_queue_get_count(RuvoMessageQueue* queue);
uint32_t ruvo_message_queue_get_space(RuvoMessageQueue* queue);

extern const RuvoEventLoopContract ruvo_message_queue_event_loop_contract;

#ifdef __cplusplus
}
#endif
