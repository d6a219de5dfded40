/*
 * Simulates two radio test applications that take over the shell's lines, and prints computed
 * packet statistics while a test runs. The shell hands its lines to on_line, which enters an
 * application or passes the line to the one already entered; the reporter thread prints the
 * results as kernel time passes, and control rows set the rate, loss and RSSI they are computed
 * from. All of them share `radio` under its mutex. The shell calls the hooks with its own lock
 * held, so the lock order is shell first, then radio: release radio.mutex before calling into the
 * shell.
 */
#include "coproc_radio_per.h"

#include "coproc_shell.h"
#include "coproc_sim.h"

#include <freertos_host.h>

#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace {

enum class App { None, Ble, Wifi };
enum class Run { Stopped, Tx, Rx };

constexpr size_t kLinesKept = 16;
constexpr uint64_t kReportMs = 1000;

struct Radio {
    std::mutex mutex;
    /* A line entered a test application. Never destroyed: the reporter waits on it for good,
     * and destroying a condition with a waiter blocks the process's exit. */
    std::condition_variable& wake = *new std::condition_variable;
    bool started = false;
    App app = App::None;
    Run run = Run::Stopped;
    /* Parameters as received, in the order first seen. */
    std::vector<std::pair<std::string, std::string>> params;
    uint32_t reports = 0;   /* of the running test */
    uint64_t failed = 0;    /* failures reported so far in the running test */
    // Tick at which the next report is due; it has a meaning only while run is not Stopped.
    uint64_t next_report = 0;
    uint32_t loss = 0;      /* percent */
    int32_t rssi = -55;
    uint32_t rate = 1000;   /* packets per second */
    // Holds back just the "start_app" line on entering an application; reports still come.
    bool silent = false;
    uint32_t resets_seen = 0;
    std::deque<std::string> lines;
};

Radio radio;

const char* app_name(App app) {
    return app == App::Ble ? "ble" : app == App::Wifi ? "wifi" : "none";
}

const char* run_name(Run run) {
    return run == Run::Tx ? "tx" : run == Run::Rx ? "rx" : "stopped";
}

// Accepts the text only if strtol used all of it and the value lies in min..max: "12x" fails
// because end stops at the x. A number too large for long comes back clamped and fails the range
// check for the limits used here. On failure *out is left as it was.
bool parse_int(const std::string& text, long min, long max, long* out) {
    if (text.empty())
        return false;
    char* end = nullptr;
    const long v = strtol(text.c_str(), &end, 10);
    if (*end || v < min || v > max)
        return false;
    *out = v;
    return true;
}

// Overwrites a known name in place, so a repeated parameter keeps its position in the status line.
void set_param_locked(const std::string& name, const std::string& value) {
    for (auto& p : radio.params) {
        if (p.first == name) {
            p.second = value;
            return;
        }
    }
    radio.params.emplace_back(name, value);
}

// An unset parameter reads as an empty string, which matches none of the modes tested below.
std::string param_locked(const std::string& name) {
    for (auto& p : radio.params)
        if (p.first == name)
            return p.second;
    return "";
}

// Parameters and counters stay, so a status query after the end still shows the last test. They
// are cleared on the next entry and the next start.
void leave_locked() {
    radio.app = App::None;
    radio.run = Run::Stopped;
}

/* A reset of the chip ends whatever ran: looked at before every line, report and query. */
void note_resets_locked() {
    const uint32_t resets = coproc_sim_status().resets;
    if (resets != radio.resets_seen) {
        radio.resets_seen = resets;
        leave_locked();
    }
}

// Also restarts a test that is already running: the counters go to zero and the first report comes
// a full period later. Started at tick 5000, it is due at 6000.
void start_locked(Run run) {
    radio.run = run;
    radio.reports = 0;
    radio.failed = 0;
    radio.next_report = host_time_tick64() + kReportMs;
}

/* Packets per second of the running test: none in the carrier and continuous-wave modes. */
uint32_t packet_rate_locked() {
    if (radio.app == App::Ble && param_locked("mode") == "2")
        return 0;
    // rfind with position 0 is a prefix test, so any set_mode value that begins with "cw" counts.
    if (radio.app == App::Wifi && param_locked("set_mode").rfind("cw", 0) == 0)
        return 0;
    return radio.rate;
}

