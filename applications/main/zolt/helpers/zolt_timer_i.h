/*
 * Carries each public call to the engine thread: the call becomes a message holding a request
 * type, its arguments and a lock, and the type selects the handler. The timer's fields belong to
 * that thread, and answers go back through pointers in the message. This is what lets the fields
 * do without a mutex of their own.
 */
#pragma once

/* Inside of the focus timer engine: the object, its request messages and the handlers. */

#include "zolt_timer.h"

#include <api_lock.h>
#include <event_loop.h>
#include <event_loop_timer.h>
#include <message_queue.h>
#include <thread.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZOLT_TIMER_THREAD_NAME       "ZoltTimer"
#define ZOLT_TIMER_THREAD_STACK_SIZE 1024U
#define ZOLT_TIMER_TICK_INTERVAL     1000U

struct ZoltTimer {
    RuvoThread* thread;
    RuvoEventLoop* event_loop;
    RuvoEventLoopTimer* timer;
    RuvoMessageQueue* message_queue;
    ZoltTimerCallback callback;
    void* callback_context;
    uint32_t cycles_done;
    ZoltTimerConfig config;
    ZoltTimerTime time;
    ZoltTimerMode mode;
    ZoltTimerState state;
    bool timer_running;
    bool next_state_forced;
    /* Unlocked by the engine thread once its loop, timer and queue exist. */
    RuvoApiLock* ready;
};

/* The values index zolt_timer_message_handlers, so they run from 0 without gaps and in the table's
   order. Max is the table's size, 11 for the requests 0 to 10; a new request goes in before it and
   needs its own entry. */
typedef enum : uint8_t {
    ZoltTimerMessageTypeStart = 0,
    ZoltTimerMessageTypeStop = 1,
    ZoltTimerMessageTypeGetConfig = 2,
    ZoltTimerMessageTypeSetConfig = 3,
    ZoltTimerMessageTypeGetState = 4,
    ZoltTimerMessageTypeGetTime = 5,
    ZoltTimerMessageTypeGetCycles = 6,
    ZoltTimerMessageTypeSetCallback = 7,
    ZoltTimerMessageTypeAddTime = 8,
    ZoltTimerMessageTypeToggle = 9,
    ZoltTimerMessageTypeSkip = 10,
    ZoltTimerMessageTypeMax = 11,
} ZoltTimerMessageType;

typedef struct {
    ZoltTimerCallback callback;
    void* context;
} ZoltTimerCallbackInfo;

/* Only add_time_mn travels by value. The other members point at memory of the caller, which has to
   stay valid until the request is handled; the caller waiting for that is what makes a local
   variable good enough. */
typedef union {
    ZoltTimerState* state;
    ZoltTimerTime* time;
    ZoltTimerCycles* cycles;
    ZoltTimerConfig* config;
    const ZoltTimerConfig* config_c;
    const ZoltTimerCallbackInfo* callback_info;
    int32_t add_time_mn;
} ZoltTimerMessageData;

typedef struct {
    ZoltTimerMessageType type;
    ZoltTimerMessageData data;
    RuvoApiLock* lock;
} ZoltTimerMessage;

typedef void (*ZoltTimerMessageHandler)(ZoltTimer* timer, ZoltTimerMessageData* data);

extern const ZoltTimerMessageHandler zolt_timer_message_handlers[ZoltTimerMessageTypeMax];

/* The 1-second timer's callback, run on the engine thread. */
void zolt_timer_callback(void* context);

#ifdef __cplusplus
}
#endif
