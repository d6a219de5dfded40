#pragma once

/* BQ25798 battery charger on I2C1. Stateless register access: every call takes the I2C handle,
 * which the caller has acquired, and uses a 50 ms timeout per register access. */

#include <stdbool.h>
#include <stdint.h>

#include <ruvo_hal_i2c.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 7-bit address 0x6B, shifted left by one. */
#define BQ25798_ADDRESS 0xD6

#define BQ25798_INPUT_CURRENT_LIMIT_MAX_MA  3300U
#define BQ25798_CHARGE_CURRENT_LIMIT_MAX_MA 5000U
#define BQ25798_CHARGE_VOLTAGE_LIMIT_MAX_MV 4200U

typedef enum : uint8_t {
    Bq25798ChargerStatusVbusStatNoInput = 0,
    Bq25798ChargerStatusVbusStatSdp = 1,
    Bq25798ChargerStatusVbusStatCdp = 2,
    Bq25798ChargerStatusVbusStatDcp = 3,
    Bq25798ChargerStatusVbusStatHVDCP = 4,
    Bq25798ChargerStatusVbusStatUnknown = 5,
    Bq25798ChargerStatusVbusStatNonStandard = 6,
    Bq25798ChargerStatusVbusStatOtg = 7,
    Bq25798ChargerStatusVbusStatNotQualified = 8,
    Bq25798ChargerStatusVbusStatVbus = 11,
    Bq25798ChargerStatusVbusStatBackup = 12,
} Bq25798ChargerStatusVbusStat;

typedef enum : uint8_t {
    Bq25798ChargerStatusChargeStatNot = 0,
    Bq25798ChargerStatusChargeStatTrickle = 1,
    Bq25798ChargerStatusChargeStatPre = 2,
    Bq25798ChargerStatusChargeStatFast = 3,
    Bq25798ChargerStatusChargeStatTaper = 4,
    Bq25798ChargerStatusChargeStatTopOff = 6,
    Bq25798ChargerStatusChargeStatTermination = 7,
} Bq25798ChargerStatusChargeStat;

typedef enum : uint8_t {
    Bq25798ChargerStatusIcoDisabled = 0,
    Bq25798ChargerStatusIcoOptimization = 1,
    Bq25798ChargerStatusIcoMaximum = 2,
} Bq25798ChargerStatusIco;

/* Status registers 0x1B to 0x1F as read; bit n of the little-endian whole. */
typedef union {
    struct {
        /* 0x1B */
        uint8_t vbus_present : 1;
        uint8_t ac1_present : 1;
        uint8_t ac2_present : 1;
        uint8_t power_good : 1;
        uint8_t : 1;
        uint8_t wd : 1;
        uint8_t vindpm_votg : 1;
        uint8_t iindpm_iotg : 1;
        /* 0x1C */
        uint8_t bc1_2_done_stat : 1;
        uint8_t vbus_stat : 4;
        uint8_t chg_stat : 3;
        /* 0x1D */
        uint8_t vbat_present_stat : 1;
        uint8_t dpdm_stat : 1;
        uint8_t treg_stat : 1;
        uint8_t : 3;
        uint8_t ico_stat : 2;
        /* 0x1E */
        uint8_t : 1;
        uint8_t prechg_timer_stat : 1;
        uint8_t trichg_timer_stat : 1;
        uint8_t chg_timer_stat : 1;
        uint8_t vsys_stat : 1;
        uint8_t adc_done_stat : 1;
        uint8_t acrb1_stat : 1;
        uint8_t acrb2_stat : 1;
        /* 0x1F */
        uint8_t ts_hot_stat : 1;
        uint8_t ts_warm_stat : 1;
        uint8_t ts_cool_stat : 1;
        uint8_t ts_cold_stat : 1;
        uint8_t vbat_otg_low_stat : 1;
        uint8_t : 3;
    };
    uint8_t data[5];
} Bq25798ChargerStatus;

/* Fault registers 0x20 and 0x21. */
typedef union {
    struct {
        /* 0x20 */
        uint8_t vac1_ovp : 1;
        uint8_t vac2_ovp : 1;
        uint8_t conv_ocp : 1;
        uint8_t ibat_ocp : 1;
        uint8_t ibus_ocp : 1;
        uint8_t vbat_ovp : 1;
        uint8_t vbus_ovp : 1;
        uint8_t ibat_reg : 1;
        /* 0x21 */
        uint8_t : 2;
        uint8_t therm_shut : 1;
        uint8_t : 1;
        uint8_t otg_uvp : 1;
        uint8_t otg_ovp : 1;
        uint8_t vsys_ovp : 1;
        uint8_t vsys_short : 1;
    };
    uint8_t data[2];
} Bq25798ChargerFault;

