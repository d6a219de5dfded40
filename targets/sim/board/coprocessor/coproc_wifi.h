#pragma once

/* The co-processor's Wi-Fi radio: control requests on channel 1 (a 168-byte request, one
 * 1016-byte answer each) and Ethernet frames on channel 2, bridged to the access point's LAN
 * while joined. A co-processor reset returns it to its power-on state (Deinit, not joined); the
 * access points it can see and the faults set for tests stay. */

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

/* Wire constants of the radio's protocol. */
constexpr size_t kCoprocWifiRequestSize = 168;
constexpr size_t kCoprocWifiResponseSize = 1016;
constexpr size_t kCoprocWifiScanMax = 28;
constexpr size_t kCoprocWifiFrameMax = 1019;

enum CoprocWifiState : uint8_t { CoprocWifiDeinit = 0, CoprocWifiDown = 1, CoprocWifiUp = 2 };

struct CoprocWifiAccessPoint {
    std::string ssid;
    uint8_t security = 0; /* the radio's security mode number */
    std::string passphrase;
    uint8_t rssi = 50; /* dBm without its sign */
    int fail_status = -1; /* scripted join failure: the status to answer, -1 none */
    int fail_count = 0;   /* joins still to fail; 0 with a status: every join */
};

/* The LAN behind the access point: frames from the device while joined, and news of the join. */
struct CoprocWifiLan {
    void (*to_lan)(const uint8_t* frame, size_t size, void* ctx);
    void (*joined)(bool joined, void* ctx);
    void* ctx;
};

struct CoprocWifiStatus {
    CoprocWifiState state;
    std::string ssid; /* joined access point, empty when none */
    uint32_t requests, answers, to_lan, from_lan;
    uint32_t dropped_not_joined; /* frames either way while not joined */
    uint32_t dropped_oversize;   /* LAN frames over 1019 bytes */
    bool silent;
};

/* Installs the channel handlers (once; before or after the co-processor starts). */
void coproc_wifi_start(void);
void coproc_wifi_set_lan(const CoprocWifiLan* lan);
/* A frame from the LAN to the device (any thread). */
void coproc_wifi_from_lan(const uint8_t* frame, size_t size);
/* The radio's MAC (its own, also after a reset). */
void coproc_wifi_mac(uint8_t mac[6]);

/* ---- Access points and faults (tests and the control interface) ---- */
/* False when the SSID does not fit the radio's 34-byte field (33 characters at most). */
bool coproc_wifi_ap_add(const CoprocWifiAccessPoint& ap);
/* While joined to it: the link goes silent and GetInfo reports Down. */
bool coproc_wifi_ap_remove(const std::string& ssid);
std::vector<CoprocWifiAccessPoint> coproc_wifi_ap_list(void);
bool coproc_wifi_ap_fail(const std::string& ssid, int status, int count);
bool coproc_wifi_ap_signal(const std::string& ssid, uint8_t rssi);
/* Requests get no answer. */
void coproc_wifi_set_silent(bool silent);
/* The address the radio reports in GetInfo (its own view); 0 reports 0.0.0.0. Network order. */
void coproc_wifi_report_ip(const uint8_t ip[4]);
/* An unrequested GetInfo answer now. */
void coproc_wifi_inject_rogue(void);
/* A 100-byte channel-1 frame now. */
void coproc_wifi_inject_short(void);
/* The next answer carries another request type than the one asked. */
void coproc_wifi_inject_mismatch(void);
CoprocWifiStatus coproc_wifi_status(void);

/* Security mode names as the device's settings file spells them; -1 when unknown. */
int coproc_wifi_security_from_name(const std::string& name);
const char* coproc_wifi_security_name(uint8_t mode);
