/* The Wi-Fi radio of the co-processor. Requests arrive on the simulator's thread; the control
 * interface and the LAN call in from theirs, so everything sits behind one mutex and frames are
 * handed on after it is released. */

#include "coproc_wifi.h"

#include "coproc_sim.h"
#include "sim_buses.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <strings.h>

namespace {

constexpr uint8_t kChannelWifi = 1;
constexpr uint8_t kChannelWifiData = 2;

enum : uint8_t { ReqInit = 0, ReqDeinit = 1, ReqScan = 2, ReqConnect = 3, ReqDisconnect = 4, ReqGetInfo = 5 };
enum : uint8_t {
    StatusOk = 0,
    StatusError = 1,
    StatusNotInitialized = 2,
    StatusAlreadyInitialized = 3,
    StatusAlreadyConnected = 5,
    StatusAccessPointNotFound = 6,
    StatusNotValidForThisCommand = 7,
};

/* Request offsets. */
constexpr size_t kReqSsid = 4, kReqPass = 38, kReqSecurity = 102, kReqIpConfig = 104;
// The fields fill the request exactly: 4 + 34 = 38, 38 + 64 = 102, and 104 + 64 = 168.
constexpr size_t kSsidField = 34, kPassField = 64, kIpConfigSize = 64;
/* Response offsets. */
constexpr size_t kRespBody = 4, kRespScanCount = 1012;
// 34 bytes of SSID, then security and signal. 28 entries take 1008 bytes after the 4-byte head and
// end at 1012, where the count sits.
constexpr size_t kScanEntrySize = 36;
/* WifiInfo inside the body: ssid 0, security 34, ip_config 36, state 100. */
constexpr size_t kInfoSecurity = 34, kInfoIpConfig = 36, kInfoState = 100;
// Puts the address at byte 40 of the body, which is byte 44 of the response.
constexpr size_t kIpAddressInConfig = 4;

// The position is the security mode number sent on the wire, and both name lookups rely on it;
// reordering would change the meaning of stored and received modes.
const char* const kSecurityNames[] = {
    "open", "wpa", "wpa2", "wep", "wpa_enterprise", "wpa2_enterprise", "wpa_wpa2_mixed", "wpa3",
    "wpa3_transition", "wpa3_enterprise", "wpa3_transition_enterprise",
};

/* The module's factory address: a locally administered prefix and three bytes of its own. Each
 * simulated board gets a module of its own, so those bytes follow the board's chip id (a hash,
 * so they do not repeat the USB address, which takes id bytes as they are). */
const uint8_t kMacPrefix[3] = {0x02, 0x5A, 0x4C};

// Uses no radio state, so it may be called with or without the mutex. The same chip id gives the
// same address.
void station_mac(uint8_t mac[6]) {
    uint32_t words[3];
    sim_chip_get_uid(words);
    uint32_t hash = 2166136261u; /* FNV-1a over the id's bytes */
    for (uint32_t word : words)
        for (int shift = 0; shift < 32; shift += 8) {
            // The bytes are taken by shifting, lowest first, so the hash does not depend on the
            // host's byte order.
            hash ^= (word >> shift) & 0xFFu;
            hash *= 16777619u;
        }
    memcpy(mac, kMacPrefix, 3);
    mac[3] = (uint8_t)(hash >> 16);
    mac[4] = (uint8_t)(hash >> 8);
    mac[5] = (uint8_t)hash;
}

// The mutex guards all the other fields. After each locked section, state is CoprocWifiUp exactly
// when joined is non-empty; code that changes one must change the other.
struct Radio {
    std::mutex mutex;
    bool started = false;
    uint32_t seen_resets = 0;
    CoprocWifiState state = CoprocWifiDeinit;
    // Keeps the name even when that access point is removed from aps, which is how a lost network
    // is told from no join.
    std::string joined;
    uint8_t ip_config[kIpConfigSize] = {0};
    uint8_t reported_ip[4] = {0};
    std::vector<CoprocWifiAccessPoint> aps;
    CoprocWifiLan lan = {nullptr, nullptr, nullptr};
    bool silent = false;
    bool mismatch_next = false;
    uint32_t requests = 0, answers = 0, to_lan = 0, from_lan = 0, dropped_not_joined = 0, dropped_oversize = 0;
};

// Not deleted at exit, so handlers on other threads can still lock it during shutdown.
Radio& radio = *new Radio;

// Stops at the field's end when no zero is found, so a 64-character passphrase filling its field
// is read whole.
std::string field_text(const uint8_t* field, size_t size) {
    size_t n = 0;
    while (n < size && field[n] != 0)
        n++;
    return std::string(reinterpret_cast<const char*>(field), n);
}

// The pointer leads into radio.aps. Use it under the same lock: adding or removing an access point
// can move the elements.
CoprocWifiAccessPoint* find_locked(const std::string& ssid) {
    for (CoprocWifiAccessPoint& ap : radio.aps)
        if (ap.ssid == ssid)
            return &ap;
    return nullptr;
}

/* A reset of the co-processor since we last looked returns the radio to its power-on state.
 * Answers whether the radio left a join (the LAN must hear of it). */
bool follow_resets_locked() {
    // Resets are noticed by polling. on_request, on_data, coproc_wifi_from_lan and
    // coproc_wifi_status each call this before they look at state; several resets between two
    // calls count as one.
    const uint32_t resets = coproc_sim_status().resets;
    if (resets == radio.seen_resets)
        return false;
    radio.seen_resets = resets;
    const bool was_joined = !radio.joined.empty();
    radio.state = CoprocWifiDeinit;
    radio.joined.clear();
    memset(radio.ip_config, 0, sizeof(radio.ip_config));
    radio.mismatch_next = false;
    return was_joined;
}

// Call without the mutex, on a copy of the callbacks. std::mutex is not recursive, so a callback
// that asked for the radio's status would otherwise deadlock.
void tell_joined(const CoprocWifiLan& lan, bool joined) {
    if (lan.joined)
        lan.joined(joined, lan.ctx);
}

void fill_info_locked(uint8_t* body) {
    // Null both when nothing is joined and when the joined point was removed. The SSID and
    // security bytes then stay zero, as callers pass a zeroed body.
    const CoprocWifiAccessPoint* ap = radio.joined.empty() ? nullptr : find_locked(radio.joined);
    if (ap != nullptr) {
        memcpy(body, ap->ssid.data(), std::min(ap->ssid.size(), kSsidField));
        body[kInfoSecurity] = ap->security;
    }
    memcpy(body + kInfoIpConfig, radio.ip_config, kIpConfigSize);
    // Must follow the copy of ip_config, because it overwrites the address the device sent when it
    // joined.
    memcpy(body + kInfoIpConfig + kIpAddressInConfig, radio.reported_ip, 4);
    /* Joined to an access point that vanished: the radio has lost it. */
    body[kInfoState] = (radio.state == CoprocWifiUp && ap == nullptr) ? CoprocWifiDown : radio.state;
}

// The checks run from radio state to access point, scripted failure, security and passphrase, and
// the first that fails decides the status. A refused join leaves state, joined and ip_config as
// they were.
uint8_t connect_locked(const uint8_t* req) {
    if (radio.state == CoprocWifiDeinit)
        return StatusNotInitialized;
    if (radio.state == CoprocWifiUp)
        return StatusAlreadyConnected;
    const std::string ssid = field_text(req + kReqSsid, kSsidField);
    CoprocWifiAccessPoint* ap = find_locked(ssid);
    if (ap == nullptr)
        return StatusAccessPointNotFound;
    // With a count of 2, two joins fail: the count goes 2, 1, 0, and at 0 the status returns to
    // -1, so the third join is judged normally. A count that starts at 0 skips the countdown and
    // fails each join until changed.
    if (ap->fail_status >= 0) {
        const uint8_t status = (uint8_t)ap->fail_status;
        if (ap->fail_count > 0 && --ap->fail_count == 0)
            ap->fail_status = -1;
        return status;
    }
    if (req[kReqSecurity] != ap->security)
        return StatusError;
    // Mode 0 is open, so whatever the passphrase field holds is ignored.
    if (ap->security != 0 && field_text(req + kReqPass, kPassField) != ap->passphrase)
        return StatusError;
    radio.state = CoprocWifiUp;
    radio.joined = ssid;
    // Kept as raw bytes and handed back by GetInfo.
    memcpy(radio.ip_config, req + kReqIpConfig, kIpConfigSize);
    return StatusOk;
}

// Decisions are made under the lock and recorded in flags; the LAN callbacks and the answer wait
// until it is released. Each answer has the full response size, whatever the request.
void on_request(void*, const uint8_t* data, size_t size) {
    uint8_t response[kCoprocWifiResponseSize] = {0};
    bool answer = false;
    bool joined_now = false, left_now = false;
    CoprocWifiLan lan;
    {
        std::lock_guard<std::mutex> guard(radio.mutex);
        // Runs even for a request that will be ignored, so the LAN still hears of a join ended by
        // a reset.
        left_now = follow_resets_locked();
        lan = radio.lan;
        // Counted before the size and silence tests, so requests minus answers is the number left
        // unanswered.
        radio.requests++;
        if (size != kCoprocWifiRequestSize || radio.silent) {
            /* Not a request of ours, or told to keep quiet. */
        } else {
            const uint8_t type = data[0];
            uint8_t status = StatusOk;
            switch (type) {
            case ReqInit:
                if (radio.state != CoprocWifiDeinit) {
                    status = StatusAlreadyInitialized;
                } else {
                    radio.state = CoprocWifiDown;
                    // The body of a successful Init carries the MAC address.
                    station_mac(response + kRespBody);
                }
                break;
            case ReqDeinit:
                if (radio.state == CoprocWifiDeinit) {
                    status = StatusNotInitialized;
                } else {
                    left_now = left_now || !radio.joined.empty();
                    radio.state = CoprocWifiDeinit;
                    radio.joined.clear();
                }
                break;
            case ReqScan:
                if (radio.state == CoprocWifiDeinit) {
                    status = StatusNotInitialized;
                } else {
                    // Points beyond the first 28, in list order, are left out of the scan; the cap
                    // also lets the count fit its single byte.
                    const size_t count = std::min(radio.aps.size(), kCoprocWifiScanMax);
                    for (size_t i = 0; i < count; i++) {
                        uint8_t* entry = response + kRespBody + i * kScanEntrySize;
                        const CoprocWifiAccessPoint& ap = radio.aps[i];
                        memcpy(entry, ap.ssid.data(), std::min(ap.ssid.size(), kSsidField));
                        entry[34] = ap.security;
                        entry[35] = ap.rssi;
                    }
                    response[kRespScanCount] = (uint8_t)count;
                }
                break;
            case ReqConnect:
                status = connect_locked(data);
                joined_now = status == StatusOk;
                break;
            case ReqDisconnect:
                if (radio.state != CoprocWifiUp) {
                    status = StatusNotValidForThisCommand;
                } else {
                    radio.state = CoprocWifiDown;
                    radio.joined.clear();
                    left_now = true;
                }
                break;
            case ReqGetInfo:
                // Answered with StatusOk in any state, even before Init; the state byte tells the
                // device which.
                fill_info_locked(response + kRespBody);
                break;
            default:
                status = StatusNotValidForThisCommand;
                break;
            }
            response[0] = type;
            // One answer uses the flag up. The type moves on by one and wraps: 2 becomes 3, and 5
            // becomes 0. An ignored request leaves the flag set.
            if (radio.mismatch_next) {
                radio.mismatch_next = false;
                response[0] = (uint8_t)((type + 1) % 6);
            }
            response[1] = status;
            radio.answers++;
            answer = true;
        }
    }
    // The LAN is told before the answer is sent, so it knows of the join by the time the device
    // can react to the answer.
    if (left_now)
        tell_joined(lan, false);
    if (joined_now)
        tell_joined(lan, true);
    if (answer)
        coproc_sim_channel_send(kChannelWifi, response, sizeof(response));
}

void on_data(void*, const uint8_t* data, size_t size) {
    CoprocWifiLan lan;
    bool pass = false, left = false;
    {
        std::lock_guard<std::mutex> guard(radio.mutex);
        left = follow_resets_locked();
        lan = radio.lan;
        // A frame also needs the access point to exist and a LAN to be set. Failing any of these
        // counts as dropped_not_joined, even when the radio is joined but has no LAN.
        pass = radio.state == CoprocWifiUp && find_locked(radio.joined) != nullptr && lan.to_lan != nullptr;
        if (pass)
            radio.to_lan++;
        else
            radio.dropped_not_joined++;
    }
    if (left)
        tell_joined(lan, false);
    if (pass)
        lan.to_lan(data, size, lan.ctx);
}

} // namespace

