#pragma once

/* Inside of the input service: its state, its requests and the channel-0 receiver. */

#include "input.h"

#include <stddef.h>

#include <ruvo/core/api_lock.h>
#include <ruvo/core/event_loop.h>
#include <ruvo/core/event_loop_timer.h>
#include <ruvo/core/message_queue.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Held-key timer period: Long after two periods, Repeat every period after that. */
#define INPUT_PRESS_TICK_MS 150
/* press_counter stays here once Long has fired. */
#define INPUT_LONG_PRESS_COUNT 2

#define INPUT_REQUEST_QUEUE_SIZE 4

/* Custom-event bits: press of key k is bit k, its release bit k + InputKeyMAX. */
#define INPUT_PRESS_BIT(key)   (1UL << (key))
#define INPUT_RELEASE_BIT(key) (1UL << ((key) + InputKeyMAX))

typedef struct {
    RuvoEventLoopTimer* press_timer;
    uint32_t sequence; /* number of this key's current press */
    InputKey key;
    uint8_t press_counter; /* timer ticks since the press, held at 2 once Long fired */
    Input* input;
} InputPinState;

typedef enum {
    InputRequestTypeGetAbsState = 0,
} InputRequestType;

typedef struct {
    InputRequestType type;
    RuvoApiLock* lock;
    union {
        InputAbsoluteState abs_state;
    };
} InputRequest;

struct Input {
    RuvoPubSub* event_pubsub;
    RuvoEventLoop* event_loop;
    RuvoMessageQueue* request_queue; /* of InputRequest* */
    InputPinState* pin_states;       /* InputKeyMAX entries */
    uint32_t sequence;               /* last number given to a press */
    InputAbsoluteState absolute_state;
};

/* Receiver of intercom channel 0 (runs on the intercom receive thread). */
void input_intercom_rx_callback(const uint8_t* data, size_t data_size, void* context);

/* Service start up to the event loop: everything of the service except its run. The
 * intercom receiver is registered when `register_intercom` is set. */
Input* input_alloc(bool register_intercom);

#ifdef __cplusplus
}
#endif
