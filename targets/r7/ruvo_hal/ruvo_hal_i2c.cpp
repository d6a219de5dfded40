/*
 * Runs I2C1 as a polled master shared between threads by a mutex. A caller acquires a handle,
 * makes any number of transfers and releases it; acquiring locks the bus, turns on its clock and
 * lets the handle set up pins and registers, and releasing undoes this in reverse. The transfer
 * functions all end in i2c_transaction, which insists that the handle is the bus's current one.
 * ruvo_hal_i2c_init_early creates the mutex and so must come before the first acquire.
 */
#include "ruvo_hal_i2c.h"

#include "ruvo_hal_bus.h"
#include "ruvo_hal_cortex.h"
#include "ruvo_hal_gpio.h"
#include "ruvo_hal_resources.h"

#include <check.h>
#include <kernel.h>
#include <log.h>

#define TAG "RuvoHalI2c"

// The controller's byte counter has 8 bits, so longer transfers are split.
#define I2C_CHUNK_MAX 255U
/* Fast mode, about 400 kHz from the 160 MHz kernel clock. */
#define I2C1_TIMINGR 0x10F02A89UL

RuvoMutex* ruvo_hal_i2c_bus_1_mutex = NULL;

static void i2c_bus_1_event(RuvoHalI2cBus* bus, RuvoHalI2cBusEvent event) {
    (void)bus;
    switch (event) {
    case RuvoHalI2cBusEventInit:
        ruvo_hal_i2c_bus_1_mutex = ruvo_mutex_alloc(RuvoMutexTypeNormal);
        ruvo_hal_i2c_bus_1.current_handle = NULL;
        break;
    case RuvoHalI2cBusEventDeinit:
        ruvo_mutex_free(ruvo_hal_i2c_bus_1_mutex);
        ruvo_hal_i2c_bus_1_mutex = NULL;
        break;
    case RuvoHalI2cBusEventLock:
        // Waits without limit for the bus; a transfer's timeout does not include this wait.
        ruvo_check(ruvo_mutex_acquire(ruvo_hal_i2c_bus_1_mutex, RuvoWaitForever) == RuvoStatusOk);
        break;
    case RuvoHalI2cBusEventUnlock:
        ruvo_check(ruvo_mutex_release(ruvo_hal_i2c_bus_1_mutex) == RuvoStatusOk);
        break;
    case RuvoHalI2cBusEventActivate: {
        RUVO_CRITICAL_ENTER();
        // The clock must run before the handle's callback writes the I2C registers.
        ruvo_hal_bus_enable(RuvoHalBusI2C1);
        /* PCLK1 as kernel clock. */
        MODIFY_REG(RCC->CCIPR1, RCC_CCIPR1_I2C1SEL, 0);
        RUVO_CRITICAL_EXIT();
        break;
    }
    case RuvoHalI2cBusEventDeactivate: {
        RUVO_CRITICAL_ENTER();
        ruvo_hal_bus_disable(RuvoHalBusI2C1);
        RUVO_CRITICAL_EXIT();
        break;
    }
    }
}

static void i2c_handle_1_event(RuvoHalI2cBusHandle* handle, RuvoHalI2cBusHandleEvent event) {
    I2C_TypeDef* i2c = handle->bus->i2c;
    if (event == RuvoHalI2cBusHandleEventActivate) {
        ruvo_hal_gpio_init_ex(
            &gpio_i2c_sda, GpioModeAltFunctionOpenDrain, GpioPullNo, GpioSpeedLow, GpioAltFn4I2C1
        );
        ruvo_hal_gpio_init_ex(
            &gpio_i2c_scl, GpioModeAltFunctionOpenDrain, GpioPullNo, GpioSpeedLow, GpioAltFn4I2C1
        );
        /* Master, analog filter on, digital filter off, own address 0, acknowledge on. */
        CLEAR_BIT(i2c->CR1, I2C_CR1_PE);
        WRITE_REG(i2c->TIMINGR, I2C1_TIMINGR);
        MODIFY_REG(i2c->CR1, I2C_CR1_ANFOFF | I2C_CR1_DNF, 0);
        // The own address can be written only while its enable bit is clear, so the bit is cleared
        // first and then set together with address 0.
        CLEAR_BIT(i2c->OAR1, I2C_OAR1_OA1EN);
        WRITE_REG(i2c->OAR1, I2C_OAR1_OA1EN);
        CLEAR_BIT(i2c->CR2, I2C_CR2_NACK);
        // Just a starting value: i2c_transaction sets or clears this bit for each chunk.
        SET_BIT(i2c->CR2, I2C_CR2_AUTOEND);
        CLEAR_BIT(i2c->OAR2, I2C_OAR2_OA2EN);
        CLEAR_BIT(i2c->OAR2, I2C_OAR2_OA2 | I2C_OAR2_OA2MSK);
        CLEAR_BIT(i2c->CR1, I2C_CR1_GCEN | I2C_CR1_NOSTRETCH);
        SET_BIT(i2c->CR1, I2C_CR1_PE);
    } else {
        // The peripheral stops before its pins are taken away, and analog mode then disconnects
        // them from the bus lines.
        CLEAR_BIT(i2c->CR1, I2C_CR1_PE);
        ruvo_hal_gpio_write(&gpio_i2c_sda, true);
        ruvo_hal_gpio_write(&gpio_i2c_scl, true);
        ruvo_hal_gpio_init_simple(&gpio_i2c_sda, GpioModeAnalog);
        ruvo_hal_gpio_init_simple(&gpio_i2c_scl, GpioModeAnalog);
    }
}