void coproc_wifi_start(void) {
    {
        std::lock_guard<std::mutex> guard(radio.mutex);
        if (radio.started)
            return;
        radio.started = true;
        // Takes the present count as the baseline, so resets before the start are not taken for
        // new ones.
        radio.seen_resets = coproc_sim_status().resets;
    }
    coproc_sim_set_channel_handler(kChannelWifi, on_request, nullptr);
    coproc_sim_set_channel_handler(kChannelWifiData, on_data, nullptr);
}

void coproc_wifi_set_lan(const CoprocWifiLan* lan) {
    std::lock_guard<std::mutex> guard(radio.mutex);
    // The struct is copied, and null detaches the LAN. A call that copied the old callbacks just
    // before may still use them after this returns, so the old ctx must outlive it.
    radio.lan = lan ? *lan : CoprocWifiLan{nullptr, nullptr, nullptr};
}

void coproc_wifi_from_lan(const uint8_t* frame, size_t size) {
    CoprocWifiLan lan;
    bool pass = false, left = false;
    {
        std::lock_guard<std::mutex> guard(radio.mutex);
        left = follow_resets_locked();
        lan = radio.lan;
        // The join is tested first, so an oversized frame while not joined counts as not joined.
        // When joined, 1019 bytes pass and 1020 are dropped.
        if (radio.state != CoprocWifiUp || find_locked(radio.joined) == nullptr) {
            radio.dropped_not_joined++;
        } else if (size > kCoprocWifiFrameMax) {
            /* Split, the device would read two frames. */
            radio.dropped_oversize++;
        } else {
            radio.from_lan++;
            pass = true;
        }
    }
    if (left)
        tell_joined(lan, false);
    if (pass)
        coproc_sim_channel_send(kChannelWifiData, frame, size);
}

