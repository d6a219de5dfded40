#pragma once

/* NS4168 class-D amplifier with one control line: low is off; a train of rising edges after a
 * long low selects the high-pass mode by its count and powers the amplifier up. */

#include <ruvo_hal_gpio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Rising edges of the power-on train, by mode. */
typedef enum : uint8_t {
    Ns4168Hpf_28Hz = 1,
    Ns4168Hpf_40Hz = 3,
    Ns4168Hpf_65Hz = 4,
    Ns4168Hpf_120Hz = 5,
    Ns4168Hpf_240Hz = 6,
    Ns4168Hpf_458Hz = 7,
    Ns4168Hpf_910Hz = 8,
    Ns4168Hpf_1820Hz = 9,
    Ns4168Hpf_3500Hz = 10,
    Ns4168Hpf_6600Hz = 11,
    Ns4168Hpf_20Hz = 12,
} Ns4168Hpf;

typedef struct {
    const GpioPin* gpio_pin;
} NS4168;

NS4168* ns4168_alloc(const GpioPin* gpio_pin);
/* Line low, then a push-pull output: the amplifier is off. */
void ns4168_init(NS4168* ns4168);
/* The pulse train of `hpf`, then 10 ms for the amplifier to settle. */
void ns4168_power_on(NS4168* ns4168, Ns4168Hpf hpf);
void ns4168_power_off(NS4168* ns4168);

#ifdef __cplusplus
}
#endif
