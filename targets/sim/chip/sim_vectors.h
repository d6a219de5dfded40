#pragma once

/* The simulated chip's vector table: exception numbers 0 to 156 (16 + 141 interrupts). */

#include "stm32u5xx.h"

#define SIM_EXCEPTION_COUNT (16 + SIM_IRQ_COUNT)

typedef void (*SimVector)(void);
extern const SimVector sim_vector_table[SIM_EXCEPTION_COUNT];
