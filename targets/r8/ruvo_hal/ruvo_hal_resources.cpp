/*
 * Defines the board's pins as constant port and mask pairs and prepares what they depend on. The
 * early init switches on the port clocks and then opens the sixteen EXTI interrupts in the NVIC;
 * it has to run before a driver configures a pin. The early deinit undoes only the clocks.
 */
#include "ruvo_hal_resources.h"

#include <ruvo_hal_bus.h>

// Turns a pin number into its bit mask: PIN(3) is 0x0008.
#define PIN(n) ((uint16_t)(1U << (n)))

#define EXTI_PREEMPTION_PRIORITY 10U

// A const object in C++ is local to its source file by default. The extern declarations in the
// included header give these pins external linkage.
const GpioPin gpio_log_usart_tx = {GPIOC, PIN(3)};
const GpioPin gpio_log_usart_rx = {GPIOC, PIN(2)};

const GpioPin gpio_usart1_tx = {GPIOB, PIN(6)};
const GpioPin gpio_usart1_rx = {GPIOB, PIN(7)};
const GpioPin gpio_usart1_rts = {GPIOB, PIN(3)};
const GpioPin gpio_usart1_cts = {GPIOB, PIN(4)};

const GpioPin gpio_usart2_tx = {GPIOA, PIN(2)};
const GpioPin gpio_usart2_rx = {GPIOA, PIN(3)};

const GpioPin gpio_917_rst = {GPIOA, PIN(4)};
const GpioPin gpio_917_swo = {GPIOC, PIN(7)};
const GpioPin gpio_917_irq = {GPIOA, PIN(0)};

const GpioPin gpio_bq25798_irq = {GPIOC, PIN(6)};

const GpioPin gpio_sd_card_d0 = {GPIOC, PIN(8)};
const GpioPin gpio_sd_card_d1 = {GPIOC, PIN(9)};
const GpioPin gpio_sd_card_d2 = {GPIOC, PIN(10)};
const GpioPin gpio_sd_card_d3 = {GPIOC, PIN(11)};
const GpioPin gpio_sd_card_ck = {GPIOC, PIN(12)};
const GpioPin gpio_sd_card_cmd = {GPIOD, PIN(2)};

const GpioPin gpio_usb_dm = {GPIOA, PIN(11)};
const GpioPin gpio_usb_dp = {GPIOA, PIN(12)};

const GpioPin gpio_ucpd_cc1 = {GPIOA, PIN(15)};
const GpioPin gpio_ucpd_cc2 = {GPIOB, PIN(15)};

const GpioPin gpio_back_display_spi_sdin = {GPIOA, PIN(7)};
const GpioPin gpio_back_display_spi_sclk = {GPIOA, PIN(5)};
const GpioPin gpio_back_display_cs = {GPIOA, PIN(6)};
const GpioPin gpio_back_display_dc = {GPIOC, PIN(4)};
const GpioPin gpio_back_display_vcc_en = {GPIOC, PIN(0)};
const GpioPin gpio_back_display_fr = {GPIOC, PIN(5)};

const GpioPin gpio_i2c_scl = {GPIOB, PIN(8)};
const GpioPin gpio_i2c_sda = {GPIOB, PIN(9)};

const GpioPin gpio_front_display_power_en = {GPIOB, PIN(12)};
const GpioPin gpio_front_display_sdi_ospi_d0 = {GPIOB, PIN(1)};
const GpioPin gpio_front_display_le_ospi_d1 = {GPIOB, PIN(0)};
const GpioPin gpio_front_display_dclk_ospi_clk = {GPIOB, PIN(10)};
const GpioPin gpio_front_display_gclk = {GPIOB, PIN(2)};
const GpioPin gpio_front_display_scan_sdi = {GPIOC, PIN(1)};
const GpioPin gpio_front_display_scan_clk = {GPIOB, PIN(13)};
const GpioPin gpio_front_display_scan_latch = {GPIOA, PIN(1)};

const GpioPin gpio_i2s_sd = {GPIOA, PIN(10)};
const GpioPin gpio_i2s_sck = {GPIOA, PIN(8)};
const GpioPin gpio_i2s_fs = {GPIOA, PIN(9)};

const GpioPin gpio_audio_en = {GPIOH, PIN(3)};

static const IRQn_Type exti_irqn[16] = {
    EXTI0_IRQn,
    EXTI1_IRQn,
    EXTI2_IRQn,
    EXTI3_IRQn,
    EXTI4_IRQn,
    EXTI5_IRQn,
    EXTI6_IRQn,
    EXTI7_IRQn,
    EXTI8_IRQn,
    EXTI9_IRQn,
    EXTI10_IRQn,
    EXTI11_IRQn,
    EXTI12_IRQn,
    EXTI13_IRQn,
    EXTI14_IRQn,
    EXTI15_IRQn};

void ruvo_hal_resources_init_early(void) {
    // The loop relies on the bus enumerators for ports A to J being consecutive.
    for (int bus = RuvoHalBusGPIOA; bus <= RuvoHalBusGPIOJ; bus++)
        ruvo_hal_bus_enable((RuvoHalBus)bus);
    for (IRQn_Type irqn : exti_irqn) {
        // The encoding depends on the priority grouping in force at this moment, so a later change
        // of grouping would alter its meaning. The priority is set before the interrupt is
        // enabled.
        NVIC_SetPriority(
            irqn, NVIC_EncodePriority(NVIC_GetPriorityGrouping(), EXTI_PREEMPTION_PRIORITY, 0)
        );
        NVIC_EnableIRQ(irqn);
    }
}

void ruvo_hal_resources_deinit_early(void) {
    // The EXTI interrupts stay enabled in the NVIC with their priorities.
    for (int bus = RuvoHalBusGPIOA; bus <= RuvoHalBusGPIOJ; bus++)
        ruvo_hal_bus_disable((RuvoHalBus)bus);
}
