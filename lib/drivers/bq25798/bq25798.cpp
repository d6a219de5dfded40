/*
 * Configures and reads a battery charger through its I2C registers, keeping no state between
 * calls. Small helpers fix the address and timeout, and the public functions build on them,
 * checking pointers and ranges before they touch the bus. Registers that share bits with other
 * settings go through read-modify-write, while the others are written whole. The caller must hold
 * the bus throughout, since nothing here acquires it. A false result means a failed transfer or,
 * from the part check, a different chip.
 */
#include "bq25798.h"

#include <check.h>
#include <log.h>

#include <string.h>

#define TAG "bq25798"

// Applies to each transfer, so a read-modify-write can wait twice this long.
#define BQ25798_TIMEOUT_MS 50

// Register addresses. For a value of several bytes this is the first one, which for the 16-bit
// limits and ADC results holds the high byte.
#define REG_CHARGE_VOLTAGE_LIMIT 0x01
#define REG_CHARGE_CURRENT_LIMIT 0x03
#define REG_INPUT_CURRENT_LIMIT  0x06
#define REG_TERMINATION_CONTROL  0x09
#define REG_CHARGER_CONTROL_0    0x0F
#define REG_CHARGER_CONTROL_1    0x10
#define REG_CHARGER_CONTROL_2    0x11
#define REG_CHARGER_CONTROL_3    0x12
#define REG_CHARGER_CONTROL_5    0x14
#define REG_NTC_CONTROL_0        0x17
#define REG_NTC_CONTROL_1        0x18
#define REG_CHARGER_STATUS_0     0x1B
#define REG_FAULT_STATUS_0       0x20
#define REG_CHARGER_FLAG_0       0x22
#define REG_CHARGER_MASK_0       0x28
#define REG_CHARGER_MASK_1       0x29
#define REG_CHARGER_MASK_2       0x2A
#define REG_CHARGER_MASK_3       0x2B
#define REG_ADC_CONTROL          0x2E
#define REG_IBUS_ADC             0x31
#define REG_VBAT_ADC             0x3B
#define REG_PART_INFORMATION     0x48

#define TERMINATION_REG_RST      (1U << 6)
#define CONTROL_0_EN_CHG         (1U << 5)
#define CONTROL_1_WATCHDOG       (7U << 0)
#define CONTROL_1_WD_RST         (1U << 3)
#define CONTROL_2_SDRV_DLY       (1U << 0)
#define CONTROL_2_SDRV_CTRL_POS  1
// Bits 7 to 3 of control 2, which a ship-FET request must carry over; bits 2 and 1 hold the mode
// and bit 0 the delay setting.
#define CONTROL_2_KEPT           0xF8U
#define CONTROL_3_PFM_FWD_DIS    (1U << 4)
#define CONTROL_5_EN_EXTILIM     (1U << 1)
#define CONTROL_5_EN_IBAT        (1U << 5)
#define CONTROL_5_SFET_PRESENT   (1U << 7)
#define ADC_CONTROL_ON           0x80U
#define PART_INFORMATION_PN_POS  3
#define PART_INFORMATION_PN_MASK 0x7U
#define PART_INFORMATION_REV     0x7U
#define PART_NUMBER_BQ25798      3U

#define TS_PERCENT_PER_LSB   0.0976563f
#define TDIE_DEGREES_PER_LSB 0.5f
#define BOARD_INPUT_LIMIT_MA 500U

static bool read_reg(RuvoHalI2cBusHandle* handle, uint8_t reg, uint8_t* value) {
    return ruvo_hal_i2c_read_reg_8(handle, BQ25798_ADDRESS, reg, value, BQ25798_TIMEOUT_MS);
}

static bool write_reg(RuvoHalI2cBusHandle* handle, uint8_t reg, uint8_t value) {
    return ruvo_hal_i2c_write_reg_8(handle, BQ25798_ADDRESS, reg, value, BQ25798_TIMEOUT_MS);
}

static bool write_reg_16(RuvoHalI2cBusHandle* handle, uint8_t reg, uint16_t value) {
    return ruvo_hal_i2c_write_reg_16(handle, BQ25798_ADDRESS, reg, value, BQ25798_TIMEOUT_MS);
}

static bool read_mem(RuvoHalI2cBusHandle* handle, uint8_t reg, uint8_t* data, size_t size) {
    return ruvo_hal_i2c_read_mem(handle, BQ25798_ADDRESS, reg, data, size, BQ25798_TIMEOUT_MS);
}

/* Read, change, write back; nothing is written when the read failed, so a bus error never
 * clears the register's other bits. */
