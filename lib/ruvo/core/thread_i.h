#pragma once

/* Start of the thread machinery, for ruvo_init. */

#ifdef __cplusplus
extern "C" {
#endif

/* Creates the reaper queue (8 finished threads). */
void ruvo_thread_init(void);

#ifdef __cplusplus
}
#endif
