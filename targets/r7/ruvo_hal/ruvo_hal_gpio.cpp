/*
 * Configures pins by direct register access and routes the sixteen EXTI lines to one callback
 * each. For an interrupt, ruvo_hal_gpio_init_ex selects the port and edges of the line,
 * ruvo_hal_gpio_add_int_callback stores the callback and unmasks the line, and the line's handler
 * then calls it through gpio_exti_dispatch. The callback table is indexed by pin number alone, so
 * pins of different ports compete for the same entry. Register updates that read before they write
 * run in critical sections.
 */
#include "ruvo_hal_gpio.h"

#include <check.h>
#include <kernel.h>

#define GPIO_PORT_COUNT 10

// A NULL callback marks the line as free.
static GpioInterrupt gpio_interrupt[GPIO_EXTI_LINES];

// The order matters: the index in this table is also the port code written to EXTICR (A is 0, B is
// 1) and the index of the port's standby pull registers.
static GPIO_TypeDef* const gpio_ports[GPIO_PORT_COUNT] = {
    GPIOA, GPIOB, GPIOC, GPIOD, GPIOE, GPIOF, GPIOG, GPIOH, GPIOI, GPIOJ};

// Gives -1 for a port outside the table, which ruvo_hal_gpio_init_ex turns into a crash.
static int gpio_port_index(const GPIO_TypeDef* port) {
    for (int i = 0; i < GPIO_PORT_COUNT; i++) {
        if (gpio_ports[i] == port)
            return i;
    }
    return -1;
}

static bool gpio_single_bit(uint16_t pin) {
    // Subtracting one and masking removes the lowest set bit: 0x0008 leaves 0 and passes, 0x000C
    // leaves 0x0008 and fails.
    return pin != 0 && (pin & (pin - 1)) == 0;
}

uint8_t ruvo_hal_gpio_get_pin_num(const GpioPin* gpio) {
    // __builtin_ctz is undefined for zero. The 16 returned instead fails the line check when a
    // callback is added or removed.
    if (gpio->pin == 0)
        return 16;
    return (uint8_t)__builtin_ctz(gpio->pin);
}

static uint32_t exti_source(uint32_t line) {
    return (EXTI->EXTICR[line / 4] >> (8 * (line % 4))) & 0xFFUL;
}

/* The line stops listening: masked, pending flags and triggers cleared. */
static void exti_release(uint32_t bit) {
    // Masked first, so the line cannot interrupt while the rest is being cleared. The pending
    // registers are cleared by writing ones.
    CLEAR_BIT(EXTI->IMR1, bit);
    CLEAR_BIT(EXTI->EMR1, bit);
    WRITE_REG(EXTI->RPR1, bit);
    WRITE_REG(EXTI->FPR1, bit);
    CLEAR_BIT(EXTI->RTSR1, bit);
    CLEAR_BIT(EXTI->FTSR1, bit);
}