/* One second's report lines. */
std::string report_locked() {
    radio.reports++;
    const uint64_t rate = packet_rate_locked();
    char text[160];
    if (radio.run == Run::Tx) {
        snprintf(text, sizeof(text), "917>: tx_dones: %llu\r\n", (unsigned long long)rate);
    } else {
        /* A running remainder: after k reports exactly floor(k * rate * loss / 100) failed. */
        const uint64_t total = (uint64_t)radio.reports * rate * radio.loss / 100;
        // This report's share is the new total less what was already reported. With rate 50 and
        // loss 3 kept unchanged, the totals run 1, 3, 4, 6, so the reports show 1, 2, 1, 2
        // failures and the halves are not lost.
        const uint64_t fail = total - radio.failed;
        radio.failed = total;
        snprintf(text, sizeof(text),
                 "917>: crc_pass_cnt: %llu\r\n917>: crc_fail_cnt: %llu\r\n917>: rssi: %ld\r\n",
                 (unsigned long long)(rate - fail), (unsigned long long)fail, (long)radio.rssi);
    }
    return text;
}

// Returns true even for an unknown command or a bad value, so no line typed inside the application
// reaches the shell's own table. A refused value leaves the earlier setting in place.
bool ble_line_locked(const std::string& name, const std::string& args, std::vector<std::string>& out) {
    static const struct {
        const char* name;
        long min, max;
    } params[] = {
        {"channel", 0, 39},     {"phy_rate", 0, 3}, {"payload_len", 1, 255}, {"payload_type", 0, 7},
        {"mode", 0, 2},         {"hopping", 0, 2},  {"tx_power", 0, 127},
    };
    for (const auto& p : params) {
        if (name != p.name)
            continue;
        long v;
        if (!parse_int(args, p.min, p.max, &v)) {
            out.push_back("Error: bad value for " + name + ": " + args);
            return true;
        }
        // The text is stored as typed; the parsed number serves only for the range check.
        set_param_locked(name, args);
        return true;
    }
    if (name == "tx" || name == "rx")
        start_locked(name == "tx" ? Run::Tx : Run::Rx);
    else if (name == "stop")
        radio.run = Run::Stopped;
    else if (name == "exit")
        leave_locked();
    else
        out.push_back("Error: unknown command " + name);
    return true;
}

bool wifi_line_locked(const std::string& name, const std::string& args, std::vector<std::string>& out) {
    long v;
    if (name == "set_power" || name == "set_channel") {
        const bool channel = name == "set_channel";
        // One check serves both names: channels run from 1 to 14, power from 0 to 127.
        if (!parse_int(args, channel ? 1 : 0, channel ? 14 : 127, &v))
            out.push_back("Error: bad value for " + name + ": " + args);
        else
            set_param_locked(name, args);
    } else if (name == "set_rate" || name == "set_mode") {
        if (args.empty())
            out.push_back("Error: " + name + " needs a value");
        else
            set_param_locked(name, args);
    } else if (name == "tx_start") {
        start_locked(Run::Tx);
    } else if (name == "rx") {
        // Unlike the BLE "rx", this one needs a number from 1 to 1000000; without it the test does
        // not start and one already running goes on.
        if (!parse_int(args, 1, 1000000, &v)) {
            out.push_back("Error: bad value for rx: " + args);
        } else {
            set_param_locked("rx", args);
            start_locked(Run::Rx);
        }
    } else if (name == "tx_stop") {
        radio.run = Run::Stopped;
    } else if (name == "exit") {
        leave_locked();
    } else {
        out.push_back("Error: unknown command " + name);
    }
    return true;
}

// The shell's line hook, called with the shell's lock held. The reset check comes first, so a line
// that follows a chip reset is read at the top level and not by the application that was running
// before it.
bool on_line(const std::string& line, std::vector<std::string>& out) {
    std::lock_guard<std::mutex> guard(radio.mutex);
    note_resets_locked();
    radio.lines.push_back(line);
    while (radio.lines.size() > kLinesKept)
        radio.lines.pop_front();
    // Splits at the first space: "set_channel 6" gives "set_channel" and "6". Without a space,
    // substr up to npos takes the whole line as the name.
    const size_t space = line.find(' ');
    const std::string name = line.substr(0, space);
    const std::string args = space == std::string::npos ? "" : line.substr(space + 1);
    if (radio.app == App::Ble)
        return ble_line_locked(name, args, out);
    if (radio.app == App::Wifi)
        return wifi_line_locked(name, args, out);
    if (name == "ble_per_test" || name == "wifi_rf_test") {
        radio.app = name == "ble_per_test" ? App::Ble : App::Wifi;
        radio.run = Run::Stopped;
        radio.params.clear();
        // The reporter sleeps without a timeout while app is None, so without this call it would
        // miss the entry.
        radio.wake.notify_all();
        if (!radio.silent)
            out.push_back("917>: start_app: 1");
        return true;
    }
    // Hands the line back to the shell, which looks it up in its own table.
    return false;
}

