/*
 * Resets the processor or the co-processor and counts the holders that forbid sleep. The count
 * lives in ruvo_hal_power: pair each enter with one exit, and sleep is available again once the
 * count is back at zero.
 */
#include "ruvo_hal_power.h"

#include "ruvo_hal_cortex.h"
#include "ruvo_hal_gpio.h"
#include "ruvo_hal_resources.h"

#include <check.h>
#include <kernel.h>

#define RESET_917_PULSE_MS     20
#define RESET_917_BOOT_HOLD_MS 150

static RuvoHalPower ruvo_hal_power = {0};

void ruvo_hal_power_reset(void) {
    ruvo_hal_cortex_system_reset();
}

// The levels are written high before the pins become outputs, so neither line dips low on the way.
// With to_dfu, swo goes low before rst does and stays low for 150 ms after rst has risen.
void ruvo_hal_power_reset_917(bool to_dfu) {
    ruvo_hal_gpio_write(&gpio_917_swo, true);
    ruvo_hal_gpio_write(&gpio_917_rst, true);
    ruvo_hal_gpio_init_simple(&gpio_917_swo, GpioModeOutputPushPull);
    ruvo_hal_gpio_init_simple(&gpio_917_rst, GpioModeOutputPushPull);
    if (to_dfu)
        ruvo_hal_gpio_write(&gpio_917_swo, false);
    ruvo_hal_gpio_write(&gpio_917_rst, false);
    ruvo_delay_ms(RESET_917_PULSE_MS);
    ruvo_hal_gpio_write(&gpio_917_rst, true);
    /* The boot-select level is sampled as the co-processor leaves reset. */
    if (to_dfu)
        ruvo_delay_ms(RESET_917_BOOT_HOLD_MS);
    ruvo_hal_gpio_init_simple(&gpio_917_rst, GpioModeAnalog);
    ruvo_hal_gpio_init_simple(&gpio_917_swo, GpioModeAnalog);
}

void ruvo_hal_power_insomnia_enter(void) {
    RUVO_CRITICAL_ENTER();
    const uint8_t holders = __atomic_load_n(&ruvo_hal_power.insomnia, __ATOMIC_RELAXED);
    // With 255 holders, one more stops the system here instead of wrapping the count to 0, which
    // would allow sleep.
    ruvo_check(holders < UINT8_MAX);
    __atomic_store_n(&ruvo_hal_power.insomnia, (uint8_t)(holders + 1), __ATOMIC_RELAXED);
    RUVO_CRITICAL_EXIT();
}

void ruvo_hal_power_insomnia_exit(void) {
    RUVO_CRITICAL_ENTER();
    const uint8_t holders = __atomic_load_n(&ruvo_hal_power.insomnia, __ATOMIC_RELAXED);
    ruvo_check(holders > 0);
    __atomic_store_n(&ruvo_hal_power.insomnia, (uint8_t)(holders - 1), __ATOMIC_RELAXED);
    RUVO_CRITICAL_EXIT();
}

bool ruvo_hal_power_sleep_available(void) {
    return __atomic_load_n(&ruvo_hal_power.insomnia, __ATOMIC_RELAXED) == 0;
}
