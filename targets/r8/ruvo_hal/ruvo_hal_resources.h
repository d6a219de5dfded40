#pragma once

/* The pins of board r8, and the first-stage step that clocks the GPIO ports and enables the pin
 * interrupts. */

#include <ruvo_hal_gpio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Log port USART6 */
extern const GpioPin gpio_log_usart_tx;
extern const GpioPin gpio_log_usart_rx;
/* Intercom USART1 with flow control */
extern const GpioPin gpio_usart1_tx;
extern const GpioPin gpio_usart1_rx;
extern const GpioPin gpio_usart1_rts;
extern const GpioPin gpio_usart1_cts;
/* Co-processor bootloader console USART2 */
extern const GpioPin gpio_usart2_tx;
extern const GpioPin gpio_usart2_rx;
/* Co-processor reset (active low) and boot select (low = bootloader) */
extern const GpioPin gpio_917_rst;
extern const GpioPin gpio_917_swo;
/* Co-processor request line */
extern const GpioPin gpio_917_irq;
/* Charger interrupt line */
extern const GpioPin gpio_bq25798_irq;
/* SDMMC1 */
extern const GpioPin gpio_sd_card_d0;
extern const GpioPin gpio_sd_card_d1;
extern const GpioPin gpio_sd_card_d2;
extern const GpioPin gpio_sd_card_d3;
extern const GpioPin gpio_sd_card_ck;
extern const GpioPin gpio_sd_card_cmd;
/* USB high-speed controller */
extern const GpioPin gpio_usb_dm;
extern const GpioPin gpio_usb_dp;
/* USB-C CC lines */
extern const GpioPin gpio_ucpd_cc1;
extern const GpioPin gpio_ucpd_cc2;
/* Back display: SPI1, chip select, data/command, panel supply, frame sync */
extern const GpioPin gpio_back_display_spi_sdin;
extern const GpioPin gpio_back_display_spi_sclk;
extern const GpioPin gpio_back_display_cs;
extern const GpioPin gpio_back_display_dc;
extern const GpioPin gpio_back_display_vcc_en;
extern const GpioPin gpio_back_display_fr;
/* I2C1 */
extern const GpioPin gpio_i2c_scl;
extern const GpioPin gpio_i2c_sda;
/* Front display: power switch, LED-driver lines, row scan */
extern const GpioPin gpio_front_display_power_en;
extern const GpioPin gpio_front_display_sdi_ospi_d0;
extern const GpioPin gpio_front_display_le_ospi_d1;
extern const GpioPin gpio_front_display_dclk_ospi_clk;
extern const GpioPin gpio_front_display_gclk;
extern const GpioPin gpio_front_display_scan_sdi;
extern const GpioPin gpio_front_display_scan_clk;
extern const GpioPin gpio_front_display_scan_latch;
/* SAI1 block A */
extern const GpioPin gpio_i2s_sd;
extern const GpioPin gpio_i2s_sck;
extern const GpioPin gpio_i2s_fs;
/* Amplifier control line */
extern const GpioPin gpio_audio_en;

/* Clock gates of ports A to J on; EXTI0 to EXTI15 enabled at preemption priority 10. */
void ruvo_hal_resources_init_early(void);
/* Clock gates of ports A to J off. */
void ruvo_hal_resources_deinit_early(void);

#ifdef __cplusplus
}
#endif
