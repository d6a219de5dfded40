/*
 * Answers the command without arguments with the charger's own description and refuses extra
 * arguments.
 */
#include "charger_control.h"

#include "sim_charger.h"

ControlReply charger_control_power(const std::vector<std::string>& args) {
    if (!args.empty())
        return {false, "usage: power"};
    char text[512];
    sim_charger_describe(text, sizeof(text));
    return {true, text};
}
