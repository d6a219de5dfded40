/*
 * Turns the words of a "usb" command into calls on the simulated power source and answers with a
 * line of text. Each branch checks the word count along with the word, so a surplus argument falls
 * through to the usage text at the end. Commands that act on the cable reply with the status read
 * back after the action, while settings that wait for a later plug only confirm what was set. No
 * state is kept here; it all lives in the source.
 */
#include "usb_source_control.h"

#include "sim_usb_source.h"

#include <string>

namespace {

const char* const USAGE = "usage: usb [off|on [5v|5v9v|pps|typec1.5|typec3]|hardreset"
                          "|answer accept|reject|wait|revision 2|3|cc 1|2|both]";

std::string describe() {
    SimUsbSourceStatus st;
    sim_usb_source_get_status(&st);
    if (!st.plugged)
        return "off";
    std::string text = std::string("on ") + sim_usb_source_profile_name(st.profile);
    // Depends on the enum order: the three PD profiles come first and the Type-C ones after them.
    // A new PD profile has to go before the Type-C entries to be described as one.
    const bool pd = st.profile <= SimUsbSourceProfilePps;
    if (pd)
        text += ", PD " + std::to_string(st.revision_major) + ".0";
    text += ", Rp " + std::to_string(st.rp_level);
    text += ", VBUS " + std::to_string(st.vbus_mv) + " mV";
    text += ", limit " + std::to_string(st.current_limit_ma) + " mA";
    if (pd) {
        if (st.pd_contract)
            text += ", contract object " + std::to_string(st.contract_position);
        else
            text += ", no contract";
    }
    return text;
}

} // namespace

ControlReply usb_source_control(const std::vector<std::string>& args) {
    if (args.empty())
        return {true, describe()};
    const std::string& word = args[0];
    if (word == "off" && args.size() == 1) {
        sim_usb_source_unplug();
        return {true, describe()};
    }
    if (word == "on" && args.size() <= 2) {
        SimUsbSourceProfile profile = SimUsbSourceProfile5v9v;
        // The name is resolved before anything is plugged, so an unknown profile leaves the cable
        // as it was.
        if (args.size() == 2 && !sim_usb_source_profile_from_name(args[1].c_str(), &profile))
            return {false, "unknown profile: " + args[1] + " (5v, 5v9v, pps, typec1.5, typec3)"};
        sim_usb_source_plug(profile);
        return {true, describe()};
    }
    if (word == "hardreset" && args.size() == 1) {
        sim_usb_source_hard_reset();
        return {true, describe()};
    }
    if (word == "answer" && args.size() == 2) {
        static const struct {
            const char* name;
            SimUsbSourceAnswer answer;
        } answers[] = {
            {"accept", SimUsbSourceAnswerAccept},
            {"reject", SimUsbSourceAnswerReject},
            {"wait", SimUsbSourceAnswerWait},
        };
        for (const auto& a : answers) {
            if (args[1] == a.name) {
                sim_usb_source_set_answer(a.answer);
                return {true, std::string("answer ") + a.name};
            }
        }
        return {false, USAGE};
    }
    if (word == "revision" && args.size() == 2 && (args[1] == "2" || args[1] == "3")) {
        // The condition above admits only "2" or "3", so subtracting '0' from the single digit
        // gives 2 or 3.
        sim_usb_source_set_revision((uint8_t)(args[1][0] - '0'));
        return {true, "revision " + args[1] + " from the next plug or hard reset"};
    }
    if (word == "cc" && args.size() == 2 &&
        (args[1] == "1" || args[1] == "2" || args[1] == "both")) {
        if (args[1] == "both")
            sim_usb_source_set_orientation(1, true);
        else
            sim_usb_source_set_orientation((uint8_t)(args[1][0] - '0'), false);
        return {true, "cc " + args[1] + " from the next plug"};
    }
    return {false, USAGE};
}
