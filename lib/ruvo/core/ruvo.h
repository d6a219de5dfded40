#pragma once

/* Start of the core runtime. */

#include "core_defines.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Before the scheduler: the reaper queue, the log and the record registry. */
void ruvo_init(void);
/* Starts the scheduler; returns only when it fails to start. */
void ruvo_run(void);
/* The reaper, for ever (the rest of the life of "Init"). */
[[noreturn]] void ruvo_background(void);

#ifdef __cplusplus
}
#endif
