/*
 * Turns the command line into a SimOptions and supplies the default folders and the usage text.
 * sim_options_parse walks argv once, writing most options straight into the struct, and after the
 * loop settles what depends on the whole line: the time mode, the need for a command after --ctl,
 * and the folders not given. A failure sets the error text and returns false, leaving the struct
 * partly filled. When a single-valued option is repeated the last one wins, while forwards add up.
 */
#include "sim_options.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

std::string sim_default_data_dir() {
    const char* xdg = getenv("XDG_DATA_HOME");
    // An empty variable counts as unset. XDG_DATA_HOME=/d gives /d/zolt-sim; without it HOME=/h
    // gives /h/.local/share/zolt-sim, and with neither the path starts at the current folder.
    if (xdg && *xdg)
        return std::string(xdg) + "/zolt-sim";
    const char* home = getenv("HOME");
    return std::string(home && *home ? home : ".") + "/.local/share/zolt-sim";
}

// Depends on the data folder alone, so a simulator and a --ctl call given the same folder get the
// same path.
std::string sim_control_socket_path(const std::string& data_dir) {
    return data_dir + "/control.sock";
}

// Kept by hand apart from the parser, so a new option has to be added in both.
const char* sim_usage() {
    return "usage: zolt-sim [--data DIR] [--speed N | --manual-time] [--window]\n"
           "       zolt-sim --ctl [--data DIR] <command...>\n"
           "  --data DIR     simulated medium and chip state (default ~/.local/share/zolt-sim)\n"
           "  --speed N      run both clocks N times faster than real time\n"
           "  --manual-time  the kernel tick moves only on 'time advance <ms>'\n"
           "  --assets DIR   generated asset tree for a new medium (default: the build's)\n"
           "  --reset-assets install the asset files again over the medium's\n"
           "  --forward HOSTPORT:DEVPORT  forward 127.0.0.1:HOSTPORT to the device's port over the\n"
           "                 USB link (repeatable; HOSTPORT 0 takes a free port)\n"
           "  --no-default-forwards  drop the forwards 8080:80 and 2323:23\n"
           "  --usb-tap NAME the USB link's frames go to the TAP interface NAME instead of slirp\n"
           "  --wifi-tap NAME  the Wi-Fi link's frames go to the TAP interface NAME instead of slirp\n"
           "  --wifi-forward [ADDR:]PORT=DEVPORT  forward ADDR:PORT (default 127.0.0.1) to the\n"
           "                 device's port over the Wi-Fi link (repeatable; PORT 0 takes a free port)\n"
           "  --window       open a window showing both displays, keys as the owner's controls\n"
           "                 (arrows, Enter Ok, Space Start, Backspace/Escape Back, [ ] or the\n"
           "                 wheel the encoder, 1-5 the mode switch, F12 both captures)\n"
           "  --window-scale N  the front's factor in the window, 1 to 16 (default 8; the back\n"
           "                 gets half)\n"
           "  --log-pty      the log port also on a pseudo-terminal (its path is printed; open it\n"
           "                 with any terminal program at 230400 baud)\n"
           "  --log-file FILE  the log port also appended to FILE\n"
           "  --usart2-pty   the co-processor's bootloader console (USART2) on a pseudo-terminal\n"
           "                 in place of the simulated bootloader (its path is printed)\n"
           "  --uid HEX      the chip's unique id, 24 hex digits as the device information shows\n"
           "                 it (word 2 first); kept in the data folder (a new one draws its own)\n"
           "  --ctl          send one command to the simulator running on DIR and print the "
           "answer\n";
}

/* Twenty-four hex digits, word 2 first (the order of the device information's "uid"). */
static bool parse_uid(const char* text, uint32_t words[3]) {
    if (strlen(text) != 24)
        return false;
    for (int w = 0; w < 3; w++) {
        uint32_t value = 0;
        for (int i = 0; i < 8; i++) {
            // strtoul needs a terminated string, so each digit gets its own; converting from the
            // group's start would run on into the next group.
            const char digit[2] = {text[w * 8 + i], '\0'};
            if (!isxdigit((unsigned char)digit[0]))
                return false;
            value = value << 4 | (uint32_t)strtoul(digit, nullptr, 16);
        }
        // The first group fills the last word: 000000010000000200000003 gives words[2] = 1,
        // words[1] = 2 and words[0] = 3.
        words[2 - w] = value;
    }
    return true;
}