RuvoHalI2cBus ruvo_hal_i2c_bus_1 = {
    .i2c = I2C1,
    .current_handle = NULL,
    .callback = i2c_bus_1_event,
};

RuvoHalI2cBusHandle ruvo_hal_i2c_handle_1 = {
    .bus = &ruvo_hal_i2c_bus_1,
    .callback = i2c_handle_1_event,
};

void ruvo_hal_i2c_init_early(void) {
    ruvo_hal_i2c_bus_1.callback(&ruvo_hal_i2c_bus_1, RuvoHalI2cBusEventInit);
}

void ruvo_hal_i2c_deinit_early(void) {
    ruvo_hal_i2c_bus_1.callback(&ruvo_hal_i2c_bus_1, RuvoHalI2cBusEventDeinit);
}

void ruvo_hal_i2c_init(void) {
    RUVO_LOG_I(TAG, "Init OK");
}

// Must be paired with ruvo_hal_i2c_release by the same thread, since the bus is guarded by a
// mutex.
void ruvo_hal_i2c_acquire(RuvoHalI2cBusHandle* handle) {
    ruvo_check(handle);
    RuvoHalI2cBus* bus = handle->bus;
    bus->callback(bus, RuvoHalI2cBusEventLock);
    // Holding the lock implies that no handle is current, because release clears the field before
    // unlocking.
    ruvo_check(bus->current_handle == NULL);
    bus->current_handle = handle;
    bus->callback(bus, RuvoHalI2cBusEventActivate);
    handle->callback(handle, RuvoHalI2cBusHandleEventActivate);
}

void ruvo_hal_i2c_release(RuvoHalI2cBusHandle* handle) {
    ruvo_check(handle);
    RuvoHalI2cBus* bus = handle->bus;
    ruvo_check(bus->current_handle == handle);
    // Needs the bus clock still running, as it writes the peripheral's registers; the clock goes
    // off in the next step.
    handle->callback(handle, RuvoHalI2cBusHandleEventDeactivate);
    bus->callback(bus, RuvoHalI2cBusEventDeactivate);
    // Cleared while the lock is still held; after the unlock it could wipe out the next owner's
    // handle or trip its check.
    bus->current_handle = NULL;
    bus->callback(bus, RuvoHalI2cBusEventUnlock);
}

/* The transfer ends early: the time is up, or a STOP came without the chunk being complete
 * (a NACK ended it). */
static bool i2c_gave_up(I2C_TypeDef* i2c, RuvoHalCortexTimer timer) {
    if (ruvo_hal_cortex_timer_is_expired(timer))
        return true;
    // One snapshot serves both tests, so they describe the same moment.
    const uint32_t isr = READ_REG(i2c->ISR);
    return (isr & I2C_ISR_STOPF) && !(isr & (I2C_ISR_TC | I2C_ISR_TCR));
}

static bool i2c_wait_end(I2C_TypeDef* i2c, RuvoHalI2cEnd end, RuvoHalCortexTimer timer) {
    // A chunk ending in STOP raises STOPF. Otherwise the controller reports TC when it waits for a
    // restart, or TCR when it waits for a new byte count.
    const uint32_t flags = end == RuvoHalI2cEndStop ? I2C_ISR_STOPF : (I2C_ISR_TC | I2C_ISR_TCR);
    while (!READ_BIT(i2c->ISR, flags)) {
        if (ruvo_hal_cortex_timer_is_expired(timer))
            return false;
        // A STOP that was not asked for means the device refused a byte, so the awaited flag will
        // not come.
        if (end != RuvoHalI2cEndStop && READ_BIT(i2c->ISR, I2C_ISR_STOPF))
            return false;
    }
    return true;
}

