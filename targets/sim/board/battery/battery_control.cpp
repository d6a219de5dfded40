/*
 * Answers the battery command. Without words it reports the cell's readings; otherwise it changes
 * one setting of the simulated battery and reports the readings after the change. Refused words
 * change nothing.
 */
#include "battery_control.h"

#include "sim_battery.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

namespace {

const char* const USAGE = "usage: battery [present|absent|level <percent>|load <mA>]";

// Asking for a digit first keeps out the signs, spaces, "inf" and "nan" that strtod would accept.
// The number must also use up the whole text, so "50%" fails. `out` is written only on success.
bool parse_number(const std::string& text, double max, double* out) {
    if (text.empty() || text[0] < '0' || text[0] > '9')
        return false;
    errno = 0;
    char* end = nullptr;
    const double value = strtod(text.c_str(), &end);
    if (errno || *end || value > max)
        return false;
    *out = value;
    return true;
}

std::string describe() {
    SimBatteryReadings r;
    sim_battery_read(&r);
    char text[160];
    snprintf(
        text,
        sizeof(text),
        "%s level=%.1f%% %umV %dmA load=%umA",
        r.battery_present ? "present" : "absent",
        r.level_percent,
        (unsigned)r.vbat_mv,
        (int)r.ibat_ma,
        (unsigned)r.load_ma
    );
    return text;
}

} // namespace

ControlReply battery_control(const std::vector<std::string>& args) {
    if (args.empty())
        return {true, describe()};
    if (args.size() == 1 && (args[0] == "present" || args[0] == "absent")) {
        sim_battery_set_present(args[0] == "present");
        return {true, describe()};
    }
    double value = 0;
    if (args.size() == 2 && args[0] == "level") {
        if (!parse_number(args[1], 100.0, &value))
            return {false, "bad percent: " + args[1]};
        sim_battery_set_level(value);
        return {true, describe()};
    }
    if (args.size() == 2 && args[0] == "load") {
        // Loads are whole milliamperes: 150.5 becomes 150 in the cast, differs and is refused. The
        // limit is checked first, so the cast stays in range.
        if (!parse_number(args[1], 5000.0, &value) || value != (uint32_t)value)
            return {false, "bad milliamperes: " + args[1]};
        sim_battery_set_load_ma((uint32_t)value);
        return {true, describe()};
    }
    return {false, USAGE};
}
