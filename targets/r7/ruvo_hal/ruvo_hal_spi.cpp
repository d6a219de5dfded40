/*
 * Shares SPI1 between device handles and sends bytes by polling. The bus and the handle each have
 * an event callback: the bus one manages the mutex and the peripheral's enable, the handle one the
 * pins, the configuration and the chip select. Acquire locks, enables the peripheral, records the
 * holder and then activates the handle; release undoes this in reverse. The early init must run
 * before the first acquire because it creates the mutex, and a transfer is accepted only from the
 * handle that currently holds the bus.
 */
#include "ruvo_hal_spi.h"

#include "ruvo_hal_bus.h"
#include "ruvo_hal_resources.h"

#include <check.h>
#include <kernel.h>
#include <log.h>

#define TAG "RuvoHalSpiConfig"

RuvoMutex* ruvo_hal_spi_bus_1_mutex = NULL;

// High polarity with the second edge is SPI mode 3: the clock idles high and data is sampled on
// the rising edge. The polynomial is not written while CRC is disabled.
const RuvoHalSpiBusCfg ruvo_hal_spi_preset_back_display = {
    .mode = SPI_MODE_MASTER,
    .transfer_dir = SPI_DIRECTION_2LINES_TXONLY,
    .data_width = SPI_DATASIZE_8BIT,
    .clk_polarity = SPI_POLARITY_HIGH,
    .clk_phase = SPI_PHASE_2EDGE,
    .nss_mode = SPI_NSS_SOFT,
    .baud_prescaller = SPI_BAUDRATEPRESCALER_2,
    .bit_order = SPI_FIRSTBIT_MSB,
    .crc_mode = SPI_CRCCALCULATION_DISABLE,
    .crc_poly = 7,
};

static void spi_bus_1_event(RuvoHalSpiBus* bus, RuvoHalSpiBusEvent event) {
    switch (event) {
    case RuvoHalSpiBusEventInit:
        ruvo_hal_spi_bus_1_mutex = ruvo_mutex_alloc(RuvoMutexTypeNormal);
        bus->current_handle = NULL;
        break;
    case RuvoHalSpiBusEventDeinit:
        ruvo_mutex_free(ruvo_hal_spi_bus_1_mutex);
        ruvo_hal_spi_bus_1_mutex = NULL;
        break;
    case RuvoHalSpiBusEventLock:
        ruvo_check(ruvo_mutex_acquire(ruvo_hal_spi_bus_1_mutex, RuvoWaitForever) == RuvoStatusOk);
        break;
    case RuvoHalSpiBusEventUnlock:
        ruvo_check(ruvo_mutex_release(ruvo_hal_spi_bus_1_mutex) == RuvoStatusOk);
        break;
    case RuvoHalSpiBusEventActivate: {
        // The critical section keeps interrupts and other threads out while the peripheral is
        // being switched on.
        RUVO_CRITICAL_ENTER();
        ruvo_hal_bus_enable(RuvoHalBusSPI1);
        RUVO_CRITICAL_EXIT();
        break;
    }
    case RuvoHalSpiBusEventDeactivate: {
        RUVO_CRITICAL_ENTER();
        ruvo_hal_bus_disable(RuvoHalBusSPI1);
        RUVO_CRITICAL_EXIT();
        break;
    }
    }
}

/* The handle events of every SPI1 device. */
static void spi_bus_1_handle_event(RuvoHalSpiBusHandle* handle, RuvoHalSpiBusHandleEvent event) {
    SPI_TypeDef* spi = handle->bus->spi;
    switch (event) {
    case RuvoHalSpiBusHandleEventInit:
        // The level is set before the pin becomes an output, so the device is not selected by a
        // brief low.
        ruvo_hal_gpio_write(handle->cs, true);
        ruvo_hal_gpio_init(handle->cs, GpioModeOutputPushPull, GpioPullUp, GpioSpeedMedium);
        // Only the data-out and clock pins are set up besides chip select: the bus transmits only
        // and the handle's miso is null.
        ruvo_hal_gpio_init_ex(
            handle->mosi, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium, GpioAltFn5SPI1
        );
        ruvo_hal_gpio_init_ex(
            handle->sck, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium, GpioAltFn5SPI1
        );
        break;
    case RuvoHalSpiBusHandleEventDeinit:
        ruvo_hal_gpio_write(handle->cs, true);
        ruvo_hal_gpio_init_simple(handle->cs, GpioModeAnalog);
        break;
    case RuvoHalSpiBusHandleEventActivate:
        // The configuration has to come before SPE, because ruvo_hal_spi_bus_set_config returns
        // without writing once SPE is set.
        ruvo_hal_spi_bus_set_config(spi, &ruvo_hal_spi_preset_back_display);
        SET_BIT(spi->CR1, SPI_CR1_SPE);
        // A master sends nothing until CSTART is set, and the chip accepts that bit only with SPE
        // already on.
        if (ruvo_hal_spi_preset_back_display.mode == SPI_MODE_MASTER)
            SET_BIT(spi->CR1, SPI_CR1_CSTART);
        // The device is selected last, when the clock line is already driven at its idle level, so
        // the setup is not taken for clock edges.
        ruvo_hal_gpio_write(handle->cs, false);
        break;
    case RuvoHalSpiBusHandleEventDeactivate:
        ruvo_hal_gpio_write(handle->cs, true);
        CLEAR_BIT(spi->CR1, SPI_CR1_SPE);
        break;
    }
}

