#pragma once

/* Host kernel: before a process ends with _exit, which runs no exit handlers. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Joins the host threads of deleted tasks, waiting up to `max_real_ms` for those still on their
 * way out, so every ended thread is joined as at a normal exit. */
void host_kernel_join_ended_threads(uint32_t max_real_ms);

#ifdef __cplusplus
}
#endif
