/*
 * Runs a small command shell over one intercom channel of the simulated co-processor. on_message
 * opens and closes sessions, echoes typed characters and collects them into a line; a carriage
 * return passes the line to run_line_locked, which offers it to the hook first and then looks in
 * the command table. Output goes through send_locked, which cuts it into messages. One mutex
 * guards the whole state and stays held while hooks and commands run, so these must not call the
 * public functions here, which lock it again.
 */
#include "coproc_shell.h"
#include "coproc_bootloader.h"

#include "coproc_radio_per.h"
#include "coproc_sim.h"
#include "coproc_wifi.h"

#include <stdio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

constexpr uint8_t kChannelCli = 4;
// The first byte of a message holds the type in its top two bits and the payload length in the low
// six, so 63 is the most it can express.
constexpr size_t kPayloadMax = 63;
constexpr uint8_t kSpawn = 0x00;
constexpr uint8_t kDisconnect = 0x40;
constexpr uint8_t kData = 0x80;
constexpr const char* kPrompt = "\r\n917>: ";
/* Frames the flood keeps queued at most, so it follows the link's pace. */
constexpr size_t kFloodQueued = 4;

struct Shell {
    std::mutex mutex;
    std::condition_variable wake;
    bool started = false;
    bool open = false;
    // Cleared by a Spawn, so under the no-prompt fault each session still gets its first prompt.
    bool prompted_once = false;
    bool flooding = false;
    uint32_t sessions = 0;
    uint32_t bytes_in = 0;
    uint32_t bytes_out = 0;
    std::string line;
    std::string last_line;
    CoprocShellFault fault = CoprocShellFaultNone;
    std::vector<CoprocShellCommand> commands;
    // Must be joined through stop_flood before a new thread is assigned, since assigning to a
    // joinable std::thread ends the process.
    std::thread flood;
    CoprocShellHook hook = {nullptr, nullptr};
    bool at_line_start = true; /* the last byte sent ended a line */
};

Shell shell;

// Cuts the text into messages of at most 63 bytes: 100 bytes leave as 63 and 37, with first bytes
// 0xBF and 0xA5. bytes_out counts the payload without those first bytes.
void send_locked(const std::string& text) {
    size_t at = 0;
    while (at < text.size()) {
        size_t n = text.size() - at < kPayloadMax ? text.size() - at : kPayloadMax;
        uint8_t message[1 + kPayloadMax];
        message[0] = (uint8_t)(kData | n);
        for (size_t i = 0; i < n; i++)
            message[1 + i] = (uint8_t)text[at + i];
        coproc_sim_channel_send(kChannelCli, message, 1 + n);
        shell.bytes_out += (uint32_t)n;
        at += n;
    }
    // Empty text sends nothing, so the flag keeps its value; back() on an empty string would be
    // undefined.
    if (!text.empty())
        shell.at_line_start = text.back() == '\n';
}

void prompt_locked() {
    if (shell.fault == CoprocShellFaultNoPrompt && shell.prompted_once)
        return;
    shell.prompted_once = true;
    send_locked(kPrompt);
}

void cmd_help(const std::string&, std::vector<std::string>& out) {
    /* Called with the mutex held: the table is read in place. */
    for (const CoprocShellCommand& row : shell.commands)
        out.push_back(std::string(row.name) + " - " + row.help);
}

void cmd_device_info(const std::string&, std::vector<std::string>& out) {
    uint8_t mac[6];
    coproc_wifi_mac(mac);
    char text[64];
    snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
             mac[4], mac[5]);
    char row[96];
    snprintf(row, sizeof(row), "%-24s: %s", "firmware_version", "1.4.7");
    out.push_back(row);
    snprintf(row, sizeof(row), "%-24s: %s", "wireless_stack_version", "2.11.3");
    out.push_back(row);
    snprintf(row, sizeof(row), "%-24s: %s", "wifi_mac", text);
    out.push_back(row);
    coproc_bootloader_device_info(out);
}

