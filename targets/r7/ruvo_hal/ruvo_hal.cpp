/*
 * Runs board bring-up as two ordered stages and a teardown of the first. Each function only calls
 * the drivers' own steps, so the order of the lines is the logic here. The early stage puts the
 * buses into a known state before later drivers use them; the second stage builds the full clock
 * tree near its start. The teardown starts with the RTC and works back to the clock.
 */
#include "ruvo_hal.h"

#include "ruvo_hal_bus.h"
#include "ruvo_hal_clock.h"
#include "ruvo_hal_cortex.h"
#include "ruvo_hal_device_info.h"
#include "ruvo_hal_dma.h"
#include "ruvo_hal_flash.h"
#include "ruvo_hal_i2c.h"
#include "ruvo_hal_interrupt.h"
#include "ruvo_hal_mpu.h"
#include "ruvo_hal_nvm.h"
#include "ruvo_hal_os.h"
#include "ruvo_hal_random.h"
#include "ruvo_hal_resources.h"
#include "ruvo_hal_rtc.h"
#include "ruvo_hal_sai.h"
#include "ruvo_hal_sdmmc.h"
#include "ruvo_hal_serial_control.h"
#include "ruvo_hal_spi.h"

/* The stages in their order; the drivers of the serial ports, buses, RTC, battery-backed state,
 * SD/MMC, random numbers, USB and audio add their steps at their places. */

void ruvo_hal_init_early(void) {
    ruvo_hal_cortex_init_early();
    ruvo_hal_clock_init_early();
    // Leaves APB peripherals in the off-and-reset state that ruvo_hal_bus_enable checks for.
    ruvo_hal_bus_init_early();
    ruvo_hal_dma_init_early();
    ruvo_hal_resources_init_early();
    ruvo_hal_os_init();
    ruvo_hal_spi_config_init_early();
    ruvo_hal_i2c_init_early();
    ruvo_hal_rtc_init_early();
    ruvo_hal_nvm_init_early();
}

void ruvo_hal_init(void) {
    ruvo_hal_mpu_init();
    // SYSCFG's clock and the HSE crystal start here; ruvo_hal_usb_init needs both.
    ruvo_hal_clock_init();
    ruvo_hal_nvm_init();
    ruvo_hal_sdmmc_init(false);
    ruvo_hal_random_init();
    ruvo_hal_serial_control_init();
    ruvo_hal_rtc_init();
    ruvo_hal_interrupt_init();
    ruvo_hal_flash_init();
    ruvo_hal_spi_config_init();
    ruvo_hal_i2c_init();
    ruvo_hal_usb_init();
    ruvo_hal_sai_init();
}

void ruvo_hal_deinit_early(void) {
    ruvo_hal_rtc_deinit_early();
    ruvo_hal_i2c_deinit_early();
    ruvo_hal_resources_deinit_early();
    ruvo_hal_dma_deinit_early();
    ruvo_hal_bus_deinit_early();
    ruvo_hal_clock_deinit_early();
}
