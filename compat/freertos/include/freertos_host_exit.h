#pragma once

/* Host kernel: before a process ends with _exit, which runs no exit handlers. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Ends the process with `status` by _exit, once the host threads of deleted tasks are joined
 * (waiting up to `max_real_ms` for those still on their way out), as at a normal exit. The
 * kernel stays locked from then on, so no task can end and leave its thread unjoined behind the
 * process in the moment before it goes. */
[[noreturn]] void host_kernel_exit(int status, uint32_t max_real_ms);

#ifdef __cplusplus
}
#endif
