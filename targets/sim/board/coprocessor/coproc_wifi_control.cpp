/*
 * Turns the words after "wifi" into calls on the simulated radio and answers each with a success
 * flag and a text. The entry point at the end chooses by the first word: none gives the status
 * line, "ap" goes on to the access point commands, the rest set faults or the reported address.
 * Words are parsed and checked before the radio is called, so a usage reply means nothing was
 * changed. No state is kept here between commands.
 */
#include "coproc_wifi_control.h"

#include "coproc_wifi.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstdio>

namespace {

const char* const WIFI_USAGE =
    "usage: wifi [ap add <ssid> <security> [<passphrase>] [rssi <n>]|ap remove <ssid>|ap list|"
    "ap fail <ssid> <status> [<count>]|ap fail <ssid> off|ap signal <ssid> <rssi>|silent [on|off]|"
    "report-ip <a.b.c.d>|inject rogue|short|mismatch|lan ...]";

// The index is the status number given to "ap fail", so the order matters: "error" is 1,
// "access_point_not_found" is 6.
const char* const kStatusNames[] = {
    "ok", "error", "not_initialized", "already_initialized", "failed_to_initialize",
    "already_connected", "access_point_not_found", "not_valid_for_this_command",
};

const char* state_name(CoprocWifiState s) {
    return s == CoprocWifiUp ? "up" : (s == CoprocWifiDown ? "down" : "deinit");
}

// The limit of five digits keeps std::stoul from throwing or overflowing before the value is held
// against `max`. Signs and spaces are refused, and `out` is written only on success.
bool parse_number(const std::string& text, unsigned max, unsigned* out) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long v = std::stoul(text);
    if (v > max)
        return false;
    *out = (unsigned)v;
    return true;
}

// Names are tried first, in any letter case, then a plain number up to 255: "Error" and "1" both
// give 1. The answer is -1 when neither fits.
int status_from_name(const std::string& text) {
    for (size_t i = 0; i < sizeof(kStatusNames) / sizeof(kStatusNames[0]); i++)
        if (strcasecmp(text.c_str(), kStatusNames[i]) == 0)
            return (int)i;
    unsigned n;
    return parse_number(text, 255, &n) ? (int)n : -1;
}

/* Never the passphrase itself: only whether there is one. */
std::string ap_text(const CoprocWifiAccessPoint& ap) {
    // The signal is kept as a positive number and the minus is added here: 60 reads "rssi -60".
    std::string text = ap.ssid + " " + coproc_wifi_security_name(ap.security) + " rssi -" +
                       std::to_string(ap.rssi) + (ap.passphrase.empty() ? " open-key" : " passphrase-set");
    // A negative status means joins are not made to fail; a count of 0 reads as "always".
    if (ap.fail_status >= 0)
        text += " fail " + std::to_string(ap.fail_status) +
                (ap.fail_count > 0 ? " x" + std::to_string(ap.fail_count) : " always");
    return text;
}

ControlReply status_reply() {
    const CoprocWifiStatus s = coproc_wifi_status();
    char text[256];
    // snprintf cuts a long line at 255 characters instead of writing past the buffer.
    snprintf(text, sizeof(text), "%s ssid %s requests %u answers %u to-lan %u from-lan %u dropped %u oversize %u%s",
             state_name(s.state), s.ssid.empty() ? "-" : s.ssid.c_str(), s.requests, s.answers, s.to_lan,
             s.from_lan, s.dropped_not_joined, s.dropped_oversize, s.silent ? " silent" : "");
    return {true, text};
}