RuvoHalSpiBus ruvo_hal_spi_bus_1 = {
    .spi = SPI1,
    .callback = spi_bus_1_event,
    .current_handle = NULL,
};

RuvoHalSpiBusHandle ruvo_hal_spi_bus_handle_back_display = {
    .bus = &ruvo_hal_spi_bus_1,
    .callback = spi_bus_1_handle_event,
    .miso = NULL,
    .mosi = &gpio_back_display_spi_sdin,
    .sck = &gpio_back_display_spi_sclk,
    .cs = &gpio_back_display_cs,
};

void ruvo_hal_spi_bus_init(RuvoHalSpiBus* bus) {
    ruvo_check(bus);
    bus->callback(bus, RuvoHalSpiBusEventInit);
}

void ruvo_hal_spi_bus_handle_init(RuvoHalSpiBusHandle* handle) {
    ruvo_check(handle);
    handle->callback(handle, RuvoHalSpiBusHandleEventInit);
}

// Prepares only the mutex and the pins; the SPI registers are written at each acquire.
void ruvo_hal_spi_config_init_early(void) {
    ruvo_hal_spi_bus_init(&ruvo_hal_spi_bus_1);
    ruvo_hal_spi_bus_handle_init(&ruvo_hal_spi_bus_handle_back_display);
}

void ruvo_hal_spi_config_init(void) {
    RUVO_LOG_I(TAG, "Init OK");
}

void ruvo_hal_spi_acquire(RuvoHalSpiBusHandle* handle) {
    ruvo_check(handle);
    RuvoHalSpiBus* bus = handle->bus;
    bus->callback(bus, RuvoHalSpiBusEventLock);
    bus->callback(bus, RuvoHalSpiBusEventActivate);
    // With the mutex held there can be no other holder, so a handle still recorded here means
    // broken bookkeeping.
    ruvo_check(bus->current_handle == NULL);
    bus->current_handle = handle;
    handle->callback(handle, RuvoHalSpiBusHandleEventActivate);
}

void ruvo_hal_spi_release(RuvoHalSpiBusHandle* handle) {
    ruvo_check(handle);
    RuvoHalSpiBus* bus = handle->bus;
    // Checked before any pin moves, so a handle that does not hold the bus cannot end another's
    // transfer.
    ruvo_check(bus->current_handle == handle);
    handle->callback(handle, RuvoHalSpiBusHandleEventDeactivate);
    // Cleared while the mutex is still held. After the unlock the next acquirer may already have
    // stored its own handle, which a late clear would erase.
    bus->current_handle = NULL;
    bus->callback(bus, RuvoHalSpiBusEventDeactivate);
    bus->callback(bus, RuvoHalSpiBusEventUnlock);
}

bool ruvo_hal_spi_bus_tx(
    RuvoHalSpiBusHandle* handle, const uint8_t* buffer, size_t size, uint32_t timeout
) {
    (void)timeout;
    ruvo_check(handle);
    ruvo_check(handle->bus->current_handle == handle);
    ruvo_check(buffer);
    ruvo_check(size > 0);
    SPI_TypeDef* spi = handle->bus->spi;
    for (size_t i = 0; i < size; i++) {
        // TXP means that the transmit FIFO has room for another packet.
        while (!READ_BIT(spi->SR, SPI_SR_TXP)) {
        }
        /* A byte access to the data register on the chip: one 8-bit frame. */
        WRITE_REG(spi->TXDR, buffer[i]);
    }
    // TXC reports that the last frame has left the shift register. Without this wait, a release
    // could raise chip select in the middle of a byte.
    while (!READ_BIT(spi->SR, SPI_SR_TXC)) {
    }
    // The received side is not read here, so a possible overrun flag is cleared before the next
    // transfer.
    WRITE_REG(spi->IFCR, SPI_IFCR_OVRC);
    return true;
}

void ruvo_hal_spi_bus_set_config(SPI_TypeDef* spi, const RuvoHalSpiBusCfg* cfg) {
    ruvo_check(spi && cfg);
    if (READ_BIT(spi->CR1, SPI_CR1_SPE))
        return;
    const uint32_t crc_length = cfg->crc_mode ? (cfg->data_width << SPI_CFG1_CRCSIZE_Pos) : 0;
    MODIFY_REG(
        spi->CFG1,
        SPI_CFG1_MBR | SPI_CFG1_CRCSIZE | SPI_CFG1_DSIZE | SPI_CFG1_CRCEN,
        (cfg->baud_prescaller << SPI_CFG1_MBR_Pos) | crc_length | cfg->data_width | cfg->crc_mode
    );
    // With software slave select, SSI must be high before the master bit is set; a low level would
    // look like another master and raise a mode fault.
    if (cfg->nss_mode == SPI_NSS_SOFT && cfg->mode == SPI_MODE_MASTER)
        SET_BIT(spi->CR1, SPI_CR1_SSI);
    MODIFY_REG(
        spi->CFG2,
        SPI_CFG2_SSM | SPI_CFG2_SSOE | SPI_CFG2_CPOL | SPI_CFG2_CPHA | SPI_CFG2_LSBFRST |
            SPI_CFG2_MASTER | SPI_CFG2_COMM,
        cfg->nss_mode | cfg->clk_polarity | cfg->clk_phase | cfg->bit_order | cfg->mode |
            cfg->transfer_dir
    );
    /* Half-duplex direction: transmit when the direction is half-duplex transmit. */
    CLEAR_BIT(spi->CR1, SPI_CR1_HDDIR);
    if (cfg->crc_mode)
        WRITE_REG(spi->CRCPOLY, cfg->crc_poly);
}
