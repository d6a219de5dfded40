/*
 * Turns the words of a control command into calls on the simulated LAN and replies with a result
 * flag and text; malformed words get the usage line and change nothing.
 */
#include "wifi_lan_control.h"

#include "wifi_lan.h"

#include <arpa/inet.h>

namespace {

const char* const LAN_USAGE = "usage: wifi lan [host <name> <a.b.c.d>|time <epoch-ms>|time host]";

} // namespace

ControlReply wifi_lan_control(const std::vector<std::string>& a) {
    if (a.size() == 1)
        return {true, sim_wifi_lan_describe()};
    if (a.size() == 4 && a[1] == "host") {
        in_addr addr;
        if (a[2].empty() || a[2].size() > 253 || inet_pton(AF_INET, a[3].c_str(), &addr) != 1)
            return {false, LAN_USAGE};
        // inet_pton stores network byte order, so the bytes run a, b, c, d on any host.
        sim_wifi_lan_add_host(a[2], reinterpret_cast<const uint8_t*>(&addr.s_addr));
        return {true, a[2] + " is " + a[3]};
    }
    if (a.size() == 3 && a[1] == "time") {
        if (a[2] == "host") {
            sim_wifi_lan_use_host_time();
            return {true, "time of the host"};
        }
        // At most 15 digits, so up to 999999999999999: std::stoull below can neither throw nor
        // overflow 64 bits.
        if (a[2].empty() || a[2].size() > 15 || a[2].find_first_not_of("0123456789") != std::string::npos)
            return {false, LAN_USAGE};
        sim_wifi_lan_set_time(std::stoull(a[2]));
        return {true, "time " + a[2] + " ms"};
    }
    return {false, LAN_USAGE};
}
