#pragma once

/* Power line of the front LED matrix (board r8): an open-drain line that the power switch or a
 * fault may also pull low, sensed with an edge interrupt. */

#include <stdbool.h>

#include <ruvo_hal_gpio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Edge interrupt on both edges, then open-drain output; the line stays low until enabled. */
void ruvo_hal_display_power_pin_init(void);
bool ruvo_hal_display_power_pin_read(void);
void ruvo_hal_display_power_pin_attach_callback(GpioExtiCallback callback, void* context);
void ruvo_hal_display_power_pin_interrupt_enable(void);
void ruvo_hal_display_power_pin_interrupt_disable(void);
/* Releases the line: front display powered. */
void ruvo_hal_display_power_enable(void);
/* Drives the line low: front display unpowered. */
void ruvo_hal_display_power_disable(void);

#ifdef __cplusplus
}
#endif
