#pragma once

/* One-shot completion signal that a caller puts into a request message when it must wait for
 * the service thread to finish the request:
 *   caller:  lock = ruvo_api_lock_alloc(); put the message; ruvo_api_lock_wait_and_free(lock);
 *   service: handle the request, write the results, ruvo_api_lock_unlock(lock).
 * A message that needs no answer carries a null lock; unlocking a null lock does nothing. */

#include "event_flag.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef RuvoEventFlag RuvoApiLock;

/* The only bit of the lock. */
#define RUVO_API_LOCK_EVENT (1U << 0)

RuvoApiLock* ruvo_api_lock_alloc(void);
/* Waits without limit until the service unlocked it. */
void ruvo_api_lock_wait(RuvoApiLock* lock);
void ruvo_api_lock_free(RuvoApiLock* lock);
void ruvo_api_lock_wait_and_free(RuvoApiLock* lock);
/* Service side; a null lock is skipped. */
void ruvo_api_lock_unlock(RuvoApiLock* lock);

#ifdef __cplusplus
}
#endif
