#pragma once

/* Per-thread event loop: watches queues, stream buffers, semaphores and event flags, runs its own
 * timers, a periodic tick, pending callbacks and custom-event bits. Every callback runs on the
 * thread that allocated the loop, one at a time. */

#include <stdbool.h>
#include <stdint.h>

#include "core_defines.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Wake-up bits in the owner's task-notification slot 2. */
typedef enum {
    RuvoEventLoopFlagEvent = (1 << 0),
    RuvoEventLoopFlagStop = (1 << 1),
    RuvoEventLoopFlagTimer = (1 << 2),
    RuvoEventLoopFlagPending = (1 << 3),
    RuvoEventLoopFlagCustom = (1 << 4),
    RuvoEventLoopFlagAll = 0x1F,
} RuvoEventLoopFlag;

typedef enum {
    RuvoEventLoopStateStopped = 0,
    RuvoEventLoopStateRunning = 1,
} RuvoEventLoopState;

typedef enum {
    RuvoEventLoopProcessStatusComplete = 0,
    RuvoEventLoopProcessStatusIncomplete = 1,
    RuvoEventLoopProcessStatusFreeLater = 2,
} RuvoEventLoopProcessStatus;

typedef struct RuvoEventLoop RuvoEventLoop;

typedef struct RuvoMessageQueue RuvoMessageQueue;
typedef struct RuvoStreamBuffer RuvoStreamBuffer;
typedef struct RuvoSemaphore RuvoSemaphore;
typedef struct RuvoEventFlag RuvoEventFlag;

typedef void (*RuvoEventLoopEventCallback)(void* object, void* context);
typedef void (*RuvoEventLoopTickCallback)(void* context);
typedef void (*RuvoEventLoopPendingCallback)(void* context);
typedef void (*RuvoEventLoopCustomCallback)(uint32_t events, void* context);

/* Owner thread only. */
RuvoEventLoop* ruvo_event_loop_alloc(void);
void ruvo_event_loop_free(RuvoEventLoop* loop);
void ruvo_event_loop_run(RuvoEventLoop* loop);

void ruvo_event_loop_subscribe_message_queue(
    RuvoEventLoop* loop,
    RuvoMessageQueue* queue,
    RuvoEventLoopEvent event,
    RuvoEventLoopEventCallback callback,
    void* context
);
void ruvo_event_loop_subscribe_stream_buffer(
    RuvoEventLoop* loop,
    RuvoStreamBuffer* buffer,
    RuvoEventLoopEvent event,
    RuvoEventLoopEventCallback callback,
    void* context
);
void ruvo_event_loop_subscribe_semaphore(
    RuvoEventLoop* loop,
    RuvoSemaphore* semaphore,
    RuvoEventLoopEvent event,
    RuvoEventLoopEventCallback callback,
    void* context
);
void ruvo_event_loop_subscribe_event_flag(
    RuvoEventLoop* loop,
    RuvoEventFlag* flag,
    RuvoEventLoopEvent event,
    RuvoEventLoopEventCallback callback,
    void* context
);

void ruvo_event_loop_unsubscribe(RuvoEventLoop* loop, void* object);
bool ruvo_event_loop_is_subscribed(RuvoEventLoop* loop, void* object);
void ruvo_event_loop_maybe_unsubscribe(RuvoEventLoop* loop, void* object);

void ruvo_event_loop_pend_callback(
    RuvoEventLoop* loop, RuvoEventLoopPendingCallback callback, void* context
);
void ruvo_event_loop_set_custom_event_callback(
    RuvoEventLoop* loop, RuvoEventLoopCustomCallback callback, void* context
);
/* A null callback turns the tick off; a callback needs a non-zero interval. */
void ruvo_event_loop_tick_set(
    RuvoEventLoop* loop, uint32_t interval, RuvoEventLoopTickCallback callback, void* context
);

/* Any thread or interrupt. */
void ruvo_event_loop_stop(RuvoEventLoop* loop);
void ruvo_event_loop_set_custom_event(RuvoEventLoop* loop, uint32_t events);
/* Called by the watched objects inside a critical section on every change. */
void ruvo_event_loop_link_notify(RuvoEventLoopLink* link, RuvoEventLoopEvent event);
/* Thread signal callback whose context is a loop: RuvoSignalExit stops it. */
bool ruvo_event_loop_signal_callback(uint32_t signal, void* arg, void* context);

#ifdef __cplusplus
}
#endif
