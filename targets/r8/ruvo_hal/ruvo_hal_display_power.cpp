/*
 * Switches and senses the front display's supply through one open-drain pin. The pin is
 * initialised before any other call, and enabling only lets go of the line.
 */
#include "ruvo_hal_display_power.h"

#include "ruvo_hal_resources.h"

void ruvo_hal_display_power_pin_init(void) {
    // The second call has to come last: it leaves the pin as an output, without which the writes
    // below would not drive the line.
    ruvo_hal_gpio_init(
        &gpio_front_display_power_en, GpioModeInterruptRiseFall, GpioPullUp, GpioSpeedLow
    );
    /* The line keeps its EXTI triggers; the output latch is left as it is (low after reset). */
    ruvo_hal_gpio_init(
        &gpio_front_display_power_en, GpioModeOutputOpenDrain, GpioPullUp, GpioSpeedLow
    );
}

// Asks the pin, not a remembered request, so the result may differ from the last enable or
// disable.
bool ruvo_hal_display_power_pin_read(void) {
    return ruvo_hal_gpio_read(&gpio_front_display_power_en);
}

void ruvo_hal_display_power_pin_attach_callback(GpioExtiCallback callback, void* context) {
    ruvo_hal_gpio_add_int_callback(&gpio_front_display_power_en, callback, context);
}

void ruvo_hal_display_power_pin_interrupt_enable(void) {
    ruvo_hal_gpio_enable_int_callback(&gpio_front_display_power_en);
}

void ruvo_hal_display_power_pin_interrupt_disable(void) {
    ruvo_hal_gpio_disable_int_callback(&gpio_front_display_power_en);
}

void ruvo_hal_display_power_enable(void) {
    ruvo_hal_gpio_write(&gpio_front_display_power_en, true);
}

void ruvo_hal_display_power_disable(void) {
    ruvo_hal_gpio_write(&gpio_front_display_power_en, false);
}
