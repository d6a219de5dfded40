/* The slirp backend: the computer that took the first pool address, routing nothing for the
 * device, with host loopback ports forwarded to device ports. slirp runs on its own thread in
 * real time. */

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <sim_slirp.h>

#include "usb_host_i.h"
#include "sim_console.h"

namespace {

/* Set once by the host's main thread, read by the bulk-in thread for every frame. */
std::atomic<SimSlirp*> slirp{nullptr};

void send_packet(const uint8_t* frame, size_t len, void*) {
    usb_host_send_frame(frame, len);
}

in_addr addr_of(const uint8_t* b) {
    in_addr a;
    memcpy(&a.s_addr, b, 4);
    return a;
}

/* A free loopback port (for HOSTPORT 0), or the one taken before a simulated reset. */
uint16_t choose_port(size_t index) {
    const std::string key = "ZOLT_SIM_USB_FORWARD_" + std::to_string(index);
    return sim_slirp_choose_port(key.c_str());
}

} // namespace

bool usb_host_slirp_start() {
    UsbHostState& host = usb_host_state();
    const uint32_t lease = ntohl(addr_of(host.lease).s_addr);
    const uint32_t mask = ntohl(addr_of(host.lease_mask).s_addr);
    const uint32_t device = ntohl(addr_of(host.device_ip).s_addr);
    /* slirp's further addresses lie outside the device's address and its pool (the three
     * addresses after it). */
    auto free_address = [&](uint32_t start) {
        for (uint32_t host_part = start; host_part > 0; host_part--) {
            const uint32_t a = (lease & mask) | host_part;
            const bool in_pool = a > device && a <= device + 4;
            if (a != device && a != lease && !in_pool && (host_part & ~mask) == host_part &&
                host_part != (~mask))
                return a;
        }
        return lease;
    };
    const uint32_t host_max = ~mask;

    SlirpConfig config;
    memset(&config, 0, sizeof(config));
    config.version = 4;
    config.restricted = 1; /* the computer routes nothing for the device */
    config.in_enabled = true;
    config.vnetwork.s_addr = htonl(lease & mask);
    config.vnetmask.s_addr = htonl(mask);
    config.vhost.s_addr = htonl(lease);
    config.vdhcp_start.s_addr = htonl(free_address(host_max - 5));
    config.vnameserver.s_addr = htonl(free_address(host_max - 1));
    config.vhostname = "zolt-host";
    config.disable_dns = true;
    config.disable_dhcp = true;
    SimSlirp* const stack = sim_slirp_new(&config, send_packet, nullptr);
    if (stack == nullptr)
        return false;
    slirp.store(stack, std::memory_order_release);

    std::string text;
    in_addr loopback;
    loopback.s_addr = htonl(INADDR_LOOPBACK);
    in_addr guest = addr_of(host.device_ip);
    for (size_t i = 0; i < host.options.forwards.size(); i++) {
        const SimUsbForward& f = host.options.forwards[i];
        const uint16_t port = f.host_port ? f.host_port : choose_port(i);
        const bool ok = port != 0 && sim_slirp_add_tcp_forward(stack, loopback, port, guest, f.device_port);
        if (!ok) {
            sim_console_printf("zolt-sim: usb host: cannot forward 127.0.0.1:%u to device port %u, skipped\n",
                    (unsigned)port, (unsigned)f.device_port);
            continue;
        }
        sim_console_printf("zolt-sim: usb host: forward 127.0.0.1:%u -> device port %u\n", (unsigned)port,
                (unsigned)f.device_port);
        if (!text.empty())
            text += ",";
        text += "127.0.0.1:" + std::to_string(port) + "->" + std::to_string(f.device_port);
    }
    {
        std::lock_guard<std::mutex> guard(host.forwards_mutex);
        host.forwards_text = text.empty() ? "none" : text;
    }

    /* Tell slirp where the device is, as its first ARP request would. */
    uint8_t arp[42] = {0};
    memset(arp, 0xFF, 6);
    const uint8_t* device_mac = host.host_mac;
    uint8_t dev_mac[6];
    memcpy(dev_mac, device_mac, 6);
    dev_mac[5] ^= 0x01;
    memcpy(arp + 6, dev_mac, 6);
    arp[12] = 0x08;
    arp[13] = 0x06;
    const uint8_t arp_head[8] = {0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01};
    memcpy(arp + 14, arp_head, 8);
    memcpy(arp + 22, dev_mac, 6);
    memcpy(arp + 28, host.device_ip, 4);
    memcpy(arp + 38, host.lease, 4);
    sim_slirp_input(stack, arp, sizeof(arp));

    sim_slirp_run(stack);
    return true;
}

void usb_host_slirp_input(const uint8_t* frame, size_t len) {
    /* On the bulk-in thread, which holds no lock: slirp answers (an acknowledgement opens the
     * window for the next segments) without waiting for its own thread to wake. */
    sim_slirp_input_now(slirp.load(std::memory_order_acquire), frame, len);
}