void coproc_wifi_mac(uint8_t mac[6]) {
    station_mac(mac);
}

bool coproc_wifi_ap_add(const CoprocWifiAccessPoint& ap) {
    // An SSID must leave one byte for the terminating zero, while a passphrase may fill all 64
    // bytes.
    if (ap.ssid.empty() || ap.ssid.size() >= kSsidField || ap.passphrase.size() > kPassField)
        return false;
    std::lock_guard<std::mutex> guard(radio.mutex);
    // A known SSID is overwritten in place, scripted failure included, and keeps its position in
    // scans. An existing join is not checked again.
    if (CoprocWifiAccessPoint* old = find_locked(ap.ssid))
        *old = ap;
    else
        radio.aps.push_back(ap);
    return true;
}

bool coproc_wifi_ap_remove(const std::string& ssid) {
    CoprocWifiLan lan;
    bool left = false;
    {
        std::lock_guard<std::mutex> guard(radio.mutex);
        auto it = std::find_if(radio.aps.begin(), radio.aps.end(), [&](const CoprocWifiAccessPoint& a) {
            return a.ssid == ssid;
        });
        if (it == radio.aps.end())
            return false;
        radio.aps.erase(it);
        // joined and state are left alone on purpose of the lookup: find_locked now fails for that
        // name, so frames are dropped and GetInfo reports Down until a point of that name is added
        // again.
        left = radio.joined == ssid;
        lan = radio.lan;
    }
    if (left)
        tell_joined(lan, false);
    return true;
}

