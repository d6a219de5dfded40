#pragma once

/* Resets of the processor and the co-processor, and the insomnia counter that keeps the
 * processor from sleeping. */

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    /* Holders that forbid sleep: changed in a critical section, read by the idle hook without
     * one, so every access is atomic. */
    uint8_t insomnia;
} RuvoHalPower;

/* Processor reset; does not return. */
[[noreturn]] void ruvo_hal_power_reset(void);
/* Resets the co-processor, into its bootloader when `to_dfu`. */
void ruvo_hal_power_reset_917(bool to_dfu);

void ruvo_hal_power_insomnia_enter(void);
void ruvo_hal_power_insomnia_exit(void);
/* True when no holder forbids sleep. */
bool ruvo_hal_power_sleep_available(void);

#ifdef __cplusplus
}
#endif
