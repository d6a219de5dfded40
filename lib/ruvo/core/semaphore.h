/* This folder is on the include path of every user of the core runtime, so this header also
 * stands in for the C library's <semaphore.h>: it passes that one on first. */
#include_next <semaphore.h>

#ifndef RUVO_SEMAPHORE_H
#define RUVO_SEMAPHORE_H

/* Counting semaphore (binary when the maximum is 1); watchable by an event loop. */

#include "core_defines.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RuvoSemaphore RuvoSemaphore;

RuvoSemaphore* ruvo_semaphore_alloc(uint32_t max_count, uint32_t initial_count);
void ruvo_semaphore_free(RuvoSemaphore* semaphore);
/* From an interrupt only with timeout 0. */
RuvoStatus ruvo_semaphore_acquire(RuvoSemaphore* semaphore, uint32_t timeout);
RuvoStatus ruvo_semaphore_release(RuvoSemaphore* semaphore);
uint32_t ruvo_semaphore_get_count(RuvoSemaphore* semaphore);
/* Maximum minus count. */
uint32_t ruvo_semaphore_get_space(RuvoSemaphore* semaphore);

extern const RuvoEventLoopContract ruvo_semaphore_event_loop_contract;

#ifdef __cplusplus
}
#endif

#endif