void ruvo_hal_gpio_init_ex(
    const GpioPin* gpio, GpioMode mode, GpioPull pull, GpioSpeed speed, GpioAltFn alt_fn
) {
    // A null gpio also ends up as -1, and the test below then stops before reading its pin.
    const int port_index = gpio ? gpio_port_index(gpio->port) : -1;
    if (port_index < 0 || !gpio_single_bit(gpio->pin))
        ruvo_crash("Invalid argument");
    if (mode > GpioModeEventRiseFall)
        ruvo_crash("Incorrect GpioMode");
    if (pull > GpioPullDown)
        ruvo_crash("Incorrect GpioPull");

    GPIO_TypeDef* port = gpio->port;
    const uint32_t number = ruvo_hal_gpio_get_pin_num(gpio);
    const uint32_t bit = gpio->pin;
    // Mode, speed and pull registers use two bits per pin: pin 5 has bits 10 and 11, mask 0xC00.
    const uint32_t field2 = 3UL << (2 * number);

    RUVO_CRITICAL_ENTER();
    // A speed outside the range leaves the register unchanged, whereas a wrong mode or pull stops
    // the system.
    if (speed <= GpioSpeedVeryHigh)
        MODIFY_REG(port->OSPEEDR, field2, (uint32_t)speed << (2 * number));

    /* The standby pulls of the power controller mirror the pin's pull. */
    switch (pull) {
    case GpioPullUp:
        MODIFY_REG(port->PUPDR, field2, GPIO_PULL_UP << (2 * number));
        SET_BIT(PWR->PUCR[port_index], bit);
        CLEAR_BIT(PWR->PDCR[port_index], bit);
        break;
    case GpioPullDown:
        MODIFY_REG(port->PUPDR, field2, GPIO_PULL_DOWN << (2 * number));
        CLEAR_BIT(PWR->PUCR[port_index], bit);
        SET_BIT(PWR->PDCR[port_index], bit);
        break;
    default:
        CLEAR_BIT(port->PUPDR, field2);
        CLEAR_BIT(PWR->PUCR[port_index], bit);
        CLEAR_BIT(PWR->PDCR[port_index], bit);
        break;
    }

    // Relies on the enum's order: the interrupt and event modes are the values from 6 up, and they
    // all read the pin as an input.
    if (mode >= GpioModeInterruptRise) {
        MODIFY_REG(port->MODER, field2, GPIO_MODE_INPUT << (2 * number));
        const uint32_t shift = 8 * (number % 4);
        // Makes this port the source of the line shared by all pins of that number: pin 6 of port
        // C writes 2 into bits 16 to 23 of EXTICR[1].
        MODIFY_REG(EXTI->EXTICR[number / 4], 0xFFUL << shift, (uint32_t)port_index << shift);
        const bool rise = mode == GpioModeInterruptRise || mode == GpioModeInterruptRiseFall ||
                          mode == GpioModeEventRise || mode == GpioModeEventRiseFall;
        const bool fall = mode == GpioModeInterruptFall || mode == GpioModeInterruptRiseFall ||
                          mode == GpioModeEventFall || mode == GpioModeEventRiseFall;
        /* The triggers of a previous owner of the line do not carry over. */
        if (rise)
            SET_BIT(EXTI->RTSR1, bit);
        else
            CLEAR_BIT(EXTI->RTSR1, bit);
        if (fall)
            SET_BIT(EXTI->FTSR1, bit);
        else
            CLEAR_BIT(EXTI->FTSR1, bit);
        // Event modes open the event mask, which can wake the core without running a handler.
        if (mode >= GpioModeEventRise)
            SET_BIT(EXTI->EMR1, bit);
        else
            CLEAR_BIT(EXTI->EMR1, bit);
        /* The line stays masked until a callback is added. */
    } else {
        // The line is released only if this port is its source; otherwise, setting up pin 6 of one
        // port would silence an interrupt in use on pin 6 of another. The callback entry stays
        // until ruvo_hal_gpio_remove_int_callback empties it.
        if (exti_source(number) == (uint32_t)port_index && READ_BIT(EXTI->IMR1, bit))
            exti_release(bit);
        // The function is chosen before the pin switches to alternate mode, so it does not briefly
        // connect to another peripheral. Pin 13 uses bits 20 to 23 of AFR[1], and the mask on
        // alt_fn keeps a larger value out of the neighbouring pin's field.
        if (mode == GpioModeAltFunctionPushPull || mode == GpioModeAltFunctionOpenDrain) {
            const uint32_t shift = 4 * (number % 8);
            MODIFY_REG(port->AFR[number / 8], 0xFUL << shift, ((uint32_t)alt_fn & 0xFUL) << shift);
        }
        // In the driven modes the output type is set before the mode, so an open-drain pin does
        // not start out as push-pull.
        switch (mode) {
        case GpioModeInput:
            MODIFY_REG(port->MODER, field2, GPIO_MODE_INPUT << (2 * number));
            break;
        case GpioModeOutputPushPull:
            CLEAR_BIT(port->OTYPER, bit);
            MODIFY_REG(port->MODER, field2, GPIO_MODE_OUTPUT << (2 * number));
            break;
        case GpioModeOutputOpenDrain:
            SET_BIT(port->OTYPER, bit);
            MODIFY_REG(port->MODER, field2, GPIO_MODE_OUTPUT << (2 * number));
            break;
        case GpioModeAltFunctionPushPull:
            CLEAR_BIT(port->OTYPER, bit);
            MODIFY_REG(port->MODER, field2, GPIO_MODE_AF << (2 * number));
            break;
        case GpioModeAltFunctionOpenDrain:
            SET_BIT(port->OTYPER, bit);
            MODIFY_REG(port->MODER, field2, GPIO_MODE_AF << (2 * number));
            break;
        // Only analog mode gets here: the range check and the interrupt branch have taken the
        // other values.
        default:
            MODIFY_REG(port->MODER, field2, GPIO_MODE_ANALOG << (2 * number));
            break;
        }
    }
    RUVO_CRITICAL_EXIT();
}

void ruvo_hal_gpio_init(const GpioPin* gpio, GpioMode mode, GpioPull pull, GpioSpeed speed) {
    ruvo_check(mode != GpioModeAltFunctionPushPull && mode != GpioModeAltFunctionOpenDrain);
    ruvo_hal_gpio_init_ex(gpio, mode, pull, speed, GpioAltFnUnused);
}

void ruvo_hal_gpio_init_simple(const GpioPin* gpio, GpioMode mode) {
    ruvo_hal_gpio_init(gpio, mode, GpioPullNo, GpioSpeedLow);
}

void ruvo_hal_gpio_write(const GpioPin* gpio, bool state) {
    // The low half of BSRR sets pins and the high half resets them: pin 0x0020 goes low with
    // 0x00200000. One write changes only this pin, so no critical section is needed.
    WRITE_REG(gpio->port->BSRR, state ? (uint32_t)gpio->pin : (uint32_t)gpio->pin << 16);
}

