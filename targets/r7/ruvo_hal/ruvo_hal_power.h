#pragma once

/* Resets of the processor. */

#ifdef __cplusplus
extern "C" {
#endif

/* Processor reset; does not return. */
[[noreturn]] void ruvo_hal_power_reset(void);

#ifdef __cplusplus
}
#endif
