#pragma once

/* A call made once, a given time from now, on an event loop's thread. */

#include <event_loop.h>

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*RunLaterCallback)(void* context);

typedef struct RunLater RunLater;

/* The handle stays allocated after the call: cancel frees it, whether or not it fired. */
RunLater* run_later(RuvoEventLoop* loop, RunLaterCallback callback, void* context, uint32_t delay_ms);
void run_later_cancel(RunLater* handle);

#ifdef __cplusplus
}
#endif
