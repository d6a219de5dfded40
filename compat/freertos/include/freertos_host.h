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
/* Manual mode: advances the tick by `ticks`. After each tick it waits (bounded) until every task
 * woken meanwhile has blocked again and no model is busy, so timed waits fire exactly; while all
 * is quiet it moves straight to the tick before the next deadline (timed waits, kernel timers,
 * tick-driven models), which wakes the same tasks at the same ticks as one tick at a time.
 * Returns false when not in manual mode. */
bool host_time_advance(uint32_t ticks);
/* Manual mode: false makes host_time_advance move one tick at a time even when all is quiet (the
 * reference run for tests of the fast path). Default true. */
void host_time_set_fast_forward(bool enabled);
/* Waits (bounded by `max_real_ms` of real time) until no task is runnable and no model has work
 * under way on the fine clock. */
bool host_time_settle(uint32_t max_real_ms);
/* The real time a settle waits for busy models before it leaves behind those busy all along. */
uint32_t host_time_models_busy_bound_ms(void);

/* A model's work under way on the fine clock (a byte on a wire, a transfer, an interrupt not yet
 * taken, a far end still answering): manual time does not move on while one answers true, so a
 * long advance never outruns a real-time wire. Called with no kernel lock held; must not block
 * on the kernel. Registered once per model, never removed (the model outlives the kernel). */
typedef bool (*HostTimeBusyFn)(void* context);
void host_time_add_busy(HostTimeBusyFn busy, void* context);
/* A model that acts when the kernel tick reaches a value: `next` answers that tick (UINT64_MAX
 * for none). Manual time stops there and counts the model busy while the tick has reached it;
 * `wake` (may be null) is called then, so the model need not poll the tick. Same rules as
 * host_time_add_busy. */
typedef uint64_t (*HostTimeNextFn)(void* context);
void host_time_add_deadline(HostTimeNextFn next, void (*wake)(void*), void* context);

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