bool sim_options_parse(int argc, char** argv, SimOptions* o, std::string* error) {
    bool speed_given = false, manual_given = false;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        // From --ctl on, each argument belongs to the command, even one that looks like an option;
        // --data alone keeps its meaning. So --ctl time advance 5 --data /d gives the line "time
        // advance 5", three words and the folder /d.
        if (o->ctl && arg != "--data") {
            if (!o->ctl_line.empty())
                o->ctl_line += ' ';
            o->ctl_line += arg;
            o->ctl_words.push_back(arg);
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            o->help = true;
        } else if (arg == "--data") {
            // The increment steps to the option's value, and the bound is tested before argv[i] is
            // read. The other options that take a value keep the same order.
            if (++i >= argc || argv[i][0] == '\0')
                return *error = "--data needs a folder", false;
            o->data_dir = argv[i];
        } else if (arg == "--speed") {
            if (++i >= argc)
                return *error = "--speed needs a number", false;
            char* end = nullptr;
            double speed = strtod(argv[i], &end);
            // Written as !(speed > 0) so that "nan" fails as well. "2x" stops at the x and is
            // refused, "inf" exceeds the upper bound, and 0.5 is accepted.
            if (!end || *end || !(speed > 0) || speed > 10000) {
                return *error = std::string("bad --speed value: ") + argv[i], false;
            }
            o->speed = speed;
            speed_given = true;
        } else if (arg == "--assets") {
            if (++i >= argc)
                return *error = "--assets needs a folder", false;
            o->assets_dir = argv[i];
        } else if (arg == "--forward") {
            SimUsbForward forward;
            if (++i >= argc || !sim_usb_forward_parse(argv[i], &forward))
                return *error = "--forward needs HOSTPORT:DEVPORT", false;
            o->usb_host.forwards.push_back(forward);
        } else if (arg == "--no-default-forwards") {
            o->usb_host.default_forwards = false;
        } else if (arg == "--usb-tap") {
            if (++i >= argc || argv[i][0] == '\0')
                return *error = "--usb-tap needs an interface name", false;
            o->usb_host.tap_name = argv[i];
        } else if (arg == "--wifi-tap") {
            if (++i >= argc || argv[i][0] == '\0')
                return *error = "--wifi-tap needs an interface name", false;
            o->wifi_lan.tap_name = argv[i];
        } else if (arg == "--wifi-forward") {
            SimWifiForward forward;
            if (++i >= argc || !sim_wifi_forward_parse(argv[i], &forward))
                return *error = "--wifi-forward needs [ADDR:]PORT=DEVPORT", false;
            o->wifi_lan.forwards.push_back(forward);
        } else if (arg == "--window") {
            o->window = true;
        } else if (arg == "--window-scale") {
            char* end = nullptr;
            // A missing value yields 0 and leaves end null; the i >= argc test then comes first,
            // so argv[i] is not examined. "8x" leaves end on the x and fails.
            const long scale = ++i < argc ? strtol(argv[i], &end, 10) : 0;
            if (i >= argc || !end || *end || argv[i][0] == '\0' || scale < 1 || scale > 16)
                return *error = "--window-scale needs a factor from 1 to 16", false;
            o->window_scale = (uint32_t)scale;
        } else if (arg == "--reset-assets") {
            o->reset_assets = true;
        } else if (arg == "--manual-time") {
            manual_given = true;
        } else if (arg == "--log-pty") {
            o->log_pty = true;
        } else if (arg == "--usart2-pty") {
            o->usart2_pty = true;
        } else if (arg == "--log-file") {
            if (++i >= argc || argv[i][0] == '\0')
                return *error = "--log-file needs a file name", false;
            o->log_file = argv[i];
        } else if (arg == "--uid") {
            if (++i >= argc || !parse_uid(argv[i], o->uid))
                return *error = "--uid needs 24 hex digits", false;
            o->uid_given = true;
        } else if (arg == "--ctl") {
            o->ctl = true;
        } else {
            return *error = "unknown option: " + arg, false;
        }
    }
    // Checked after the loop, so the order of the two options does not matter.
    if (speed_given && manual_given)
        return *error = "--speed and --manual-time exclude each other", false;
    if (manual_given)
        o->time_mode = HostTimeModeManual;
    // Giving the option decides, not its number: --speed 1 also selects the scaled mode.
    if (speed_given)
        o->time_mode = HostTimeModeScaled;
    // --help excuses the missing command, but only when it stands before --ctl; after it, it would
    // be a command word.
    if (o->ctl && o->ctl_line.empty() && !o->help)
        return *error = "--ctl needs a command", false;
    if (o->data_dir.empty())
        o->data_dir = sim_default_data_dir();
#ifdef ZOLT_SIM_ASSETS_DIR
    // Also replaces an empty --assets value; without the macro the folder stays empty.
    if (o->assets_dir.empty())
        o->assets_dir = ZOLT_SIM_ASSETS_DIR;
#endif
    return true;
}
