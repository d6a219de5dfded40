#pragma once

/* Host-only controls of the kernel stand-in: time modes, the tick, interrupt context and the
 * scheduler's start for tests. Firmware code never includes this; the simulated platform and the
 * tests do. */

#include <stdbool.h>
#include <stdint.h>

#include "FreeRTOS.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    HostTimeModeReal = 0,   /* both clocks follow the host's monotonic clock */
    HostTimeModeScaled = 1, /* both clocks run `speed` times faster */
    HostTimeModeManual = 2, /* the tick moves only by host_time_advance; the fine clock is real */
} HostTimeMode;

/* Chooses the time mode; call before the scheduler starts. */
void host_time_configure(HostTimeMode mode, double speed);
HostTimeMode host_time_mode(void);
/* Fine clock: simulated nanoseconds since the process started (sub-millisecond work). */
uint64_t host_time_fine_ns(void);
/* Kernel tick as a 64-bit count (no wrap). */
uint64_t host_time_tick64(void);
/* Manual mode: advances the tick by `ticks`, one at a time; after each tick it waits (bounded)
 * until every task woken meanwhile has blocked again, so timed waits fire exactly. Returns false
 * when not in manual mode. */
bool host_time_advance(uint32_t ticks);
/* Waits (bounded by `max_real_ms` of real time) until no task is runnable. */
bool host_time_settle(uint32_t max_real_ms);

/* Starts the scheduler and returns at once (tests and the simulator's own threads). */
void host_kernel_start_scheduler_async(void);

/* Interrupt context: the calling host thread takes the kernel lock and is "in interrupt" until
 * the matching exit. Used by interrupt dispatcher threads of the simulated platform. */
void host_interrupt_enter(void);
void host_interrupt_exit(void);
/* Runs fn(arg) in interrupt context on the kernel's default dispatcher thread and waits for it. */
void host_run_in_interrupt(void (*fn)(void*), void* arg);

/* Stack margin the host adds to every task's requested stack. */
uint32_t host_task_stack_margin(void);

#ifdef __cplusplus
}
#endif
