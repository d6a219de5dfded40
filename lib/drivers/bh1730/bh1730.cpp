/*
 * Drives an ambient-light sensor over I2C and turns its two 16-bit counts into lux. Set-up writes
 * three registers; after that, reads fetch counts low byte first and a pure function applies the
 * formula. Each bus function takes the bus for its transfer and gives it back before it looks at
 * the result, so no failure leaves the bus held.
 */
#include "bh1730.h"

#include <check.h>

#define BH1730_TIMEOUT_MS 50U

/* CONTROL: power on, ADC on. */
#define BH1730_CONTROL_POWER_ADC 0x03
#define BH1730_GAIN_X1           0x00

static bool bh1730_write(RuvoHalI2cBusHandle* handle, uint8_t reg, uint8_t value) {
    return ruvo_hal_i2c_write_reg_8(
        handle, BH1730_ADDRESS, (uint8_t)(BH1730_CMD | reg), value, BH1730_TIMEOUT_MS
    );
}

bool bh1730_init(RuvoHalI2cBusHandle* handle) {
    ruvo_check(handle);
    ruvo_hal_i2c_acquire(handle);
    // The && chain stops at the first refused write, so a silent sensor costs one timeout rather
    // than three. The release below runs either way.
    const bool ok = bh1730_write(handle, BH1730_REG_CONTROL, BH1730_CONTROL_POWER_ADC) &&
                    bh1730_write(handle, BH1730_REG_TIMING, BH1730_ITIME) &&
                    bh1730_write(handle, BH1730_REG_GAIN, BH1730_GAIN_X1);
    ruvo_hal_i2c_release(handle);
    return ok;
}

bool bh1730_read_raw_data(RuvoHalI2cBusHandle* handle, uint16_t* data, uint8_t reg) {
    ruvo_check(handle);
    ruvo_check(data);
    uint8_t bytes[2];
    ruvo_hal_i2c_acquire(handle);
    const bool ok = ruvo_hal_i2c_read_mem(
        handle, BH1730_ADDRESS, (uint8_t)(BH1730_CMD | reg), bytes, sizeof(bytes), BH1730_TIMEOUT_MS
    );
    ruvo_hal_i2c_release(handle);
    // bytes holds nothing usable after a failed read, so the caller's value stays as it was. Low
    // byte first: 0x34, 0x12 gives 0x1234.
    if (ok)
        *data = (uint16_t)(bytes[0] | (bytes[1] << 8));
    return ok;
}

bool bh1730_read_raw_data0(RuvoHalI2cBusHandle* handle, uint16_t* data) {
    return bh1730_read_raw_data(handle, data, BH1730_REG_DATA0);
}

bool bh1730_read_raw_data1(RuvoHalI2cBusHandle* handle, uint16_t* data) {
    return bh1730_read_raw_data(handle, data, BH1730_REG_DATA1);
}

float bh1730_lux_from_counts(uint16_t data0, uint16_t data1) {
    // Guards the division below; zero lux is returned even when data1 is not zero.
    if (data0 == 0)
        return 0.0f;
    const float d0 = (float)data0;
    const float d1 = (float)data1;
    const float ratio = d1 / d0;
    float lux;
    // Upper edges are exclusive: counts 1000 and 260 give exactly 0.26 and take the second band,
    // 795 - 223.34 = 571.66.
    if (ratio < 0.26f)
        lux = 1.290f * d0 - 2.733f * d1;
    else if (ratio < 0.55f)
        lux = 0.795f * d0 - 0.859f * d1;
    else if (ratio < 1.09f)
        lux = 0.510f * d0 - 0.345f * d1;
    else if (ratio < 2.13f)
        lux = 0.276f * d0 - 0.130f * d1;
    else
        return 0.0f;
    /* The last band turns negative just below its upper edge (ratio above 2.123). */
    if (lux < 0.0f)
        return 0.0f;
    // Scales to the reference integration time, a factor of about 1.0003: counts 1000 and 100 give
    // 1016.7, then 1017.0.
    return lux * BH1730_REFERENCE_MS / BH1730_ITIME_MS;
}

bool bh1730_read_lux(RuvoHalI2cBusHandle* handle, float* lux) {
    ruvo_check(handle);
    ruvo_check(lux);
    uint8_t bytes[4];
    ruvo_hal_i2c_acquire(handle);
    // Four bytes from DATA0 run on into DATA1, so both counts come from one transfer.
    const bool ok = ruvo_hal_i2c_read_mem(
        handle,
        BH1730_ADDRESS,
        (uint8_t)(BH1730_CMD | BH1730_REG_DATA0),
        bytes,
        sizeof(bytes),
        BH1730_TIMEOUT_MS
    );
    ruvo_hal_i2c_release(handle);
    if (!ok)
        return false;
    const uint16_t data0 = (uint16_t)(bytes[0] | (bytes[1] << 8));
    const uint16_t data1 = (uint16_t)(bytes[2] | (bytes[3] << 8));
    *lux = bh1730_lux_from_counts(data0, data1);
    return true;
}