static bool modify_reg(RuvoHalI2cBusHandle* handle, uint8_t reg, uint8_t clear, uint8_t set) {
    uint8_t value = 0;
    if (!read_reg(handle, reg, &value))
        return false;
    // Clearing comes before setting, so a bit named in both masks ends up set.
    value = (uint8_t)((value & ~clear) | set);
    return write_reg(handle, reg, value);
}

// The chip sends the high byte first: 0x01, 0xA4 gives 0x01A4 = 420.
static uint16_t be16(const uint8_t* data) {
    return (uint16_t)((data[0] << 8) | data[1]);
}

// Only identifies the chip and writes no register; the configuration is a separate call.
bool bq25798_init(RuvoHalI2cBusHandle* handle) {
    ruvo_check(handle);
    uint8_t info = 0;
    const bool ret = read_reg(handle, REG_PART_INFORMATION, &info);
    // 0x19 splits into part number 3 and revision 1. After a failed read info is still expected to
    // be 0, and ret keeps the result false whatever it holds.
    const unsigned pn = (info >> PART_INFORMATION_PN_POS) & PART_INFORMATION_PN_MASK;
    const unsigned rev = info & PART_INFORMATION_REV;
    RUVO_LOG_I(TAG, "ret: %u pn: %u rev: %u", (unsigned)ret, pn, rev);
    return ret && pn == PART_NUMBER_BQ25798;
}

bool bq25798_reset(RuvoHalI2cBusHandle* handle) {
    ruvo_check(handle);
    // Written whole, without a read first, because the reset replaces the register's other bits
    // anyway.
    return write_reg(handle, REG_TERMINATION_CONTROL, TERMINATION_REG_RST);
}

bool bq25798_set_cfg(RuvoHalI2cBusHandle* handle) {
    ruvo_check(handle);
    // &= does not short-circuit: later steps still run after a failure, so false can mean a partly
    // applied configuration.
    bool ok = true;
    /* Watchdog off. */
    ok &= modify_reg(handle, REG_CHARGER_CONTROL_1, CONTROL_1_WATCHDOG, CONTROL_1_WD_RST);
    /* Only a change of VBUS presence raises the interrupt line. */
    ok &= write_reg(handle, REG_CHARGER_MASK_0, 0xFE);
    // A set mask bit silences its source. With these three registers full, bit 0 of mask 0 is the
    // only one left open.
    ok &= write_reg(handle, REG_CHARGER_MASK_1, 0xFF);
    ok &= write_reg(handle, REG_CHARGER_MASK_2, 0xFF);
    ok &= write_reg(handle, REG_CHARGER_MASK_3, 0xFF);
    ok &= write_reg(handle, REG_ADC_CONTROL, ADC_CONTROL_ON);
    /* No high-voltage DCP, no 9 V or 12 V request, no input detection, ship FET idle. */
    ok &= write_reg(handle, REG_CHARGER_CONTROL_2, 0x00);
    ok &= modify_reg(handle, REG_CHARGER_CONTROL_3, 0, CONTROL_3_PFM_FWD_DIS);
    /* No external input-limit pin; battery discharge sensing; the ship FET is fitted. */
    ok &= modify_reg(
        handle,
        REG_CHARGER_CONTROL_5,
        CONTROL_5_EN_EXTILIM,
        CONTROL_5_EN_IBAT | CONTROL_5_SFET_PRESENT
    );
    /* Thermistor (JEITA) settings. */
    ok &= write_reg(handle, REG_NTC_CONTROL_0, 0x72);
    ok &= write_reg(handle, REG_NTC_CONTROL_1, 0x34);
    // 500 mA is written as 50, or 0x0032, in steps of 10 mA.
    ok &= bq25798_set_input_current_limit(handle, BOARD_INPUT_LIMIT_MA);
    return ok;
}

bool bq25798_adc_enable(RuvoHalI2cBusHandle* handle, bool enable) {
    ruvo_check(handle);
    return write_reg(handle, REG_ADC_CONTROL, enable ? ADC_CONTROL_ON : 0x00);
}

bool bq25798_get_charger_status(RuvoHalI2cBusHandle* handle, Bq25798ChargerStatus* status) {
    ruvo_check(handle);
    ruvo_check(status);
    // The bytes land straight in the union, so its bit-fields must stay in register order.
    return read_mem(handle, REG_CHARGER_STATUS_0, status->data, sizeof(status->data));
}

bool bq25798_get_charger_fault(RuvoHalI2cBusHandle* handle, Bq25798ChargerFault* fault) {
    ruvo_check(handle);
    ruvo_check(fault);
    return read_mem(handle, REG_FAULT_STATUS_0, fault->data, sizeof(fault->data));
}

