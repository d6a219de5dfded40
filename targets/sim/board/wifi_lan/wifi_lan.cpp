/*
 * Carries Ethernet frames between the co-processor's Wi-Fi and either a TAP interface or a
 * user-mode slirp network. Starting the LAN brings the chosen backend up first and then installs
 * the hook through which the device's frames arrive. With slirp those frames pass a filter that
 * answers DNS and SNTP itself, hands ARP, DHCP and gateway traffic to slirp and drops the rest;
 * with TAP they go out unfiltered. Frames for the device from either backend, and the bridge's own
 * answers, leave through one counting function. The backend handles, options and counters sit in
 * one process-wide object.
 */
#include "wifi_lan.h"
#include "sim_console.h"

#include "coproc_wifi.h"

#include <sim_slirp.h>
#include <sim_tap.h>

#include <atomic>
#include <cstdio>
#include <algorithm>
#include <cstring>

#include <arpa/inet.h>
#include <unistd.h>

namespace {

/* The LAN's plan: slirp's usual one. */
const uint8_t kNetwork[4] = {10, 0, 2, 0};
const uint8_t kGateway[4] = {10, 0, 2, 2};
const uint8_t kDns[4] = {10, 0, 2, 3};
// TCP forwards are aimed at this address, so they reach the device as long as it holds the first
// lease.
const uint8_t kFirstLease[4] = {10, 0, 2, 15};
/* Frames to the device stay within one channel-2 payload: 1019 bytes less the Ethernet header. */
constexpr size_t kLinkMtu = 1005;
constexpr uint16_t kEtherIpv4 = 0x0800, kEtherArp = 0x0806;
constexpr uint8_t kProtoUdp = 17;

// At most one backend is set: `tap_fd` of 0 or more means TAP, otherwise a non-null `slirp` means
// slirp. The counters are atomic, so frames and status requests may come from different threads.
struct Lan {
    SimWifiLanOptions options;
    SimSlirp* slirp = nullptr;
    int tap_fd = -1;
    std::string forwards_text = "none";
    std::atomic<uint32_t> to_device{0}, from_device{0}, dropped{0}, dns_answers{0}, sntp_answers{0};
};

// Allocated and not destroyed at exit, so a thread still moving frames then does not meet a
// destroyed object.
Lan& lan = *new Lan;

uint16_t be16(const uint8_t* p) {
    return (uint16_t)(p[0] << 8 | p[1]);
}

void put16(uint8_t* p, uint16_t v) {
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

// The Internet checksum: 16-bit big-endian words are summed, carries are folded back into the low
// half and the result is inverted. A sum of 0x2479C folds to 0x479C + 2 = 0x479E and gives 0xB861.
// An odd last byte counts as the high half of a word padded with zero.
uint16_t ip_checksum(const uint8_t* p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += be16(p + i);
    if (n & 1)
        sum += (uint32_t)p[n - 1] << 8;
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return (uint16_t)~sum;
}

void to_device(const uint8_t* frame, size_t size) {
    lan.to_device++;
    coproc_wifi_from_lan(frame, size);
}

/* A UDP answer to the device's datagram `frame` (its Ethernet, IP and UDP headers swapped). */
void answer_udp(const uint8_t* frame, size_t ihl, const std::vector<uint8_t>& payload) {
    // Zeroed because several header fields are never written below, among them the fragment fields
    // and the UDP checksum.
    uint8_t out[14 + 20 + 8 + 1024] = {0};
    if (payload.size() > 1024)
        return;
    const size_t udp_len = 8 + payload.size();
    memcpy(&out[0], frame + 6, 6);
    memcpy(&out[6], frame, 6);
    put16(&out[12], kEtherIpv4);
    uint8_t* ip = &out[14];
    ip[0] = 0x45;
    // The answer's IP header is 20 bytes whatever options the request carried. A 48-byte SNTP
    // payload gives a UDP length of 56 and a total length of 76, in a frame of 90 bytes.
    put16(ip + 2, (uint16_t)(20 + udp_len));
    ip[8] = 64;
    ip[9] = kProtoUdp;
    memcpy(ip + 12, frame + 14 + 16, 4); /* from the address it asked */
    memcpy(ip + 16, frame + 14 + 12, 4);
    // Comes after every other IP field is filled in and while the checksum field is still zero, as
    // the sum covers the whole header including that field.
    put16(ip + 10, ip_checksum(ip, 20));
    // The request's UDP header is found through its own header length, since that one may carry
    // options.
    const uint8_t* udp_in = frame + 14 + ihl;
    uint8_t* udp = ip + 20;
    memcpy(udp, udp_in + 2, 2);
    memcpy(udp + 2, udp_in, 2);
    put16(udp + 4, (uint16_t)udp_len);
    memcpy(udp + 8, payload.data(), payload.size()); /* checksum 0: none, as IPv4 allows */
    to_device(out, 14 + 20 + udp_len);
}

bool is(const uint8_t* a, const uint8_t* b) {
    return memcmp(a, b, 4) == 0;
}

/* A frame from the device on the slirp backend: what may go, where. */
void from_device_slirp(const uint8_t* frame, size_t size) {
    lan.from_device++;
    if (size < 14) {
        lan.dropped++;
        return;
    }
    const uint16_t type = be16(frame + 12);
    if (type == kEtherArp) {
        sim_slirp_input(lan.slirp, frame, size);
        return;
    }
    // 34 bytes are the Ethernet header plus the smallest IPv4 header, so the fixed IP fields read
    // below lie inside the frame.
    if (type != kEtherIpv4 || size < 34 || (frame[14] >> 4) != 4) {
        lan.dropped++;
        return;
    }
    const uint8_t* ip = frame + 14;
    const size_t ihl = (size_t)(ip[0] & 0x0F) * 4;
    const uint8_t* dst = ip + 16;
    // True only when the complete UDP header lies in the frame, which is what allows the port and
    // length reads on the next lines.
    const bool udp = ip[9] == kProtoUdp && ihl >= 20 && size >= 14 + ihl + 8;
    const uint16_t dport = udp ? be16(ip + ihl + 2) : 0;
    // Despite the name this includes the 8-byte UDP header, hence the `>= 8` and `- 8` below. The
    // length field is capped by what arrived: in a 90-byte frame with a 20-byte IP header, a
    // claimed 200 becomes 56, leaving 48 bytes of payload.
    const size_t udp_payload = udp ? std::min<size_t>(be16(ip + ihl + 4), size - 14 - ihl) : 0;
    const uint8_t* payload = ip + ihl + 8;
    const uint8_t broadcast[4] = {255, 255, 255, 255};

    if (udp && udp_payload >= 8 && is(dst, kDns) && dport == 53) {
        const std::vector<uint8_t> r = sim_wifi_lan_dns_answer(payload, udp_payload - 8);
        if (!r.empty()) {
            lan.dns_answers++;
            answer_udp(frame, ihl, r);
        } else {
            lan.dropped++;
        }
        return;
    }
    // Has to come before the gateway rule below, which would otherwise pass time requests on to
    // slirp.
    if (udp && udp_payload >= 8 && is(dst, kGateway) && dport == 123) {
        const std::vector<uint8_t> r = sim_wifi_lan_sntp_answer(payload, udp_payload - 8);
        if (!r.empty()) {
            lan.sntp_answers++;
            answer_udp(frame, ihl, r);
        } else {
            lan.dropped++;
        }
        return;
    }
    // A device without a lease sends DHCP to the broadcast address, so port 67 is let through
    // there; other broadcasts end up dropped.
    const bool dhcp = udp && dport == 67 && (is(dst, broadcast) || is(dst, kGateway));
    if (is(dst, kGateway) || dhcp) {
        sim_slirp_input(lan.slirp, frame, size);
        return;
    }
    /* slirp would open a host socket to it: nothing leaves for an outside host. */
    lan.dropped++;
}

void from_device_tap(const uint8_t* frame, size_t size) {
    lan.from_device++;
    // One write on a TAP descriptor is one Ethernet frame. The slirp backend's address filter has
    // no part in this path.
    ssize_t w = write(lan.tap_fd, frame, size);
    (void)w;
}

void lan_to_lan(const uint8_t* frame, size_t size, void*) {
    if (lan.tap_fd >= 0)
        from_device_tap(frame, size);
    else
        from_device_slirp(frame, size);
}

void slirp_out(const uint8_t* frame, size_t size, void*) {
    to_device(frame, size);
}

void tap_in(const uint8_t* frame, size_t size, void*) {
    to_device(frame, size);
}

// The bytes are already in network order, so they are copied as they stand; assembling them with
// shifts would depend on the host's byte order.
in_addr addr(const uint8_t* b) {
    in_addr a;
    memcpy(&a.s_addr, b, 4);
    return a;
}

bool start_slirp(std::string* error) {
    SlirpConfig config;
    memset(&config, 0, sizeof(config));
    // Tells libslirp which fields of the structure it may read; the memset above leaves those not
    // set here at zero.
    config.version = 4;
    /* Not restricted: the gateway stands for the host's loopback; the bridge's filter keeps
     * everything else in. */
    config.restricted = 0;
    config.in_enabled = true;
    config.vnetwork = addr(kNetwork);
    const uint8_t mask[4] = {255, 255, 255, 0};
    config.vnetmask = addr(mask);
    config.vhost = addr(kGateway);
    config.vdhcp_start = addr(kFirstLease);
    config.vnameserver = addr(kDns);
    config.vhostname = "zolt-ap";
    config.if_mtu = kLinkMtu;
    config.if_mru = kLinkMtu;
    // Queries to the DNS address are answered by the bridge before slirp sees them, so slirp's own
    // forwarding to the host's resolver stays off.
    config.disable_dns = true;
    lan.slirp = sim_slirp_new(&config, slirp_out, nullptr);
    if (lan.slirp == nullptr)
        return *error = "wifi lan: slirp refused its configuration", false;

    std::string text;
    for (size_t i = 0; i < lan.options.forwards.size(); i++) {
        const SimWifiForward& f = lan.options.forwards[i];
        in_addr host;
        // An address that does not parse fails the whole start, while a port that cannot be
        // forwarded below is only reported and skipped.
        if (inet_pton(AF_INET, f.host_addr.c_str(), &host) != 1)
            return *error = "wifi lan: bad forward address " + f.host_addr, false;
        const std::string key = "ZOLT_SIM_WIFI_FORWARD_" + std::to_string(i);
        // Host port 0 means one is chosen, under a key made from the forward's index in the
        // options. The printed line and the description carry the real port.
        const uint16_t port = f.host_port ? f.host_port : sim_slirp_choose_port(key.c_str());
        if (port == 0 || !sim_slirp_add_tcp_forward(lan.slirp, host, port, addr(kFirstLease), f.device_port)) {
            sim_console_printf("zolt-sim: wifi lan: cannot forward %s:%u to device port %u, skipped\n",
                    f.host_addr.c_str(), (unsigned)port, (unsigned)f.device_port);
            continue;
        }
        sim_console_printf("zolt-sim: wifi lan: forward %s:%u -> device port %u\n", f.host_addr.c_str(), (unsigned)port,
                (unsigned)f.device_port);
        if (!text.empty())
            text += ",";
        text += f.host_addr + ":" + std::to_string(port) + "->" + std::to_string(f.device_port);
    }
    lan.forwards_text = text.empty() ? "none" : text;
    sim_slirp_run(lan.slirp);
    return true;
}

} // namespace

bool sim_wifi_forward_parse(const std::string& text, SimWifiForward* out) {
    const size_t eq = text.find('=');
    if (eq == std::string::npos)
        return false;
    std::string left = text.substr(0, eq);
    const std::string right = text.substr(eq + 1);
    SimWifiForward f;
    const size_t colon = left.rfind(':');
    if (colon != std::string::npos) {
        f.host_addr = left.substr(0, colon);
        left = left.substr(colon + 1);
        in_addr a;
        if (inet_pton(AF_INET, f.host_addr.c_str(), &a) != 1)
            return false;
    }
    auto port = [](const std::string& s, bool zero_ok, uint16_t* p) {
        // Digits only and at most five of them, so stoul can neither throw nor overflow; 99999
        // still gets this far and is caught by the range check.
        if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos)
            return false;
        const unsigned long v = std::stoul(s);
        if (v > 65535 || (v == 0 && !zero_ok))
            return false;
        *p = (uint16_t)v;
        return true;
    };
    if (!port(left, true, &f.host_port) || !port(right, false, &f.device_port))
        return false;
    *out = f;
    return true;
}

