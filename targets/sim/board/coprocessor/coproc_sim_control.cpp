/*
 * Turns the words of a control command into calls on the co-processor simulator, and the
 * simulator's state back into one line of reply text. The link command matches a word together
 * with its argument count before it acts, so a malformed command changes nothing and gets the
 * usage text. The lights command just reads: the last command, or a history built from a vector
 * the simulator fills. No state is kept here between calls.
 */
#include "coproc_sim_control.h"

#include "coproc_sim.h"

#include <stdio.h>

#include <string>

const char* coproc_lights_preset_name(uint8_t preset) {
    switch (preset) {
    case 0:
        return "off";
    case 1:
        return "static_color";
    case 2:
        return "fade";
    case 3:
        return "rainbow_gradient";
    default:
        return "unknown";
    }
}

namespace {

const char* const LINK_USAGE = "usage: link [corrupt|cts hold|cts release|silent [on|off]|sync]";

const char* state_name(CoprocSimLinkState state) {
    switch (state) {
    case CoprocSimLinkReset:
        return "reset";
    case CoprocSimLinkBooting:
        return "booting";
    case CoprocSimLinkSyncing:
        return "syncing";
    case CoprocSimLinkFrames:
        return "synchronised";
    case CoprocSimLinkBootloader:
        return "bootloader";
    }
    // The switch has no default label, so a compiler can warn about an enumerator without a case;
    // this return covers a value outside the enum.
    return "?";
}


std::string link_status() {
    // One snapshot feeds the whole line, so its figures belong to the same call.
    const CoprocSimStatus s = coproc_sim_status();
    char text[256];
    snprintf(
        text,
        sizeof(text),
        "%s syncs %u resets %u rx %u corrupted %u tx %u dropped %u requests %u%s%s",
        state_name(s.state),
        s.syncs,
        s.resets,
        s.frames_received,
        s.frames_corrupted,
        s.frames_sent,
        s.frames_dropped,
        s.sync_requests,
        s.silent ? " silent" : "",
        s.cts_held ? " cts-held" : ""
    );
    return text;
}

} // namespace

ControlReply coproc_link_control(const std::vector<std::string>& args) {
    if (args.empty())
        return {true, link_status()};
    const std::string& what = args[0];
    if (what == "corrupt" && args.size() == 1) {
        coproc_sim_corrupt_next_frame();
        return {true, "the next frame to the device carries a bad check"};
    }
    if (what == "cts" && args.size() == 2 && (args[1] == "hold" || args[1] == "release")) {
        const bool hold = args[1] == "hold";
        coproc_sim_hold_cts(hold);
        return {true, hold ? "cts held" : "cts released"};
    }
    // A bare "silent" means on; "silent off" is the way back.
    if (what == "silent" &&
        (args.size() == 1 || (args.size() == 2 && (args[1] == "on" || args[1] == "off")))) {
        const bool silent = args.size() == 1 || args[1] == "on";
        coproc_sim_set_silent(silent);
        return {true, silent ? "silent" : "talking"};
    }
    if (what == "sync" && args.size() == 1) {
        coproc_sim_request_sync();
        return {true, "sync requested"};
    }
    return {false, LINK_USAGE};
}

namespace {

const char* const LIGHTS_USAGE = "usage: lights [history [n]]";
/* What `lights history` shows without a count. */
constexpr size_t kLightsHistoryDefault = 16;
constexpr size_t kLightsHistoryMax = 256;

std::string lights_text(const CoprocSimLightsCommand& c) {
    char text[64];
    snprintf(text, sizeof(text), "%s r %u g %u b %u", coproc_lights_preset_name(c.preset), c.r, c.g, c.b);
    return text;
}

/* "tick <t> <command>" for each of the last n commands, oldest first, joined by "; ". */
ControlReply lights_history(size_t n) {
    // The vector gets room for n entries before the simulator writes through data(), then shrinks
    // to the count returned: 16 asked and 3 recorded leaves 3.
    std::vector<CoprocSimLightsCommand> commands(n);
    commands.resize(coproc_sim_lights_history(commands.data(), n));
    if (commands.empty())
        return {true, "none"};
    std::string text;
    for (const CoprocSimLightsCommand& c : commands) {
        if (!text.empty())
            text += "; ";
        text += "tick " + std::to_string(c.tick) + " " + lights_text(c);
    }
    return {true, text};
}

bool parse_count(const std::string& text, size_t* count) {
    // At most three digits keeps stoul from throwing on overflow, and the digit test refuses signs
    // and spaces. "007" gives 7; "999" passes here but fails the limit of 256 below.
    if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const size_t value = std::stoul(text);
    if (value == 0 || value > kLightsHistoryMax)
        return false;
    *count = value;
    return true;
}

} // namespace

ControlReply coproc_lights_control(const std::vector<std::string>& args) {
    if (!args.empty()) {
        size_t count = kLightsHistoryDefault;
        // parse_count runs just for a second word and writes count on success alone, so plain
        // "history" keeps the default of 16.
        if (args[0] != "history" || args.size() > 2 || (args.size() == 2 && !parse_count(args[1], &count)))
            return {false, LIGHTS_USAGE};
        return lights_history(count);
    }
    CoprocSimLightsCommand c;
    // c is read only after the call has reported that a command exists.
    if (!coproc_sim_lights_last(&c))
        return {true, "none"};
    return {true, lights_text(c) + " count " + std::to_string(coproc_sim_lights_count())};
}
