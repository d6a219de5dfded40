#pragma once

/* Pins: configuration, level, and one callback per EXTI line (pins with the same number on
 * different ports share a line). */

#include <stdbool.h>
#include <stdint.h>

#include <stm32u5xx.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    GPIO_TypeDef* port;
    uint16_t pin; /* one bit set: the pin number */
} GpioPin;

typedef enum : uint8_t {
    GpioModeInput = 0,
    GpioModeOutputPushPull = 1,
    GpioModeOutputOpenDrain = 2,
    GpioModeAltFunctionPushPull = 3,
    GpioModeAltFunctionOpenDrain = 4,
    GpioModeAnalog = 5,
    GpioModeInterruptRise = 6,
    GpioModeInterruptFall = 7,
    GpioModeInterruptRiseFall = 8,
    GpioModeEventRise = 9,
    GpioModeEventFall = 10,
    GpioModeEventRiseFall = 11,
} GpioMode;

typedef enum : uint8_t {
    GpioPullNo = 0,
    GpioPullUp = 1,
    GpioPullDown = 2,
} GpioPull;

typedef enum : uint8_t {
    GpioSpeedLow = 0,
    GpioSpeedMedium = 1,
    GpioSpeedHigh = 2,
    GpioSpeedVeryHigh = 3,
} GpioSpeed;

/* The chip's alternate-function numbers, named after the peripherals this board routes. */
typedef enum : uint8_t {
    GpioAltFn0System = 0,
    GpioAltFn1TIM1 = 1,
    GpioAltFn2LPTIM1 = 2,
    GpioAltFn2TIM3 = 2,
    GpioAltFn3SPI2 = 3,
    GpioAltFn3TIM8 = 3,
    GpioAltFn4I2C1 = 4,
    GpioAltFn5SPI1 = 5,
    GpioAltFn5SPI2 = 5,
    GpioAltFn6SPI3 = 6,
    GpioAltFn7USART1 = 7,
    GpioAltFn7USART2 = 7,
    GpioAltFn7USART3 = 7,
    GpioAltFn8UART4 = 8,
    GpioAltFn8UART5 = 8,
    GpioAltFn8USART6 = 8,
    GpioAltFn8LPUART1 = 8,
    GpioAltFn9FDCAN1 = 9,
    GpioAltFn10OCTOSPI1 = 10,
    GpioAltFn10USB = 10,
    GpioAltFn11UCPD1 = 11,
    GpioAltFn12SDMMC1 = 12,
    GpioAltFn13SAI1 = 13,
    GpioAltFn14TIM2 = 14,
    GpioAltFn15EVENTOUT = 15,
    GpioAltFnUnused = 16,
} GpioAltFn;

/* Called in interrupt context. */
typedef void (*GpioExtiCallback)(void* context);

typedef struct {
    GpioExtiCallback callback;
    void* context;
} GpioInterrupt;

#define GPIO_EXTI_LINES 16

void ruvo_hal_gpio_init_ex(
    const GpioPin* gpio, GpioMode mode, GpioPull pull, GpioSpeed speed, GpioAltFn alt_fn
);
/* No alternate function: an alternate-function mode stops the system. */
void ruvo_hal_gpio_init(const GpioPin* gpio, GpioMode mode, GpioPull pull, GpioSpeed speed);
/* No pull, low speed. */
void ruvo_hal_gpio_init_simple(const GpioPin* gpio, GpioMode mode);

void ruvo_hal_gpio_write(const GpioPin* gpio, bool state);
bool ruvo_hal_gpio_read(const GpioPin* gpio);
/* Index of the lowest set bit of the mask; 16 for an empty mask. */
uint8_t ruvo_hal_gpio_get_pin_num(const GpioPin* gpio);

/* One callback per line; the pin must be configured in an interrupt mode. */
void ruvo_hal_gpio_add_int_callback(const GpioPin* gpio, GpioExtiCallback cb, void* ctx);
void ruvo_hal_gpio_enable_int_callback(const GpioPin* gpio);
void ruvo_hal_gpio_disable_int_callback(const GpioPin* gpio);
void ruvo_hal_gpio_remove_int_callback(const GpioPin* gpio);

#ifdef __cplusplus
}
#endif