std::vector<CoprocWifiAccessPoint> coproc_wifi_ap_list(void) {
    std::lock_guard<std::mutex> guard(radio.mutex);
    return radio.aps;
}

bool coproc_wifi_ap_fail(const std::string& ssid, int status, int count) {
    std::lock_guard<std::mutex> guard(radio.mutex);
    CoprocWifiAccessPoint* ap = find_locked(ssid);
    if (ap == nullptr)
        return false;
    ap->fail_status = status;
    // A negative status ends the scripted failure and clears its count; otherwise a count of 0
    // fails each join.
    ap->fail_count = status < 0 ? 0 : count;
    return true;
}

bool coproc_wifi_ap_signal(const std::string& ssid, uint8_t rssi) {
    std::lock_guard<std::mutex> guard(radio.mutex);
    CoprocWifiAccessPoint* ap = find_locked(ssid);
    if (ap == nullptr)
        return false;
    ap->rssi = rssi;
    return true;
}

void coproc_wifi_set_silent(bool silent) {
    std::lock_guard<std::mutex> guard(radio.mutex);
    radio.silent = silent;
}

void coproc_wifi_report_ip(const uint8_t ip[4]) {
    std::lock_guard<std::mutex> guard(radio.mutex);
    // Resets do not clear this address, unlike ip_config.
    memcpy(radio.reported_ip, ip, 4);
}