void on_session(bool open) {
    std::lock_guard<std::mutex> guard(radio.mutex);
    (void)open;
    note_resets_locked();
    /* A new or ended session starts at the shell's top level. */
    leave_locked();
}

/* Reports once a second of the tick while a test runs. With no test application entered there is
 * nothing to report or end, so it sleeps until a line enters one (a reset meanwhile is looked at
 * before that line is handled). */
void reporter() {
    std::unique_lock<std::mutex> lock(radio.mutex);
    for (;;) {
        if (radio.app == App::None)
            radio.wake.wait(lock, [] { return radio.app != App::None; });
        else
            radio.wake.wait_for(lock, std::chrono::milliseconds(2));
        // The mutex was free during the wait, so the chip may have reset meanwhile; looking here
        // stops the test before a report that is due gets written.
        note_resets_locked();
        std::string text;
        const uint64_t now = host_time_tick64();
        // Catches up when the tick has jumped by more than one period. With next_report 6000 and
        // now 8100 it writes the reports for 6000, 7000 and 8000 and leaves 9000 as the next.
        // Adding the fixed period, not the current time, keeps the reports from drifting.
        while (radio.run != Run::Stopped && now >= radio.next_report) {
            text += report_locked();
            radio.next_report += kReportMs;
        }
        if (!text.empty()) {
            // Printing takes the shell's lock, while a hook may hold that lock and wait for this
            // one; keeping both here could deadlock.
            lock.unlock();
            coproc_shell_print(text);
            lock.lock();
        }
    }
}

} // namespace

void coproc_radio_per_start(void) {
    {
        // The lock covers just the flag and the reset count. It is released before the shell calls
        // below, which take the shell's lock.
        std::lock_guard<std::mutex> guard(radio.mutex);
        if (radio.started)
            return;
        radio.started = true;
        radio.resets_seen = coproc_sim_status().resets;
    }
    // These rows make "help" list the two names. Their run function is null because on_line, once
    // hooked in, claims the names before the table is searched.
    coproc_shell_add_command({"ble_per_test", "enter the BLE PER test application", nullptr});
    coproc_shell_add_command({"wifi_rf_test", "enter the Wi-Fi RF test application", nullptr});
    coproc_shell_set_hook({on_line, on_session});
    std::thread(reporter).detach();
}

ControlReply coproc_radio_per_control(const std::vector<std::string>& args) {
    ControlReply reply;
    const char* usage =
        "usage: radio per [loss <0-100>|rssi <dBm>|rate <packets/s>|silent on|off|lines]";
    if (args.empty() || args[0] != "per") {
        reply.ok = false;
        reply.text = usage;
        return reply;
    }
    std::lock_guard<std::mutex> guard(radio.mutex);
    note_resets_locked();
    long v;
    if (args.size() == 1) {
        std::string text = std::string("application ") + app_name(radio.app) + " running " +
                           run_name(radio.run);
        for (const auto& p : radio.params)
            text += " " + p.first + "=" + p.second;
        text += " reports " + std::to_string(radio.reports) + " loss " + std::to_string(radio.loss) +
                " rssi " + std::to_string(radio.rssi) + " rate " + std::to_string(radio.rate) +
                " silent " + (radio.silent ? "on" : "off");
        reply.text = text;
    } else if (args.size() == 3 && args[1] == "loss" && parse_int(args[2], 0, 100, &v)) {
        // Loss, RSSI and rate are read when a report is written, so a change shows in the next
        // report of a running test.
        radio.loss = (uint32_t)v;
        reply.text = "loss " + args[2];
    } else if (args.size() == 3 && args[1] == "rssi" && parse_int(args[2], -127, 0, &v)) {
        radio.rssi = (int32_t)v;
        reply.text = "rssi " + args[2];
    } else if (args.size() == 3 && args[1] == "rate" && parse_int(args[2], 0, 1000000, &v)) {
        radio.rate = (uint32_t)v;
        reply.text = "rate " + args[2];
    } else if (args.size() == 3 && args[1] == "silent" && (args[2] == "on" || args[2] == "off")) {
        radio.silent = args[2] == "on";
        reply.text = "silent " + args[2];
    } else if (args.size() == 2 && args[1] == "lines") {
        std::string text;
        // Oldest first, joined with " | "; with no lines yet the reply is empty.
        for (const std::string& line : radio.lines)
            text += (text.empty() ? "" : " | ") + line;
        reply.text = text;
    } else {
        reply.ok = false;
        reply.text = usage;
    }
    return reply;
}
