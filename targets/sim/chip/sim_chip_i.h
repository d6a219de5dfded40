#pragma once

/* Links between the models of the simulated chip. */

#include <stdint.h>

#include "sim_chip.h"

/* Fine clock in nanoseconds (the kernel stand-in's). */
uint64_t sim_now_ns(void);
/* The cycle counter learns of a new processor clock. */
void sim_dwt_clock_changed(uint32_t hz);
/* Cycles of the processor clock since the process started (for SysTick). */
uint64_t sim_cycles_now(void);
/* Installs the host-signal fault bridge (the MPU model does once it is on). */
void sim_fault_bridge_install(void);
/* Exception number the calling thread handles (0 in thread mode). */
void sim_set_current_exception(uint32_t exception);
/* True when a test made the part fail. */
bool sim_rcc_part_fails(SimRccPart part);
void sim_fault_altstack_for_thread(void);
/* True from the moment a reset has begun to re-execute the process. */
bool sim_reset_restarting(void);
/* Keeps the calling thread still until the re-exec ends it. */
[[noreturn]] void sim_reset_wait_for_restart(void);