bool ruvo_hal_gpio_read(const GpioPin* gpio) {
    return READ_BIT(gpio->port->IDR, gpio->pin) != 0;
}

void ruvo_hal_gpio_add_int_callback(const GpioPin* gpio, GpioExtiCallback cb, void* ctx) {
    ruvo_check(gpio);
    ruvo_check(cb);
    const uint8_t number = ruvo_hal_gpio_get_pin_num(gpio);
    ruvo_check(number < GPIO_EXTI_LINES);
    RUVO_CRITICAL_ENTER();
    /* One callback per line. */
    ruvo_check(gpio_interrupt[number].callback == NULL);
    // The entry is complete before the line is unmasked, so the first interrupt already finds its
    // callback and context.
    gpio_interrupt[number].callback = cb;
    gpio_interrupt[number].context = ctx;
    SET_BIT(EXTI->IMR1, gpio->pin);
    RUVO_CRITICAL_EXIT();
}

void ruvo_hal_gpio_enable_int_callback(const GpioPin* gpio) {
    ruvo_check(gpio);
    RUVO_CRITICAL_ENTER();
    SET_BIT(EXTI->IMR1, gpio->pin);
    RUVO_CRITICAL_EXIT();
}

// Masks the line and drops its pending edges but keeps the callback, so
// ruvo_hal_gpio_enable_int_callback can resume it.
void ruvo_hal_gpio_disable_int_callback(const GpioPin* gpio) {
    ruvo_check(gpio);
    RUVO_CRITICAL_ENTER();
    CLEAR_BIT(EXTI->IMR1, gpio->pin);
    WRITE_REG(EXTI->RPR1, gpio->pin);
    WRITE_REG(EXTI->FPR1, gpio->pin);
    RUVO_CRITICAL_EXIT();
}

void ruvo_hal_gpio_remove_int_callback(const GpioPin* gpio) {
    ruvo_check(gpio);
    const uint8_t number = ruvo_hal_gpio_get_pin_num(gpio);
    ruvo_check(number < GPIO_EXTI_LINES);
    RUVO_CRITICAL_ENTER();
    // Masking comes before the entry is emptied, and the emptied entry lets another callback take
    // the line.
    CLEAR_BIT(EXTI->IMR1, gpio->pin);
    WRITE_REG(EXTI->RPR1, gpio->pin);
    WRITE_REG(EXTI->FPR1, gpio->pin);
    gpio_interrupt[number].callback = NULL;
    gpio_interrupt[number].context = NULL;
    RUVO_CRITICAL_EXIT();
}

/* A line with both edges pending calls its callback twice. */
static void gpio_exti_dispatch(uint32_t line) {
    const uint32_t bit = 1UL << line;
    // The flag is cleared even when no callback is stored, since a flag left pending would raise
    // the interrupt again at once.
    if (READ_BIT(EXTI->RPR1, bit)) {
        if (gpio_interrupt[line].callback)
            gpio_interrupt[line].callback(gpio_interrupt[line].context);
        WRITE_REG(EXTI->RPR1, bit);
    }
    if (READ_BIT(EXTI->FPR1, bit)) {
        if (gpio_interrupt[line].callback)
            gpio_interrupt[line].callback(gpio_interrupt[line].context);
        WRITE_REG(EXTI->FPR1, bit);
    }
}

extern "C" {
void EXTI0_IRQHandler(void) {
    gpio_exti_dispatch(0);
}
void EXTI1_IRQHandler(void) {
    gpio_exti_dispatch(1);
}
void EXTI2_IRQHandler(void) {
    gpio_exti_dispatch(2);
}
void EXTI3_IRQHandler(void) {
    gpio_exti_dispatch(3);
}
void EXTI4_IRQHandler(void) {
    gpio_exti_dispatch(4);
}
void EXTI5_IRQHandler(void) {
    gpio_exti_dispatch(5);
}
void EXTI6_IRQHandler(void) {
    gpio_exti_dispatch(6);
}
void EXTI7_IRQHandler(void) {
    gpio_exti_dispatch(7);
}
void EXTI8_IRQHandler(void) {
    gpio_exti_dispatch(8);
}
void EXTI9_IRQHandler(void) {
    gpio_exti_dispatch(9);
}
void EXTI10_IRQHandler(void) {
    gpio_exti_dispatch(10);
}
void EXTI11_IRQHandler(void) {
    gpio_exti_dispatch(11);
}
void EXTI12_IRQHandler(void) {
    gpio_exti_dispatch(12);
}
void EXTI13_IRQHandler(void) {
    gpio_exti_dispatch(13);
}
void EXTI14_IRQHandler(void) {
    gpio_exti_dispatch(14);
}
void EXTI15_IRQHandler(void) {
    gpio_exti_dispatch(15);
}
}
