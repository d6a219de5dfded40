#pragma once

/* ROHM BH1730FVC ambient-light sensor on I2C1: two photodiode channels (DATA0 visible and
 * infrared, DATA1 infrared) and the maker's piecewise formula from their counts to lux. Every call
 * acquires and releases the bus handle itself, so the caller must not hold it. */

#include <stdbool.h>
#include <stdint.h>

#include <ruvo_hal_i2c.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 7-bit address 0x29, shifted left by one. */
#define BH1730_ADDRESS 0x52

/* Register numbers; the command byte is BH1730_CMD | register. */
#define BH1730_CMD         0x80
#define BH1730_REG_CONTROL 0x00
#define BH1730_REG_TIMING  0x01
#define BH1730_REG_GAIN    0x07
#define BH1730_REG_DATA0   0x14 /* low byte; high at 0x15 */
#define BH1730_REG_DATA1   0x16 /* low byte; high at 0x17 */

/* 256 - 0xDA = 38 cycles of 964 internal clocks of 2.8 us. */
#define BH1730_ITIME        0xDA
#define BH1730_ITIME_MS     102.5696f
#define BH1730_REFERENCE_MS 102.6f

bool bh1730_init(RuvoHalI2cBusHandle* handle);
/* Two bytes from `reg` (low first). */
bool bh1730_read_raw_data(RuvoHalI2cBusHandle* handle, uint16_t* data, uint8_t reg);
bool bh1730_read_raw_data0(RuvoHalI2cBusHandle* handle, uint16_t* data);
bool bh1730_read_raw_data1(RuvoHalI2cBusHandle* handle, uint16_t* data);
/* Both channels in one read, turned into lux; a failed read leaves `lux` untouched. */
bool bh1730_read_lux(RuvoHalI2cBusHandle* handle, float* lux);
/* The formula alone, from the two counts. */
float bh1730_lux_from_counts(uint16_t data0, uint16_t data1);

#ifdef __cplusplus
}
#endif
