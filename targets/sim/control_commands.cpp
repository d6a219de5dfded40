#include "control.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "battery_control.h"
#include "audio_control.h"
#include "back_display_panel_control.h"
#include "charger_control.h"
#include "coproc_input_control.h"
#include "coproc_sim_control.h"
#include "freertos_host.h"
#include "gui_probe.h"
#include "led_matrix_control.h"
#include "light_sensor_control.h"
#include "sd_card_control.h"
#include "sim_chip_control.h"
#include "usb_source_control.h"

namespace {

ControlReply ok(std::string text = "") {
    return {true, std::move(text)};
}

ControlReply err(std::string text) {
    return {false, std::move(text)};
}

bool parse_u32(const std::string& text, uint32_t* out) {
    if (text.empty() || text[0] == '-' || text[0] == '+')
        return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = strtoull(text.c_str(), &end, 10);
    if (errno || *end || v > UINT32_MAX)
        return false;
    *out = (uint32_t)v;
    return true;
}

ControlReply cmd_time(const std::vector<std::string>& args) {
    if (args.empty())
        return ok(std::to_string(host_time_tick64()));
    if (args[0] == "advance" && args.size() == 2) {
        uint32_t ms;
        if (!parse_u32(args[1], &ms))
            return err("bad milliseconds: " + args[1]);
        if (host_time_mode() != HostTimeModeManual)
            return err("time advances by itself (start with --manual-time)");
        host_time_advance(ms);
        return ok(std::to_string(host_time_tick64()));
    }
    return err("usage: time [advance <ms>]");
}

ControlReply cmd_quit(const std::vector<std::string>&) {
    ControlReply r = ok("bye");
    r.quit_after = true;
    return r;
}

ControlReply cmd_help(const std::vector<std::string>&) {
    std::string names;
    for (const auto& c : control_commands()) {
        if (!names.empty())
            names += ", ";
        names += c.usage;
    }
    return ok(names);
}

} // namespace

const std::vector<ControlCommand>& control_commands() {
    static const std::vector<ControlCommand> table = {
        {"help", "help", cmd_help},
        {"time", "time [advance <ms>]", cmd_time},
        {"chip", "chip pin|drive|clock|resets|reset", sim_chip_control_command},
        {"sd_card", "sd_card [fault <kind> [block]]", sd_card_control},
        {"link", "link [corrupt|cts hold|cts release|silent [on|off]|sync]", coproc_link_control},
        {"lights", "lights", coproc_lights_control},
        {"key", "key <up|down|right|left|ok|back|start> <press|release|short|long>", coproc_input_key_control},
        {"encoder", "encoder <+n|-n>", coproc_input_encoder_control},
        {"switch", "switch [zolt|status|off|apps|settings]", coproc_input_switch_control},
        {"battery", "battery [present|absent|level <percent>|load <mA>]", battery_control},
        {"capture",
         "capture front [--raw] <file.png> | capture back <file.png>",
         [](const std::vector<std::string>& a) {
             return !a.empty() && a[0] == "back" ? back_display_panel_capture_control(a)
                                                 : led_matrix_capture_control(a);
         }},
        {"usb", "usb <off|on [5v|5v9v|pps|typec1.5|typec3]>", usb_source_control},
        {"power", "power", charger_control_power},
        {"lux", "lux [<value> [<ir ratio>]]", light_sensor_control},
        {"audio", "audio [wav <name.wav>|clear]", audio_control},
        {"gui", "gui label <front|back> <text> | gui clear", gui_probe_control},
        {"quit", "quit", cmd_quit},
    };
    return table;
}