// The hook goes in last, because the frame path picks its backend from `tap_fd` and otherwise uses
// `slirp` without checking it. On failure `error` says why and no hook is installed.
bool sim_wifi_lan_start(const SimWifiLanOptions& options, std::string* error) {
    lan.options = options;
    coproc_wifi_start();
    if (!options.tap_name.empty()) {
        lan.tap_fd = sim_tap_open(options.tap_name, error);
        if (lan.tap_fd < 0)
            return false;
        sim_tap_configure(options.tap_name, nullptr, "wifi lan");
        sim_tap_start_reader(lan.tap_fd, tap_in, nullptr);
    } else if (!start_slirp(error)) {
        return false;
    }
    const CoprocWifiLan hooks = {lan_to_lan, nullptr, nullptr};
    coproc_wifi_set_lan(&hooks);
    return true;
}

std::string sim_wifi_lan_describe(void) {
    char text[512];
    if (lan.tap_fd >= 0)
        snprintf(text, sizeof(text), "tap %s", lan.options.tap_name.c_str());
    else if (lan.slirp != nullptr)
        snprintf(text, sizeof(text), "slirp 10.0.2.0/24 gateway 10.0.2.2 dns 10.0.2.3 forwards %s",
                 lan.forwards_text.c_str());
    else
        snprintf(text, sizeof(text), "none");
    std::string out = text;
    // Formatted separately from the backend text, so a forward list cut off at the buffer's size
    // does not take the counters with it.
    snprintf(text, sizeof(text), " to-device %u from-device %u dropped %u dns %u sntp %u", lan.to_device.load(),
             lan.from_device.load(), lan.dropped.load(), lan.dns_answers.load(), lan.sntp_answers.load());
    return out + text;
}
