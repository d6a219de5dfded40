#pragma once

/* Kernel state, time in ticks, delays and critical sections. */

#include "core_defines.h"

#ifdef __cplusplus
extern "C" {
#endif

/* True in an interrupt handler; once the scheduler has started, also with interrupts masked. */
bool ruvo_kernel_is_irq_or_masked(void);
/* True only while the scheduler runs (not before its start, not while suspended). */
bool ruvo_kernel_is_running(void);
uint32_t ruvo_kernel_get_tick_frequency(void);

uint32_t ruvo_get_tick(void);
uint32_t ruvo_ms_to_ticks(uint32_t milliseconds);

/* Blocks `ticks` ticks; 0 yields. Not from interrupts, masked code or the idle task. */
void ruvo_delay_tick(uint32_t ticks);
/* Blocks `milliseconds` + 1 ticks (0 yields); spins where blocking is impossible. */
void ruvo_delay_ms(uint32_t milliseconds);
/* Spins on the cycle counter. */
void ruvo_delay_us(uint32_t microseconds);

typedef struct {
    uint32_t isrm;
    bool from_isr;
    bool kernel_running;
} __RuvoCriticalInfo;

__RuvoCriticalInfo __ruvo_critical_enter(void);
void __ruvo_critical_exit(__RuvoCriticalInfo info);

#define RUVO_CRITICAL_ENTER() __RuvoCriticalInfo __ruvo_critical_info = __ruvo_critical_enter()
#define RUVO_CRITICAL_EXIT()  __ruvo_critical_exit(__ruvo_critical_info)

#ifdef __cplusplus
}
#endif
