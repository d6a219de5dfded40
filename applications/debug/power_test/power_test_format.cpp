/*
 * Turns a PowerInfo into the short texts of the two displays; both formatters build on the same
 * state word and temperature flag and keep no state of their own.
 */
#include "power_test.h"

#include <stdio.h>

const char* power_test_state_word(const PowerInfo* info) {
    // Decides before the full flag is looked at, so a full battery that is not charging reads
    // "Idle".
    if (!info->is_charging)
        return "Idle";
    switch (info->debug.charger_status.chg_stat) {
    case 1:
        return "Tr chrg";
    case 2:
        return "Prechrg";
    case 3:
        return "Fast chrg";
    case 4:
        return "Tap chrg";
    case 6:
        return "TopOff chrg";
    // Charging with any other phase value: only here does the full flag choose the word.
    default:
        return info->is_full_charged ? "Chrgd" : "Chrg";
    }
}

const char* power_test_temperature_flag(const PowerInfo* info) {
    const Bq25798ChargerStatus* status = &info->debug.charger_status;
    // Later tests overwrite earlier ones: with both the cool and the cold bit set the result is
    // "-".
    const char* flag = "";
    if (status->ts_hot_stat)
        flag = "H";
    if (status->ts_warm_stat)
        flag = "W";
    if (status->ts_cool_stat)
        flag = "C";
    if (status->ts_cold_stat)
        flag = "-";
    return flag;
}

void power_test_format_front(const PowerInfo* info, char* text, size_t size) {
    // Voltages are divided by 1000 for display: 3950 prints as "B3.95V". snprintf cuts a text
    // longer than size.
    snprintf(
        text,
        size,
        "%s %u%% %s%s\nB%.2fV U%.2fV %.2fC",
        power_test_state_word(info),
        (unsigned)info->charge,
        power_test_temperature_flag(info),
        "",
        (double)(info->voltage_battery / 1000.0f),
        (double)(info->voltage_usb / 1000.0f),
        (double)power_get_temperature_battery_celsius(info->temperature_battery)
    );
}

void power_test_format_back(const PowerInfo* info, char* text, size_t size) {
    // Adds both currents, scaled the same way: 1500 prints as "1.50A".
    snprintf(
        text,
        size,
        "%s %u%% %s%s\n\nBAT: %.2fV %.2fA %.2fC\n\nUSB: %.2fV %.2fA",
        power_test_state_word(info),
        (unsigned)info->charge,
        power_test_temperature_flag(info),
        "",
        (double)(info->voltage_battery / 1000.0f),
        (double)((float)info->current_battery / 1000.0f),
        (double)power_get_temperature_battery_celsius(info->temperature_battery),
        (double)(info->voltage_usb / 1000.0f),
        (double)((float)info->current_usb / 1000.0f)
    );
}
