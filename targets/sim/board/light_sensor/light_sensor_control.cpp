/*
 * Parses a control command's arguments, sets the simulated light and answers with the model's
 * one-line description, or with an error text.
 */
#include "light_sensor_control.h"

#include "light_sensor_model.h"

#include <errno.h>
#include <math.h>
#include <stdlib.h>

namespace {

const char* const USAGE = "usage: lux [<value> [<ir ratio>]]";

bool parse_number(const std::string& text, double max, double* out) {
    if (text.empty() || text[0] == '-' || text[0] == '+')
        return false;
    errno = 0;
    char* end = nullptr;
    const double v = strtod(text.c_str(), &end);
    // "10lux" leaves the end pointer at "l" and "abc" converts nothing, so both fail on *end;
    // errno catches overflow.
    if (errno || *end || !isfinite(v) || v < 0 || v > max)
        return false;
    *out = v;
    return true;
}

} // namespace

ControlReply light_sensor_control(const std::vector<std::string>& args) {
    if (args.empty())
        return {true, sim_light_sensor_describe()};
    if (args.size() > 2)
        return {false, USAGE};
    double lux = 0, ratio = 0;
    if (!parse_number(args[0], 1000000.0, &lux))
        return {false, "bad lux: " + args[0]};
    if (args.size() == 2 && !parse_number(args[1], 100.0, &ratio))
        return {false, "bad ir ratio: " + args[1]};
    // Both numbers are parsed before this, so a bad ratio leaves the light unchanged.
    sim_light_sensor_set_lux(lux);
    if (args.size() == 2)
        sim_light_sensor_set_ir_ratio(ratio);
    return {true, sim_light_sensor_describe()};
}