ControlReply ap_control(const std::vector<std::string>& a) {
    if (a.size() == 2 && a[1] == "list") {
        std::string text;
        for (const CoprocWifiAccessPoint& ap : coproc_wifi_ap_list()) {
            if (!text.empty())
                text += "; ";
            text += ap_text(ap);
        }
        return {true, text.empty() ? "none" : text};
    }
    if (a.size() >= 4 && a[1] == "add") {
        CoprocWifiAccessPoint ap;
        ap.ssid = a[2];
        const int security = coproc_wifi_security_from_name(a[3]);
        if (security < 0)
            return {false, "unknown security " + a[3]};
        ap.security = (uint8_t)security;
        // `i` walks the optional words. A first word of "rssi" starts the option, so it is never
        // taken as a passphrase.
        size_t i = 4;
        if (i < a.size() && a[i] != "rssi")
            ap.passphrase = a[i++];
        if (i < a.size() && a[i] == "rssi") {
            unsigned rssi;
            // The number has to be the last word: after a passphrase, "rssi 40" sits at 5 and 6 of
            // 7 words, and 5 + 2 is 7.
            if (i + 2 != a.size() || !parse_number(a[i + 1], 255, &rssi))
                return {false, WIFI_USAGE};
            ap.rssi = (uint8_t)rssi;
            i += 2;
        }
        if (i != a.size())
            return {false, WIFI_USAGE};
        if (ap.security != 0 && ap.passphrase.empty())
            return {false, "a secured access point needs a passphrase"};
        if (!coproc_wifi_ap_add(ap))
            return {false, "ssid of 1 to 33 bytes and passphrase of at most 64"};
        return {true, "added " + ap_text(ap)};
    }
    if (a.size() == 3 && a[1] == "remove")
        return coproc_wifi_ap_remove(a[2]) ? ControlReply{true, "removed " + a[2]}
                                           : ControlReply{false, "no access point " + a[2]};
    if ((a.size() == 4 || a.size() == 5) && a[1] == "fail") {
        int status = -1;
        unsigned count = 0;
        // "off" keeps the status at -1, which lifts the failure, and takes no count.
        if (a[3] != "off") {
            status = status_from_name(a[3]);
            // A written count of 0 is refused because 0 is what gets passed on when no count is
            // given.
            if (status < 0 || (a.size() == 5 && (!parse_number(a[4], 1000, &count) || count == 0)))
                return {false, WIFI_USAGE};
        } else if (a.size() == 5) {
            return {false, WIFI_USAGE};
        }
        if (!coproc_wifi_ap_fail(a[2], status, (int)count))
            return {false, "no access point " + a[2]};
        return {true, status < 0 ? "joins of " + a[2] + " succeed" : "joins of " + a[2] + " fail"};
    }
    if (a.size() == 4 && a[1] == "signal") {
        unsigned rssi;
        if (!parse_number(a[3], 255, &rssi))
            return {false, WIFI_USAGE};
        if (!coproc_wifi_ap_signal(a[2], (uint8_t)rssi))
            return {false, "no access point " + a[2]};
        return {true, a[2] + " rssi -" + std::to_string(rssi)};
    }
    return {false, WIFI_USAGE};
}

} // namespace

ControlReply coproc_wifi_control(const std::vector<std::string>& a) {
    if (a.empty())
        return status_reply();
    if (a[0] == "ap")
        return ap_control(a);
    // "silent" alone means the same as "silent on".
    if (a[0] == "silent" && (a.size() == 1 || (a.size() == 2 && (a[1] == "on" || a[1] == "off")))) {
        const bool silent = a.size() == 1 || a[1] == "on";
        coproc_wifi_set_silent(silent);
        return {true, silent ? "silent" : "answering"};
    }
    if (a[0] == "report-ip" && a.size() == 2) {
        in_addr addr;
        if (inet_pton(AF_INET, a[1].c_str(), &addr) != 1)
            return {false, WIFI_USAGE};
        coproc_wifi_report_ip(reinterpret_cast<const uint8_t*>(&addr.s_addr));
        return {true, "reports " + a[1]};
    }
    if (a[0] == "inject" && a.size() == 2) {
        if (a[1] == "rogue")
            coproc_wifi_inject_rogue();
        else if (a[1] == "short")
            coproc_wifi_inject_short();
        else if (a[1] == "mismatch")
            coproc_wifi_inject_mismatch();
        else
            return {false, WIFI_USAGE};
        return {true, "injected " + a[1]};
    }
    return {false, WIFI_USAGE};
}
