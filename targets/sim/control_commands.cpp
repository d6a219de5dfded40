/*
 * Holds the table that ties a command's first word to its handler, usage text and path rule,
 * together with the small handlers for time, quit and help. The command runner searches the table
 * on the connection's thread and turns the returned reply into the answer line; the client side
 * reads the same table for the path rule. The other rows hand over to a subsystem's own control
 * function, and some use a lambda that looks at the first argument to choose between such
 * functions.
 */
#include "control.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "battery_control.h"
#include "audio_control.h"
#include "back_display_panel_control.h"
#include "charger_control.h"
#include "coproc_input_control.h"
#include "coproc_bootloader.h"
#include "coproc_radio_per.h"
#include "coproc_shell.h"
#include "coproc_userdata.h"
#include "coproc_sim_control.h"
#include "coproc_ble.h"
#include "coproc_matter.h"
#include "coproc_wifi_control.h"
#include "freertos_host.h"
#include "gui_probe.h"
#include "led_matrix_control.h"
#include "light_sensor_control.h"
#include "sd_card_control.h"
#include "service_probe.h"
#include "sim_window.h"
#include "sim_chip_control.h"
#include "usb_host_control.h"
#include "usb_source_control.h"
#include "wifi_lan_control.h"

namespace {

// The members not named here keep their defaults, so the simulator goes on running after the
// answer.
ControlReply ok(std::string text = "") {
    return {true, std::move(text)};
}

ControlReply err(std::string text) {
    return {false, std::move(text)};
}

// 86,400,000 ms, well inside the range of uint32_t.
const uint32_t kMaxAdvanceMs = 24u * 60u * 60u * 1000u;

bool parse_u32(const std::string& text, uint32_t* out) {
    // Signs are refused by hand because strtoull accepts them and would wrap `-1` to a huge value.
    if (text.empty() || text[0] == '-' || text[0] == '+')
        return false;
    // strtoull reports overflow through errno but does not clear it on success, so an old value
    // would look like a failure.
    errno = 0;
    char* end = nullptr;
    unsigned long long v = strtoull(text.c_str(), &end, 10);
    // `12x` leaves `end` at the x and is refused, as is `abc`, where nothing is converted.
    // 4294967296 fits the 64-bit result but is one above UINT32_MAX. `out` is written only on
    // success.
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
        /* One call holds the control connection until it is done: a day at most. */
        if (ms > kMaxAdvanceMs)
            return err("at most " + std::to_string(kMaxAdvanceMs) + " ms (a day) at once: " + args[1]);
        // Tested after the number, so a malformed or too large value is reported in either time
        // mode. In the automatic modes nothing is advanced.
        if (host_time_mode() != HostTimeModeManual)
            return err("time advances by itself (start with --manual-time)");
        host_time_advance(ms);
        // The tick is read again after the advance, so the client learns the new time without a
        // second command.
        return ok(std::to_string(host_time_tick64()));
    }
    return err("usage: time [advance <ms>]");
}

ControlReply cmd_quit(const std::vector<std::string>& args) {
    if (!args.empty())
        return err("usage: quit");
    // Only marks the reply: the connection thread sends `bye` first and then asks for the stop.
    ControlReply r = ok("bye");
    r.quit_after = true;
    return r;
}

ControlReply cmd_help(const std::vector<std::string>&) {
    std::string names;
    // The usage strings are joined with commas into one line, because the protocol allows a single
    // answer line per command.
    for (const auto& c : control_commands()) {
        if (!names.empty())
            names += ", ";
        names += c.usage;
    }
    return ok(names);
}

} // namespace