// Thread body that sends numbered rows until the flood is stopped, the session closes or the fault
// changes. It holds the mutex except while it waits.
void flood_body() {
    std::unique_lock<std::mutex> lock(shell.mutex);
    uint32_t n = 0;
    while (shell.flooding && shell.open && shell.fault == CoprocShellFaultFlood) {
        // A full queue is the point where the mutex is let go, which gives input and stop_flood
        // their turn.
        if (coproc_sim_outbox_frames() >= kFloodQueued) {
            shell.wake.wait_for(lock, std::chrono::milliseconds(2));
            continue;
        }
        char row[64];
        snprintf(row, sizeof(row), "flood line %08u ......................................\r\n", n++);
        send_locked(row);
    }
    shell.flooding = false;
}

// Releases the caller's lock for the join, because the flood thread needs the mutex to wake and
// leave its loop. Shell state may change in that gap. The thread is moved to a local first, so
// another caller arriving then finds nothing left to join.
void stop_flood(std::unique_lock<std::mutex>& lock) {
    shell.flooding = false;
    shell.wake.notify_all();
    if (shell.flood.joinable()) {
        std::thread flood = std::move(shell.flood);
        lock.unlock();
        flood.join();
        lock.lock();
    }
}

void run_line_locked(std::unique_lock<std::mutex>& lock) {
    // Copied and cleared first, so the next typed character starts a new line whichever way this
    // one ends.
    std::string line = shell.line;
    shell.line.clear();
    shell.last_line = line;
    size_t space = line.find(' ');
    std::string name = line.substr(0, space);
    std::string args = space == std::string::npos ? "" : line.substr(space + 1);
    send_locked("\r\n");
    std::vector<std::string> hooked;
    // The hook comes before the empty-line and "exit" checks, so inside a test application "exit"
    // leaves the application and the session stays open.
    if (shell.hook.line && shell.hook.line(line, hooked)) {
        for (const std::string& text : hooked)
            send_locked(text + "\r\n");
        prompt_locked();
        return;
    }
    if (name.empty()) {
        prompt_locked();
        return;
    }
    // Handled before the table lookup because the "exit" row has no function to call; it exists
    // for "help".
    if (name == "exit") {
        uint8_t message = kDisconnect;
        coproc_sim_channel_send(kChannelCli, &message, 1);
        shell.open = false;
        if (shell.hook.session)
            shell.hook.session(false);
        return;
    }
    // An earlier flood is joined before the new thread is assigned. No prompt follows, as the
    // command is meant not to end.
    if (name == "device_info" && shell.fault == CoprocShellFaultFlood) {
        stop_flood(lock);
        shell.flooding = true;
        shell.flood = std::thread(flood_body);
        return;
    }
    std::vector<std::string> out;
    const CoprocShellCommand* found = nullptr;
    for (const CoprocShellCommand& row : shell.commands) {
        if (name == row.name)
            found = &row;
    }
    if (found)
        found->run(args, out);
    else
        out.push_back("Unknown command: " + name);
    for (const std::string& text : out)
        send_locked(text + "\r\n");
    prompt_locked();
}

void on_message(void*, const uint8_t* data, size_t size) {
    std::unique_lock<std::mutex> lock(shell.mutex);
    if (size == 0)
        return;
    const uint8_t type = data[0] >> 6;
    const size_t length = data[0] & 0x3F;
    // The length in the first byte must match the message exactly: 0x83 means type 2 with 3
    // payload bytes, so size must be 4. Anything else is dropped.
    if (size != 1 + length)
        return;
    if (data[0] == kSpawn) {
        // Comes before the new session is set up, so no row of an old flood lands behind the new
        // prompt.
        stop_flood(lock);
        shell.open = true;
        shell.sessions++;
        shell.line.clear();
        shell.prompted_once = false;
        if (shell.hook.session)
            shell.hook.session(true);
        if (shell.fault != CoprocShellFaultMute)
            prompt_locked();
        return;
    }
    if (data[0] == kDisconnect) {
        /* Ends silently. */
        shell.open = false;
        if (shell.hook.session)
            shell.hook.session(false);
        stop_flood(lock);
        return;
    }
    if (type != 2 || !shell.open)
        return;
    // Counted before the mute check, so a muted shell still shows that bytes arrived, though it
    // neither echoes nor collects them.
    shell.bytes_in += (uint32_t)length;
    if (shell.fault == CoprocShellFaultMute)
        return;
    // The test of open drops whatever follows an "exit" line in the same message.
    for (size_t i = 0; i < length && shell.open; i++) {
        const char c = (char)data[1 + i];
        if (c == '\r') {
            run_line_locked(lock);
        } else if (c >= 0x20 && c <= 0x7e) {
            shell.line += c;
            send_locked(std::string(1, c));
        }
        /* LF and other control bytes are ignored. */
    }
}

