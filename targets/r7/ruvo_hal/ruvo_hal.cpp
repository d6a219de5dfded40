#include "ruvo_hal.h"

#include "ruvo_hal_bus.h"
#include "ruvo_hal_clock.h"
#include "ruvo_hal_cortex.h"
#include "ruvo_hal_dma.h"
#include "ruvo_hal_interrupt.h"
#include "ruvo_hal_mpu.h"
#include "ruvo_hal_os.h"
#include "ruvo_hal_resources.h"
#include "ruvo_hal_serial_control.h"

/* The stages in their order; the drivers of the serial ports, buses, RTC, battery-backed state,
 * SD/MMC, random numbers, USB and audio add their steps at their places. */

void ruvo_hal_init_early(void) {
    ruvo_hal_cortex_init_early();
    ruvo_hal_clock_init_early();
    ruvo_hal_bus_init_early();
    ruvo_hal_dma_init_early();
    ruvo_hal_resources_init_early();
    ruvo_hal_os_init();
    /* SPI configuration, I2C bus, RTC clock, battery-backed state (debug switch, log level). */
}

void ruvo_hal_init(void) {
    ruvo_hal_mpu_init();
    ruvo_hal_clock_init();
    /* Battery-backed state, SD/MMC (no kernel objects), random numbers, serial control thread,
     * RTC calendar. */
    ruvo_hal_serial_control_init();
    ruvo_hal_interrupt_init();
    /* Option bytes, SPI bus objects, I2C bus objects, USB, audio interface. */
}

void ruvo_hal_deinit_early(void) {
    /* RTC step (nothing to undo); I2C step. */
    ruvo_hal_resources_deinit_early();
    ruvo_hal_dma_deinit_early();
    ruvo_hal_bus_deinit_early();
    ruvo_hal_clock_deinit_early();
}
