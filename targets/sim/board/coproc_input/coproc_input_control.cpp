/*
 * Parses the three control rows, passes them to the owner's hand and reports how it went. Each
 * handler checks its arguments in full before it touches the hand, so a malformed row gets its
 * usage or range text even when nothing runs. An accepted row then waits until the hand has
 * carried out what is due, so these handlers belong on a host thread and not in a task.
 */
#include "coproc_input_control.h"

#include <cerrno>
#include <cstdlib>

#include "coproc_input.h"

namespace {

const char* const kKeyUsage =
    "usage: key <up|down|right|left|ok|back|start> <press|release|short|long>";
const char* const kEncoderUsage = "usage: encoder <+n|-n>";
const char* const kSwitchUsage = "usage: switch <zolt|status|off|apps|settings>";

ControlReply reply(bool ok, std::string text) {
    ControlReply r;
    r.ok = ok;
    r.text = std::move(text);
    return r;
}

/* Answers once the input has reached the co-processor model, so the next row sees it. */
ControlReply reply_when_done() {
    if (!coproc_input_wait_due(10000))
        return reply(false, "the co-processor did not take the input within 10 s");
    return reply(true, "");
}

} // namespace

ControlReply coproc_input_key_control(const std::vector<std::string>& args) {
    CoprocInputKey key;
    CoprocInputAction action;
    if (args.size() != 2 || !coproc_input_key_from_name(args[0].c_str(), &key) ||
        !coproc_input_action_from_name(args[1].c_str(), &action))
        return reply(false, kKeyUsage);
    if (!coproc_input_key(key, action))
        return reply(false, "the co-processor does not run");
    return reply_when_done();
}

ControlReply coproc_input_encoder_control(const std::vector<std::string>& args) {
    if (args.size() != 1)
        return reply(false, kEncoderUsage);
    const std::string& text = args[0];
    // The sign is required, though strtol would also take "3"; the digit check keeps "+" and "+x"
    // on the usage text.
    if (text.size() < 2 || (text[0] != '+' && text[0] != '-') || text[1] < '0' || text[1] > '9')
        return reply(false, kEncoderUsage);
    errno = 0;
    char* end = nullptr;
    const long steps = strtol(text.c_str(), &end, 10);
    // "+3x" stops at the x, and a number too large for a long sets errno, which is why errno is
    // cleared first.
    if (errno || *end || steps == 0 || steps > 1000 || steps < -1000)
        return reply(false, "steps must be 1 to 1000 either way");
    if (!coproc_input_encoder((int32_t)steps))
        return reply(false, "the co-processor does not run");
    return reply_when_done();
}

ControlReply coproc_input_switch_control(const std::vector<std::string>& args) {
    // Without an argument the row only reads the position, so there is nothing to wait for.
    if (args.empty())
        return reply(true, coproc_input_switch_name(coproc_input_switch_position()));
    CoprocInputSwitch position;
    if (args.size() != 1 || !coproc_input_switch_from_name(args[0].c_str(), &position))
        return reply(false, kSwitchUsage);
    if (!coproc_input_switch(position))
        return reply(false, "the co-processor does not run");
    return reply_when_done();
}
