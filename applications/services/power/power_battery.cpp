/* Battery model: charge state, state of charge from the load-dependent curves, the battery state
 * machine with its hysteresis and the thermistor conversion. */

#include "power_i.h"

#include <core/check.h>
#include <core/log.h>

#include <math.h>
#include <stdlib.h>

#define TAG "Power"

// Twenty-one points at 5 % steps span 0 to 100 % inclusive, so the tables' length and
// PERCENT_PER_POINT have to change together.
#define TABLE_POINTS      21
#define PERCENT_PER_POINT 5.0f
#define LOW_CURVE_MA      300.0f
#define HIGH_CURVE_MA     2500.0f

// Entry and exit thresholds differ so that a voltage hovering near one limit does not flip the
// state: Low is entered below 3300 mV but left for Normal only above 3500 mV. The three values
// must stay in ascending order.
#define CRITICAL_BELOW_MV 3100U
#define LOW_BELOW_MV      3300U
#define NORMAL_ABOVE_MV   3500U

#define NTC_R_TOP_OHM      5230.0f
#define NTC_R_PARALLEL_OHM 31600.0f
#define NTC_R25_OHM        10000.0f
#define NTC_B              3380.0f
#define KELVIN_AT_25C      298.15f
#define KELVIN_AT_0C       273.15f

/* mV at 0 %, 5 %, ... 100 %; "low" at 300 mA, "high" at 2500 mA. */
static const uint16_t vbat_load_high[TABLE_POINTS] = {
    2600, 2852, 3003, 3104, 3199, 3282, 3347, 3405, 3459, 3511, 3563,
    3614, 3662, 3706, 3749, 3798, 3853, 3899, 3933, 3969, 4200,
};
static const uint16_t vbat_load_low[TABLE_POINTS] = {
    2600, 2973, 3117, 3213, 3309, 3394, 3462, 3528, 3575, 3644, 3707,
    3757, 3799, 3835, 3872, 3929, 3989, 4036, 4061, 4086, 4200,
};
// The run of equal 4300 entries makes the result climb to just under 90 % below 4300 mV and jump
// to 100 % there. Entries may repeat but must never fall.
static const uint16_t vbat_charge_high[TABLE_POINTS] = {
    3000, 3465, 3533, 3578, 3621, 3666, 3714, 3759, 3799, 3845, 3892,
    3937, 3980, 4020, 4063, 4116, 4175, 4200, 4300, 4300, 4300,
};
static const uint16_t vbat_charge_low[TABLE_POINTS] = {
    3000, 3335, 3418, 3475, 3513, 3560, 3609, 3657, 3697, 3736, 3777,
    3820, 3868, 3911, 3947, 3990, 4043, 4086, 4110, 4146, 4240,
};

// Linear interpolation of a voltage in one curve; 3300 mV on the load-high curve lies between 3282
// and 3347, giving 25 + 5 * 18 / 65 = 26.4 %. Voltages outside the curve give 0 or 100.
static float get_percent(float voltage, const uint16_t* table) {
    if (voltage <= table[0])
        return 0.0f;
    for (int i = 0; i < TABLE_POINTS - 1; i++) {
        // The strict comparison finds the first point above the voltage, so the divisor is
        // positive even where neighbouring entries are equal.
        if (voltage < table[i + 1]) {
            return PERCENT_PER_POINT * (float)i +
                   PERCENT_PER_POINT * (voltage - table[i]) / (float)(table[i + 1] - table[i]);
        }
    }
    return 100.0f;
}

// Any code not listed, termination included, counts as not charging, so a full battery is charged
// but not charging.
bool power_charger_is_charging(uint8_t chg_stat) {
    switch (chg_stat) {
    case Bq25798ChargerStatusChargeStatTrickle:
    case Bq25798ChargerStatusChargeStatPre:
    case Bq25798ChargerStatusChargeStatFast:
    case Bq25798ChargerStatusChargeStatTaper:
    case Bq25798ChargerStatusChargeStatTopOff:
        return true;
    default:
        return false;
    }
}

bool power_charger_is_charged(uint8_t chg_stat) {
    return chg_stat == Bq25798ChargerStatusChargeStatTermination;
}

