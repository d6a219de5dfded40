/* chip pin <Pxn>             mode, processor drive and wire of a pin (e.g. PA4)
 * chip drive <Pxn> <0|1|z>   an external driver on the pin, or none
 * chip clock                 the processor clock in Hz
 * chip resets                resets since the simulator started
 * chip reset                 a system reset (the firmware restarts over the same data folder) */

#include "sim_chip_control.h"

#include "sim_chip.h"

namespace {

ControlReply reply(bool ok, std::string text) {
    ControlReply r;
    r.ok = ok;
    r.text = std::move(text);
    return r;
}

bool parse_pin(const std::string& text, uint32_t* port, uint32_t* pin) {
    if (text.size() < 3 || text.size() > 4 || (text[0] != 'P' && text[0] != 'p'))
        return false;
    const char letter = (char)(text[1] & ~0x20);
    if (letter < 'A' || letter > 'J')
        return false;
    uint32_t number = 0;
    for (size_t i = 2; i < text.size(); i++) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        number = number * 10 + (uint32_t)(text[i] - '0');
    }
    if (number > 15)
        return false;
    *port = (uint32_t)(letter - 'A');
    *pin = number;
    return true;
}

const char* line_name(SimLine line) {
    switch (line) {
    case SimLineLow:
        return "low";
    case SimLineHigh:
        return "high";
    default:
        return "floating";
    }
}

const char* drive_name(int drive) {
    return drive < 0 ? "none" : (drive ? "high" : "low");
}

} // namespace

ControlReply sim_chip_control_command(const std::vector<std::string>& args) {
    const char* usage = "usage: chip pin <Pxn> | chip drive <Pxn> <0|1|z> | chip clock | chip "
                        "resets | chip reset";
    if (args.empty())
        return reply(false, usage);
    uint32_t port = 0, pin = 0;
    if (args[0] == "pin" && args.size() == 2) {
        if (!parse_pin(args[1], &port, &pin))
            return reply(false, "bad pin: " + args[1]);
        return reply(
            true,
            std::string("mode ") + sim_gpio_mode_name(port, pin) + " drive " +
                drive_name(sim_gpio_mcu_drive(port, pin)) + " line " +
                line_name(sim_gpio_line(port, pin))
        );
    }
    if (args[0] == "drive" && args.size() == 3) {
        if (!parse_pin(args[1], &port, &pin))
            return reply(false, "bad pin: " + args[1]);
        int level;
        if (args[2] == "0")
            level = 0;
        else if (args[2] == "1")
            level = 1;
        else if (args[2] == "z")
            level = -1;
        else
            return reply(false, "bad level: " + args[2]);
        sim_gpio_drive(port, pin, level);
        return reply(true, std::string("line ") + line_name(sim_gpio_line(port, pin)));
    }
    if (args[0] == "clock" && args.size() == 1)
        return reply(true, std::to_string(sim_rcc_core_clock_hz()));
    if (args[0] == "resets" && args.size() == 1)
        return reply(true, std::to_string(sim_reset_count()));
    if (args[0] == "reset" && args.size() == 1)
        sim_system_reset();
    return reply(false, usage);
}
