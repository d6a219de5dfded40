/*
 * Switches the amplifier by bit-banging its single control line. The object only holds the pin,
 * which ns4168_init must turn into an output before ns4168_power_on sends its pulses; that call
 * busy-waits for the whole train and the settling time.
 */
#include "ns4168.h"

#include <ruvo_hal_cortex.h>

#include <check.h>

#include <stdlib.h>

/* Low time that resets the amplifier before a train, and the half period of the pulses. */
#define NS4168_RESET_LOW_US  120U
#define NS4168_PULSE_HALF_US 5U
#define NS4168_SETTLE_US     10000U

NS4168* ns4168_alloc(const GpioPin* gpio_pin) {
    ruvo_check(gpio_pin);
    NS4168* ns4168 = (NS4168*)malloc(sizeof(NS4168));
    ruvo_check(ns4168);
    ns4168->gpio_pin = gpio_pin;
    return ns4168;
}

void ns4168_init(NS4168* ns4168) {
    ruvo_check(ns4168);
    // The level is set first, so the pin is already low when it becomes an output.
    ruvo_hal_gpio_write(ns4168->gpio_pin, false);
    ruvo_hal_gpio_init(ns4168->gpio_pin, GpioModeOutputPushPull, GpioPullNo, GpioSpeedLow);
}

void ns4168_power_on(NS4168* ns4168, Ns4168Hpf hpf) {
    ruvo_check(ns4168);
    ruvo_hal_gpio_write(ns4168->gpio_pin, false);
    ruvo_hal_cortex_delay_us(NS4168_RESET_LOW_US);
    ruvo_hal_gpio_write(ns4168->gpio_pin, true);
    // Starts at 1 because the rise above is the first edge: a mode of 3 adds two pulses here.
    for (uint32_t i = 1; i < (uint32_t)hpf; i++) {
        ruvo_hal_cortex_delay_us(NS4168_PULSE_HALF_US);
        ruvo_hal_gpio_write(ns4168->gpio_pin, false);
        ruvo_hal_cortex_delay_us(NS4168_PULSE_HALF_US);
        ruvo_hal_gpio_write(ns4168->gpio_pin, true);
    }
    ruvo_hal_cortex_delay_us(NS4168_SETTLE_US);
}

void ns4168_power_off(NS4168* ns4168) {
    ruvo_check(ns4168);
    ruvo_hal_gpio_write(ns4168->gpio_pin, false);
}