// Blends the percentages of two curves by the size of the current, whatever its sign. Discharging
// at 1400 mA and 3600 mV the weight is 0.5, the curves give 41.8 and 53.6, and the result is 47.
uint8_t power_get_battery_charge(uint32_t voltage_mv, int32_t current_ma, bool is_charging) {
    // The charger may report charging while the battery still supplies current; the voltage then
    // sags as under load, so the load curves apply.
    const bool charge_curves = is_charging && current_ma > 0;
    const uint16_t* low = charge_curves ? vbat_charge_low : vbat_load_low;
    const uint16_t* high = charge_curves ? vbat_charge_high : vbat_load_high;
    const float voltage = (float)voltage_mv;
    const float p_low = get_percent(voltage, low);
    const float p_high = get_percent(voltage, high);
    /* Not limited: currents outside 300..2500 mA extrapolate beyond the curves. */
    const float weight =
        ((float)labs((long)current_ma) - LOW_CURVE_MA) / (HIGH_CURVE_MA - LOW_CURVE_MA);
    float percent = p_low + (p_high - p_low) * weight;
    // Extrapolation can leave the range: charging with 5000 mA at 3465 mV gives 14.1 + (5 - 14.1)
    // * 2.136, about -5. Limiting has to come before the cast, since converting an out-of-range
    // float to uint8_t is undefined.
    if (percent < 0.0f)
        percent = 0.0f;
    if (percent > 100.0f)
        percent = 100.0f;
    // The cast drops the fraction, so 99.9 still reads 99.
    return (uint8_t)percent;
}

const char* power_battery_state_to_string(PowerBatteryState state) {
    switch (state) {
    case PowerBatteryStateNormal:
        return "Normal";
    case PowerBatteryStateLow:
        return "Low";
    case PowerBatteryStateCritical:
        return "Critical";
    default:
        return "Unknown";
    }
}

static PowerEventType stop_event(PowerBatteryState state) {
    switch (state) {
    case PowerBatteryStateLow:
        return PowerEventBatteryLowStop;
    case PowerBatteryStateCritical:
        return PowerEventBatteryCriticalStop;
    default:
        return PowerEventBatteryNormalStop;
    }
}

static PowerEventType start_event(PowerBatteryState state) {
    switch (state) {
    case PowerBatteryStateLow:
        return PowerEventBatteryLowStart;
    case PowerBatteryStateCritical:
        return PowerEventBatteryCriticalStart;
    default:
        return PowerEventBatteryNormalStart;
    }
}

// Publishes only on a real change, as a stop and start pair. The old state is still stored while
// its stop event goes out, and the new one is in place before its start event.
static void power_battery_state_transition(Power* power, PowerBatteryState next) {
    const PowerBatteryState previous = power->battery_state;
    if (next == previous)
        return;
    RUVO_LOG_D(
        TAG,
        "Battery state transition: %s -> %s",
        power_battery_state_to_string(previous),
        power_battery_state_to_string(next)
    );
    power_publish(power, stop_event(previous));
    power->battery_state = next;
    power_publish(power, start_event(next));
}

void power_process_battery_state(Power* power, uint32_t voltage_mv, bool charging) {
    ruvo_check(power);
    PowerBatteryState next = power->battery_state;
    // Charging overrides the voltage: even 2000 mV leads to Normal.
    if (charging) {
        next = PowerBatteryStateNormal;
    } else {
        switch (power->battery_state) {
        case PowerBatteryStateNormal:
            // Critical is tested first because a voltage below 3100 mV is also below 3300 mV; a
            // sudden drop thus skips Low.
            if (voltage_mv < CRITICAL_BELOW_MV)
                next = PowerBatteryStateCritical;
            else if (voltage_mv < LOW_BELOW_MV)
                next = PowerBatteryStateLow;
            break;
        case PowerBatteryStateLow:
            if (voltage_mv > NORMAL_ABOVE_MV)
                next = PowerBatteryStateNormal;
            else if (voltage_mv < CRITICAL_BELOW_MV)
                next = PowerBatteryStateCritical;
            break;
        case PowerBatteryStateCritical:
            if (voltage_mv > NORMAL_ABOVE_MV)
                next = PowerBatteryStateNormal;
            else if (voltage_mv > LOW_BELOW_MV)
                next = PowerBatteryStateLow;
            break;
        // A stored value outside the enum recovers to Normal; since the two differ, the Normal
        // stop and start events are both published.
        default:
            next = PowerBatteryStateNormal;
            break;
        }
    }
    power_battery_state_transition(power, next);
}

// Takes the reading as the share of the reference across the lower leg of a divider, then removes
// the resistor parallel to the thermistor. Meaningful above 0 % and below about 85.8 %, where the
// lower leg alone would reach 31600 Ohm.
float power_ntc_resistance_from_percent(float temperature_battery) {
    const float p = 1.0f - temperature_battery / 100.0f;
    return 1.0f / (p / ((1.0f - p) * NTC_R_TOP_OHM) - 1.0f / NTC_R_PARALLEL_OHM);
}

// Beta equation in kelvin, converted to degrees C; the resistance must be positive for the
// logarithm.
float power_ntc_temperature_from_resistance(float resistance) {
    return 1.0f / (logf(resistance / NTC_R25_OHM) / NTC_B + 1.0f / KELVIN_AT_25C) - KELVIN_AT_0C;
}

float power_get_temperature_battery_celsius(float temperature_battery) {
    return power_ntc_temperature_from_resistance(
        power_ntc_resistance_from_percent(temperature_battery)
    );
}