const char* fault_name(CoprocShellFault fault) {
    switch (fault) {
    case CoprocShellFaultNone:
        return "none";
    case CoprocShellFaultMute:
        return "mute";
    case CoprocShellFaultNoPrompt:
        return "no-prompt";
    case CoprocShellFaultFlood:
        return "flood";
    }
    return "?";
}

} // namespace

// Names are compared by content and kept unique by replacing in place. The row holds plain
// pointers, so the name and help strings must live as long as the table.
void coproc_shell_add_command(const CoprocShellCommand& command) {
    std::lock_guard<std::mutex> guard(shell.mutex);
    for (CoprocShellCommand& row : shell.commands) {
        if (std::string(row.name) == command.name) {
            row = command;
            return;
        }
    }
    shell.commands.push_back(command);
}

void coproc_shell_set_hook(const CoprocShellHook& hook) {
    std::lock_guard<std::mutex> guard(shell.mutex);
    shell.hook = hook;
}

// Takes the mutex itself, so it is for other threads such as the radio reporter and not for a hook
// or command.
void coproc_shell_print(const std::string& text) {
    std::lock_guard<std::mutex> guard(shell.mutex);
    if (!shell.open || shell.fault == CoprocShellFaultMute)
        return;
    /* Output that comes by itself starts on a line of its own, not behind the prompt. */
    if (!shell.at_line_start)
        send_locked("\r\n");
    send_locked(text);
}

void coproc_shell_start(void) {
    {
        std::lock_guard<std::mutex> guard(shell.mutex);
        if (shell.started)
            return;
        shell.started = true;
    }
    // The lock is released by now, as each call below takes it again. The built-in rows go in
    // before the channel handler, so the first session already finds them.
    coproc_shell_add_command({"help", "list the commands", cmd_help});
    coproc_shell_add_command({"device_info", "versions of both images and the MAC", cmd_device_info});
    coproc_shell_add_command({"exit", "end the session", nullptr});
    coproc_sim_set_channel_handler(kChannelCli, on_message, nullptr);
    coproc_radio_per_start();
}

CoprocShellStatus coproc_shell_status(void) {
    std::lock_guard<std::mutex> guard(shell.mutex);
    return {shell.open, shell.sessions, shell.bytes_in, shell.bytes_out, shell.last_line, shell.fault};
}

void coproc_shell_set_fault(CoprocShellFault fault) {
    std::unique_lock<std::mutex> lock(shell.mutex);
    // Set before the flood is stopped, so its loop condition is already false when the thread
    // wakes.
    shell.fault = fault;
    if (fault != CoprocShellFaultFlood)
        stop_flood(lock);
}

// Holds no lock of its own, because the set and status functions it calls take the mutex.
ControlReply coproc_shell_control(const std::vector<std::string>& args) {
    ControlReply reply;
    const char* usage = "usage: coproc shell [fault none|mute|no-prompt|flood]";
    if (args.empty() || args[0] != "shell") {
        reply.ok = false;
        reply.text = usage;
        return reply;
    }
    if (args.size() == 3 && args[1] == "fault") {
        static const CoprocShellFault faults[] = {CoprocShellFaultNone, CoprocShellFaultMute,
                                                  CoprocShellFaultNoPrompt, CoprocShellFaultFlood};
        for (CoprocShellFault fault : faults) {
            if (args[2] == fault_name(fault)) {
                coproc_shell_set_fault(fault);
                reply.text = std::string("fault ") + fault_name(fault);
                return reply;
            }
        }
    }
    // An unknown fault name also ends here: it matched nothing above and still has three
    // arguments.
    if (args.size() != 1) {
        reply.ok = false;
        reply.text = usage;
        return reply;
    }
    CoprocShellStatus s = coproc_shell_status();
    char text[128];
    snprintf(text, sizeof(text), "%s sessions %u in %u out %u fault %s last ",
             s.open ? "open" : "closed", s.sessions, s.bytes_in, s.bytes_out, fault_name(s.fault));
    // The last line is appended outside the fixed buffer, so its length cannot cut the reply
    // short; "-" stands for an empty one.
    reply.text = text + (s.last_line.empty() ? std::string("-") : s.last_line);
    return reply;
}
