#pragma once

/* The kernel's tick and idle hooks. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Logs "Init OK" under "RuvoHalOs". */
void ruvo_hal_os_init(void);
/* The kernel tick from the SysTick interrupt, once the scheduler runs. */
void ruvo_hal_os_tick(void);
/* The kernel's tickless-idle hook: the tick never stops. */
void vPortSuppressTicksAndSleep(uint32_t expected_idle_ticks);

#ifdef __cplusplus
}
#endif
