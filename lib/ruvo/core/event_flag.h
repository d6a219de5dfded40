#pragma once

/* Event flags: 24 usable bits (the kernel keeps the top byte); watchable by an event loop. */

#include "core_defines.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RUVO_EVENT_FLAG_MASK 0x00FFFFFFU

typedef struct RuvoEventFlag RuvoEventFlag;

RuvoEventFlag* ruvo_event_flag_alloc(void);
void ruvo_event_flag_free(RuvoEventFlag* flag);
/* Answers the bits after setting (from an interrupt: the requested bits, the set is deferred). */
uint32_t ruvo_event_flag_set(RuvoEventFlag* flag, uint32_t flags);
/* Answers the bits before clearing. */
uint32_t ruvo_event_flag_clear(RuvoEventFlag* flag, uint32_t flags);
uint32_t ruvo_event_flag_get(RuvoEventFlag* flag);
/* Answers the bits that satisfied the wait (before clearing), or an error word. */
uint32_t
ruvo_event_flag_wait(RuvoEventFlag* flag, uint32_t flags, uint32_t options, uint32_t timeout);

extern const RuvoEventLoopContract ruvo_event_flag_event_loop_contract;

#ifdef __cplusplus
}
#endif