const std::vector<ControlCommand>& control_commands() {
    // Built on the first call; C++ makes other threads that arrive meanwhile wait until it is
    // complete. It is constant afterwards, so connection threads read it without a lock and may
    // keep the reference. The runner takes the first row whose name matches, so names must be
    // unique. A row that gives no path rule gets ControlPathNone.
    static const std::vector<ControlCommand> table = {
        {"help", "help", cmd_help},
        {"time", "time [advance <ms>]", cmd_time},
        {"chip", "chip pin|drive|clock|resets|reset|rtc|boot-mode", sim_chip_control_command},
        {"sd_card", "sd_card [fault <kind> [block|factor] [hold]|damage <table|bkp|ext>]", sd_card_control},
        {"link", "link [corrupt|cts hold|cts release|silent [on|off]|sync]", coproc_link_control},
        {"coproc",
         "coproc shell [fault none|mute|no-prompt|flood] | coproc bootloader [...] | coproc userdata [...]",
         [](const std::vector<std::string>& a) {
             // The sub-word stays in `a`, so the chosen function sees it as its first argument.
             // Anything else, an empty list included, goes to the shell's function.
             if (!a.empty() && a[0] == "bootloader")
                 return coproc_bootloader_control(a);
             if (!a.empty() && a[0] == "userdata")
                 return coproc_userdata_control(a);
             return coproc_shell_control(a);
         }},
        {"radio", "radio per [loss <0-100>|rssi <dBm>|rate <packets/s>|silent on|off|lines]",
         coproc_radio_per_control},
        {"lights",
         "lights [history [n]|send <off|static|fade|rainbow> <RRGGBB>]",
         [](const std::vector<std::string>& a) {
             // The emptiness test must come first, since a[0] does not exist for a bare `lights`.
             return !a.empty() && a[0] == "send" ? lights_probe_control(a)
                                                 : coproc_lights_control(a);
         }},
        {"wifi",
         "wifi [ap add <ssid> <security> [<passphrase>] [rssi <n>]|ap remove <ssid>|ap list|"
         "ap fail <ssid> <status> [<count>]|off|ap signal <ssid> <rssi>|silent [on|off]|"
         "report-ip <a.b.c.d>|inject rogue|short|mismatch|lan [host <name> <a.b.c.d>|time <epoch-ms>|host]]",
         [](const std::vector<std::string>& a) {
             if (!a.empty() && a[0] == "lan")
                 return wifi_lan_control(a);
             // A bare `wifi` reports both parts on one line: the text of `wifi lan` is appended,
             // while the ok flag stays that of the first reply. With arguments the reply passes
             // through unchanged.
             ControlReply r = coproc_wifi_control(a);
             if (a.empty())
                 r.text += " lan " + wifi_lan_control({"lan"}).text;
             return r;
         }},
        {"ble",
         "ble [central connect|disconnect|read <service> <char>|write <service> <char> <hex>|"
         "subscribe <service> <char>|notifications|silent [on|off]|inject <hex>]",
         coproc_ble_control},
        {"matter", "matter [commission|decommission|switch on|off|echo on|off|inject <hex>]",
         coproc_matter_control},
        {"key", "key <up|down|right|left|ok|back|start> <press|release|short|long>", coproc_input_key_control},
        {"encoder", "encoder <+n|-n>", coproc_input_encoder_control},
        {"switch", "switch [zolt|status|off|apps|settings]", coproc_input_switch_control},
        {"battery", "battery [present|absent|level <percent>|load <mA>]", battery_control},
        {"capture",
         "capture front [--raw] <file.png> | capture back [--glass] <file.png>",
         [](const std::vector<std::string>& a) {
             // Only `back` is picked out here; a missing or unknown side also reaches the front
             // capture's function, which has to answer for it.
             return !a.empty() && a[0] == "back" ? back_display_panel_capture_control(a)
                                                 : led_matrix_capture_control(a);
         },
         ControlPathLast},
        {"usb",
         "usb <off|on [5v|5v9v|pps|typec1.5|typec3]|hardreset|answer accept|reject|wait|"
         "revision 2|3|cc 1|2|both>",
         usb_source_control},
        {"usbhost",
         "usbhost [attach [high|full]|detach|suspend|resume|descriptor <device|qualifier|config|"
         "other|bos|string N|msos|url>]",
         usb_host_control},
        {"power", "power", charger_control_power},
        {"lux", "lux [<value> [<ir ratio>]]", light_sensor_control},
        {"audio",
         "audio [wav <name.wav>|clear|play <path>|stop|volume [<0..1>]]",
         [](const std::vector<std::string>& a) {
             // `play`, `stop` and `volume` go to one function; `wav`, `clear`, a bare `audio` and
             // unknown words go to the other. A new sub-word for the first must be added to this
             // test, or it ends up in the second.
             const bool service = !a.empty() && (a[0] == "play" || a[0] == "stop" || a[0] == "volume");
             return service ? audio_probe_control(a) : audio_control(a);
         }},
        {"gui",
         "gui label <front|back> <text> | gui anim <front|back> <path> | "
         "gui lottie <front|back> <path> | gui clear | gui labels",
         gui_probe_control},
        {"window", "window [shot <file.png>]", sim_window_control, ControlPathLast},
        {"input", "input [clear]", input_probe_control},
        {"net", "net listening", net_probe_control},
        {"quit", "quit", cmd_quit},
    };
    return table;
}