/* Flag registers 0x22 (bits 0-7) to 0x25 (bits 24-31). */
typedef enum : uint32_t {
    Bq25798ChargerFlagVbusPresent = 0x1,
    Bq25798ChargerFlagAC1Present = 0x2,
    Bq25798ChargerFlagAC2Present = 0x4,
    Bq25798ChargerFlagPowerGood = 0x8,
    Bq25798ChargerFlagPoorSrc = 0x10,
    Bq25798ChargerFlagWd = 0x20,
    Bq25798ChargerFlagVindpmVotg = 0x40,
    Bq25798ChargerFlagIindpmIotg = 0x80,
    Bq25798ChargerFlagBC12Done = 0x100,
    Bq25798ChargerFlagVbatPresent = 0x200,
    Bq25798ChargerFlagThermReg = 0x400,
    Bq25798ChargerFlagVbusStatus = 0x1000,
    Bq25798ChargerFlagICOStatus = 0x4000,
    Bq25798ChargerFlagChargeStatus = 0x8000,
    Bq25798ChargerFlagTopOffTmr = 0x10000,
    Bq25798ChargerFlagPreChgTmr = 0x20000,
    Bq25798ChargerFlagTrickleChgTmr = 0x40000,
    Bq25798ChargerFlagFastChgTmr = 0x80000,
    Bq25798ChargerFlagVsysMinReg = 0x100000,
    Bq25798ChargerFlagAdcDone = 0x200000,
    Bq25798ChargerFlagDpDmDone = 0x400000,
    Bq25798ChargerFlagTsHot = 0x1000000,
    Bq25798ChargerFlagTsWarm = 0x2000000,
    Bq25798ChargerFlagTsCool = 0x4000000,
    Bq25798ChargerFlagTsCold = 0x8000000,
    Bq25798ChargerFlagVbatOtgLow = 0x10000000,
} Bq25798ChargerFlag;

typedef struct {
    uint16_t bat_v;     /* mV */
    int16_t bat_i;      /* mA, positive while charging */
    uint16_t usb_v;     /* mV */
    uint16_t usb_i;     /* mA */
    uint16_t sys_v;     /* mV */
    float temp_bat_pct; /* thermistor input, percent of the reference */
    float temp_charger; /* die temperature, degrees C */
} Bq25798AdcValues;

/* SDRV_CTRL codes. */
typedef enum : uint8_t {
    Bq25798PowerIdle = 0,
    Bq25798PowerShutdown = 1,
    Bq25798PowerOff = 2,   /* ship mode */
    Bq25798PowerReset = 3, /* system power reset */
} Bq25798PowerSwitch;

/* Reads the part information; true when it answered with part number 3. */
bool bq25798_init(RuvoHalI2cBusHandle* handle);
/* Every register back to its default. */
bool bq25798_reset(RuvoHalI2cBusHandle* handle);
/* The board's configuration; false when any of its transfers failed. */
bool bq25798_set_cfg(RuvoHalI2cBusHandle* handle);
bool bq25798_adc_enable(RuvoHalI2cBusHandle* handle, bool enable);
bool bq25798_get_charger_status(RuvoHalI2cBusHandle* handle, Bq25798ChargerStatus* status);
bool bq25798_get_charger_fault(RuvoHalI2cBusHandle* handle, Bq25798ChargerFault* fault);
/* Reading clears the flags in the chip. */
bool bq25798_get_charger_irq_flags(RuvoHalI2cBusHandle* handle, uint32_t* flags);
bool bq25798_get_adc_values(RuvoHalI2cBusHandle* handle, Bq25798AdcValues* values);
/* Limits above the board's maximum stop the system. */
bool bq25798_set_input_current_limit(RuvoHalI2cBusHandle* handle, uint32_t current_ma);
bool bq25798_set_charge_current_limit(RuvoHalI2cBusHandle* handle, uint32_t current_ma);
bool bq25798_set_charge_voltage_limit(RuvoHalI2cBusHandle* handle, uint32_t voltage_mv);
bool bq25798_charge_enable(RuvoHalI2cBusHandle* handle, bool enable);
/* Ship-FET control without the 10 s delay; false when the register could not be changed. */
bool bq25798_power_switch(RuvoHalI2cBusHandle* handle, Bq25798PowerSwitch mode);

#ifdef __cplusplus
}
#endif