bool bq25798_get_charger_irq_flags(RuvoHalI2cBusHandle* handle, uint32_t* flags) {
    ruvo_check(handle);
    ruvo_check(flags);
    // Zeroed because *flags is assigned even when the read fails; the caller must check the result
    // before using the flags.
    uint8_t data[4] = {};
    const bool ret = read_mem(handle, REG_CHARGER_FLAG_0, data, sizeof(data));
    *flags = (uint32_t)data[0] | ((uint32_t)data[1] << 8) | ((uint32_t)data[2] << 16) |
             ((uint32_t)data[3] << 24);
    return ret;
}

// Takes two block reads because the wanted registers are not contiguous: 0x31 to 0x36, then 0x3B
// to 0x42. The values are a complete set only when this returns true.
bool bq25798_get_adc_values(RuvoHalI2cBusHandle* handle, Bq25798AdcValues* values) {
    ruvo_check(handle);
    ruvo_check(values);
    uint8_t first[6];
    if (!read_mem(handle, REG_IBUS_ADC, first, sizeof(first)))
        return false;
    values->usb_i = be16(&first[0]);
    // Two's complement: 0xFF6A becomes -150 mA, a discharge.
    values->bat_i = (int16_t)be16(&first[2]);
    values->usb_v = be16(&first[4]);
    uint8_t second[8];
    if (!read_mem(handle, REG_VBAT_ADC, second, sizeof(second)))
        return false;
    values->bat_v = be16(&second[0]);
    values->sys_v = be16(&second[2]);
    values->temp_bat_pct = (float)be16(&second[4]) * TS_PERCENT_PER_LSB;
    // The cast to int16_t must come before the one to float: 0xFFEC is -20 and gives -10 degrees,
    // whereas unsigned it would give 32758.
    values->temp_charger = (float)(int16_t)be16(&second[6]) * TDIE_DEGREES_PER_LSB;
    return true;
}

bool bq25798_set_input_current_limit(RuvoHalI2cBusHandle* handle, uint32_t current_ma) {
    ruvo_check(handle);
    ruvo_check(current_ma <= BQ25798_INPUT_CURRENT_LIMIT_MAX_MA);
    // The division drops the remainder, so 509 mA is set as 500 mA. The check above keeps the
    // result at 330 or less.
    return write_reg_16(handle, REG_INPUT_CURRENT_LIMIT, (uint16_t)(current_ma / 10));
}

bool bq25798_set_charge_current_limit(RuvoHalI2cBusHandle* handle, uint32_t current_ma) {
    ruvo_check(handle);
    ruvo_check(current_ma <= BQ25798_CHARGE_CURRENT_LIMIT_MAX_MA);
    // At most 500 after the check, so the 9-bit mask cuts nothing off.
    return write_reg_16(handle, REG_CHARGE_CURRENT_LIMIT, (uint16_t)((current_ma / 10) & 0x1FF));
}

bool bq25798_set_charge_voltage_limit(RuvoHalI2cBusHandle* handle, uint32_t voltage_mv) {
    ruvo_check(handle);
    ruvo_check(voltage_mv <= BQ25798_CHARGE_VOLTAGE_LIMIT_MAX_MV);
    // 4200 mV becomes 420 (0x1A4), well inside the 11-bit mask; 3009 mV becomes 300.
    return write_reg_16(handle, REG_CHARGE_VOLTAGE_LIMIT, (uint16_t)((voltage_mv / 10) & 0x7FF));
}

bool bq25798_charge_enable(RuvoHalI2cBusHandle* handle, bool enable) {
    ruvo_check(handle);
    // The same bit goes into either the clear or the set mask: disabling turns 0xFF into 0xDF,
    // enabling turns it back.
    return modify_reg(
        handle, REG_CHARGER_CONTROL_0, enable ? 0 : CONTROL_0_EN_CHG, enable ? CONTROL_0_EN_CHG : 0
    );
}

bool bq25798_power_switch(RuvoHalI2cBusHandle* handle, Bq25798PowerSwitch mode) {
    ruvo_check(handle);
    // A mode of 4 would shift into bit 3, which belongs to the kept bits.
    ruvo_check(mode <= Bq25798PowerReset);
    uint8_t value = 0;
    if (!read_reg(handle, REG_CHARGER_CONTROL_2, &value))
        return false;
    // From 0xF8, ship mode gives 0xF8 | (2 << 1) | 1 = 0xFD. The delay bit goes out in the same
    // write as the mode, so the request takes effect without the wait.
    value = (uint8_t
    )((value & CONTROL_2_KEPT) | (mode << CONTROL_2_SDRV_CTRL_POS) | CONTROL_2_SDRV_DLY);
    return write_reg(handle, REG_CHARGER_CONTROL_2, value);
}