// Performs one transfer in either direction: rx is used when read is true, tx otherwise. On
// failure a read may have filled part of rx.
static bool i2c_transaction(
    RuvoHalI2cBusHandle* handle,
    uint16_t address,
    bool ten_bit,
    bool read,
    uint8_t* rx,
    const uint8_t* tx,
    size_t size,
    RuvoHalI2cBegin begin,
    RuvoHalI2cEnd end,
    uint32_t timeout
) {
    ruvo_check(handle);
    ruvo_check(handle->bus->current_handle == handle);
    I2C_TypeDef* i2c = handle->bus->i2c;
    // One deadline covers the bus wait and all chunks. It is converted to microseconds in 32 bits,
    // so a timeout above 4294967 ms would wrap.
    const RuvoHalCortexTimer timer = ruvo_hal_cortex_timer_get(timeout * 1000U);

    uint32_t start = 0;
    if (begin == RuvoHalI2cBeginStart) {
        start = I2C_CR2_START;
    } else if (begin == RuvoHalI2cBeginRestart) {
        start = I2C_CR2_START;
        // After a restart, a 10-bit read sends only the address header with the read direction,
        // since the device was already addressed in full.
        if (read && ten_bit)
            start |= I2C_CR2_HEAD10R;
    }

    bool ok = true;
    // Only a fresh START waits for a free bus; for a restart or resume the bus is busy with this
    // master's own transfer.
    if (begin == RuvoHalI2cBeginStart) {
        while (READ_BIT(i2c->ISR, I2C_ISR_BUSY)) {
            if (ruvo_hal_cortex_timer_is_expired(timer)) {
                ok = false;
                break;
            }
        }
    }

    size_t done = 0;
    while (ok) {
        // A size of 600 gives chunks of 255, 255 and 90: the first two pause for a reload and the
        // last takes the caller's end. A size of 0 still makes one pass with an empty chunk, which
        // with a START sends just the address.
        const size_t left = size - done;
        const bool last = left <= I2C_CHUNK_MAX;
        const uint32_t chunk = last ? (uint32_t)left : I2C_CHUNK_MAX;
        const RuvoHalI2cEnd chunk_end = last ? end : RuvoHalI2cEndPause;
        uint32_t mode = 0;
        // For RuvoHalI2cEndAwaitRestart both bits stay clear, so the controller holds the bus
        // after the last byte.
        if (chunk_end == RuvoHalI2cEndStop)
            mode = I2C_CR2_AUTOEND;
        else if (chunk_end == RuvoHalI2cEndPause)
            mode = I2C_CR2_RELOAD;
        // Address, count and START go out in one write, so the transfer begins with all its
        // settings in place. The address is already shifted left by one, which is where the
        // register expects a 7-bit address.
        MODIFY_REG(
            i2c->CR2,
            I2C_CR2_SADD | I2C_CR2_ADD10 | I2C_CR2_RD_WRN | I2C_CR2_NBYTES | I2C_CR2_RELOAD |
                I2C_CR2_AUTOEND | I2C_CR2_START | I2C_CR2_STOP | I2C_CR2_HEAD10R,
            (address & I2C_CR2_SADD) | (ten_bit ? I2C_CR2_ADD10 : 0) | (read ? I2C_CR2_RD_WRN : 0) |
                (chunk << I2C_CR2_NBYTES_Pos) | mode | start
        );
        // Later chunks only reload the byte count; another START would address the device again in
        // mid-transfer.
        start = 0;

        for (uint32_t i = 0; i < chunk && ok; i++) {
            const uint32_t flag = read ? I2C_ISR_RXNE : I2C_ISR_TXIS;
            while (!READ_BIT(i2c->ISR, flag)) {
                // Checked only while the flag is absent, so a byte that has already arrived is
                // still taken.
                if (i2c_gave_up(i2c, timer)) {
                    ok = false;
                    break;
                }
            }
            if (!ok)
                break;
            if (read)
                rx[done + i] = (uint8_t)READ_REG(i2c->RXDR);
            else
                WRITE_REG(i2c->TXDR, tx[done + i]);
        }
        if (!ok)
            break;
        done += chunk;
        if (!i2c_wait_end(i2c, chunk_end, timer)) {
            ok = false;
            break;
        }
        if (last)
            break;
    }

    /* A refused address with nothing to move still ends in STOP: that is no success. */
    if (READ_BIT(i2c->ISR, I2C_ISR_NACKF))
        ok = false;
    // A STOP flag left set would make the next transfer look as if it had ended early.
    WRITE_REG(i2c->ICR, I2C_ICR_STOPCF | I2C_ICR_NACKCF);
    return ok;
}

