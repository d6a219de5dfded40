#pragma once

/* The clock tree: the reset clock's tick at the first stage, 160 MHz from the HSE crystal and
 * PLL1 at the second. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    RuvoHalClockHwSdMmc12 = 0,
    RuvoHalClockHwSAI1 = 1,
} RuvoHalClockHW;

/* The processor clock in Hz. */
extern uint32_t SystemCoreClock;

/* SysTick at 1 kHz from the 4 MHz reset clock, no interrupt. */
void ruvo_hal_clock_init_early(void);
void ruvo_hal_clock_deinit_early(void);
/* The full clock tree; logs "Init OK". */
void ruvo_hal_clock_init(void);
/* Kernel clock of SDMMC1 or SAI1 in Hz. */
uint32_t ruvo_hal_clock_get_freq(RuvoHalClockHW hw);

#ifdef __cplusplus
}
#endif
