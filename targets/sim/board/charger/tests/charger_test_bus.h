#pragma once

/* The hardware layer's I2C1 over the bus model, brought up as in the first stage, with raw
 * register access to the charger for the model's tests. */

#include <ruvo_hal_bus.h>
#include <ruvo_hal_clock.h>
#include <ruvo_hal_cortex.h>
#include <ruvo_hal_i2c.h>
#include <ruvo_hal_resources.h>

#include <freertos_host.h>
#include <log.h>

#include <gtest/gtest.h>

#include <vector>

namespace charger_test {

inline void bring_up() {
    static bool ready = false;
    if (ready)
        return;
    ready = true;
    ruvo_log_init();
    ruvo_hal_bus_init_early();
    ruvo_hal_cortex_init_early();
    ruvo_hal_clock_init_early();
    ruvo_hal_resources_init_early();
    ruvo_hal_clock_init();
    ruvo_hal_i2c_init_early();
}

inline bool read(uint8_t reg, uint8_t* data, size_t size) {
    ruvo_hal_i2c_acquire(&ruvo_hal_i2c_handle_1);
    const bool ok = ruvo_hal_i2c_read_mem(&ruvo_hal_i2c_handle_1, 0xD6, reg, data, size, 50);
    ruvo_hal_i2c_release(&ruvo_hal_i2c_handle_1);
    return ok;
}

inline uint8_t read8(uint8_t reg) {
    uint8_t value = 0xEE;
    EXPECT_TRUE(read(reg, &value, 1)) << (int)reg;
    return value;
}

inline bool write8(uint8_t reg, uint8_t value) {
    ruvo_hal_i2c_acquire(&ruvo_hal_i2c_handle_1);
    const bool ok = ruvo_hal_i2c_write_reg_8(&ruvo_hal_i2c_handle_1, 0xD6, reg, value, 50);
    ruvo_hal_i2c_release(&ruvo_hal_i2c_handle_1);
    return ok;
}

} // namespace charger_test
