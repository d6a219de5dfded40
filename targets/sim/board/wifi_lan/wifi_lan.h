#pragma once

/* The LAN behind the co-processor's access point, the far end of the Wi-Fi link. Two backends:
 * - slirp (default): slirp's DHCP on 10.0.2.0/24 with the gateway 10.0.2.2 standing for the
 *   host's loopback; the bridge itself answers DNS on 10.0.2.3 from a name table and SNTP on
 *   10.0.2.2:123, and drops (and counts) everything the device sends elsewhere, so nothing
 *   reaches an outside host. Host ports can be forwarded to device ports over the link.
 * - TAP: the frames go to a TAP interface of the simulator's namespace, where tests run their
 *   own DHCP, DNS and time servers. */

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

struct SimWifiForward {
    std::string host_addr = "127.0.0.1";
    uint16_t host_port = 0;
    uint16_t device_port = 0;
};

struct SimWifiLanOptions {
    std::string tap_name; /* empty: slirp */
    std::vector<SimWifiForward> forwards;
};

/* Parses "[ADDR:]PORT=DEVPORT". */
bool sim_wifi_forward_parse(const std::string& text, SimWifiForward* out);

/* Attaches the LAN to the co-processor's radio and starts its backend. */
bool sim_wifi_lan_start(const SimWifiLanOptions& options, std::string* error);

/* ---- Pieces of the slirp backend's own answerers, for tests ---- */

/* Answers a DNS query (a UDP payload) from the name table: every name under ".test" gives the
 * gateway, added names their address, anything else NXDOMAIN. Empty when the query is not one
 * to answer. */
std::vector<uint8_t> sim_wifi_lan_dns_answer(const uint8_t* query, size_t size);
/* Answers an SNTP request (a UDP payload) with the LAN's time; empty when it is not one. */
std::vector<uint8_t> sim_wifi_lan_sntp_answer(const uint8_t* request, size_t size);
/* Adds a name to the DNS table (address in network order). */
void sim_wifi_lan_add_host(const std::string& name, const uint8_t addr[4]);
/* The LAN's time: fixed from now on at `epoch_ms`, moving on with the kernel tick; or the host's
 * UTC again. */
void sim_wifi_lan_set_time(uint64_t epoch_ms);
void sim_wifi_lan_use_host_time(void);

/* "slirp ..." or "tap NAME ..." with the bridge's counters. */
std::string sim_wifi_lan_describe(void);