// Bypasses the silent setting and the answer counter. The status byte stays 0, which is StatusOk.
void coproc_wifi_inject_rogue(void) {
    uint8_t response[kCoprocWifiResponseSize] = {0};
    {
        std::lock_guard<std::mutex> guard(radio.mutex);
        response[0] = ReqGetInfo;
        fill_info_locked(response + kRespBody);
    }
    coproc_sim_channel_send(kChannelWifi, response, sizeof(response));
}

void coproc_wifi_inject_short(void) {
    // Far below the 1016 bytes of a regular answer, with a valid type in its first byte.
    uint8_t frame[100] = {0};
    frame[0] = ReqGetInfo;
    coproc_sim_channel_send(kChannelWifi, frame, sizeof(frame));
}

void coproc_wifi_inject_mismatch(void) {
    std::lock_guard<std::mutex> guard(radio.mutex);
    // Setting it twice still spoils one answer, and a co-processor reset noticed before that
    // clears it.
    radio.mismatch_next = true;
}

CoprocWifiStatus coproc_wifi_status(void) {
    CoprocWifiLan lan;
    bool left = false;
    CoprocWifiStatus s;
    {
        std::lock_guard<std::mutex> guard(radio.mutex);
        // Asking for the status can itself discover a reset, in which case the LAN is told below,
        // after the unlock.
        left = follow_resets_locked();
        lan = radio.lan;
        s.state = radio.state;
        s.ssid = radio.joined;
        s.requests = radio.requests;
        s.answers = radio.answers;
        s.to_lan = radio.to_lan;
        s.from_lan = radio.from_lan;
        s.dropped_not_joined = radio.dropped_not_joined;
        s.dropped_oversize = radio.dropped_oversize;
        s.silent = radio.silent;
    }
    if (left)
        tell_joined(lan, false);
    return s;
}

// Case is ignored, and the index found is the mode number.
int coproc_wifi_security_from_name(const std::string& name) {
    for (size_t i = 0; i < sizeof(kSecurityNames) / sizeof(kSecurityNames[0]); i++)
        if (strcasecmp(name.c_str(), kSecurityNames[i]) == 0)
            return (int)i;
    return -1;
}

const char* coproc_wifi_security_name(uint8_t mode) {
    // The range test matters because mode may be any byte, while the table has eleven names.
    return mode < sizeof(kSecurityNames) / sizeof(kSecurityNames[0]) ? kSecurityNames[mode] : "?";
}