bool ruvo_hal_i2c_tx_ext(
    RuvoHalI2cBusHandle* handle,
    uint16_t address,
    bool ten_bit,
    const uint8_t* data,
    size_t size,
    RuvoHalI2cBegin begin,
    RuvoHalI2cEnd end,
    uint32_t timeout
) {
    return i2c_transaction(handle, address, ten_bit, false, NULL, data, size, begin, end, timeout);
}

bool ruvo_hal_i2c_rx_ext(
    RuvoHalI2cBusHandle* handle,
    uint16_t address,
    bool ten_bit,
    uint8_t* data,
    size_t size,
    RuvoHalI2cBegin begin,
    RuvoHalI2cEnd end,
    uint32_t timeout
) {
    return i2c_transaction(handle, address, ten_bit, true, data, NULL, size, begin, end, timeout);
}

bool ruvo_hal_i2c_tx(
    RuvoHalI2cBusHandle* handle, uint8_t address, const uint8_t* data, size_t size, uint32_t timeout
) {
    // A zero timeout stops the system here; the functions ending in _ext do not check for it.
    ruvo_check(timeout);
    return ruvo_hal_i2c_tx_ext(
        handle, address, false, data, size, RuvoHalI2cBeginStart, RuvoHalI2cEndStop, timeout
    );
}

bool ruvo_hal_i2c_trx(
    RuvoHalI2cBusHandle* handle,
    uint8_t address,
    const uint8_t* tx_data,
    size_t tx_size,
    uint8_t* rx_data,
    size_t rx_size,
    uint32_t timeout
) {
    // If the write fails, the read is not attempted and rx_data stays untouched. Between the two
    // there is a STOP, but the caller still holds the bus lock, so no other thread's transfer can
    // slip in. The call may take up to twice the timeout.
    if (!ruvo_hal_i2c_tx_ext(
            handle,
            address,
            false,
            tx_data,
            tx_size,
            RuvoHalI2cBeginStart,
            RuvoHalI2cEndStop,
            timeout
        ))
        return false;
    return ruvo_hal_i2c_rx_ext(
        handle, address, false, rx_data, rx_size, RuvoHalI2cBeginStart, RuvoHalI2cEndStop, timeout
    );
}

bool ruvo_hal_i2c_read_reg_8(
    RuvoHalI2cBusHandle* handle, uint8_t address, uint8_t reg, uint8_t* data, uint32_t timeout
) {
    return ruvo_hal_i2c_trx(handle, address, &reg, 1, data, 1, timeout);
}

bool ruvo_hal_i2c_read_mem(
    RuvoHalI2cBusHandle* handle,
    uint8_t address,
    uint8_t start_reg,
    uint8_t* data,
    size_t length,
    uint32_t timeout
) {
    // Only the first register number is sent, so reading several registers depends on the device
    // advancing its own register pointer.
    return ruvo_hal_i2c_trx(handle, address, &start_reg, 1, data, length, timeout);
}

bool ruvo_hal_i2c_write_reg_8(
    RuvoHalI2cBusHandle* handle, uint8_t address, uint8_t reg, uint8_t data, uint32_t timeout
) {
    // Register number and value travel in one write, with no STOP between them.
    const uint8_t tx[2] = {reg, data};
    return ruvo_hal_i2c_tx(handle, address, tx, sizeof(tx), timeout);
}

bool ruvo_hal_i2c_write_reg_16(
    RuvoHalI2cBusHandle* handle, uint8_t address, uint8_t reg, uint16_t data, uint32_t timeout
) {
    // The high byte goes first: 0x1234 for register 0x05 is sent as 05 12 34.
    const uint8_t tx[3] = {reg, (uint8_t)(data >> 8), (uint8_t)(data & 0xFF)};
    return ruvo_hal_i2c_tx(handle, address, tx, sizeof(tx), timeout);
}
