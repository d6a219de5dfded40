/* Datagrams into the DHCP server's receive path, through a capture interface. */

#include <cstdint>
#include <cstring>

#include <lwip/init.h>
#include <lwip/ip4.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/prot/ip4.h>
#include <lwip/prot/udp.h>
#include <lwip/ip.h>
#include <lwip/inet_chksum.h>
#include <lwip/timeouts.h>

#include "dhserver.h"

namespace {

struct netif capture;
dhcp_entry_t entries[3];
dhcp_config_t config;

// Replies are discarded. The buffer stays with the caller, so it is not freed here.
err_t drop_output(struct netif*, struct pbuf*, const ip4_addr_t*) {
    return ERR_OK;
}

err_t capture_init(struct netif* n) {
    n->mtu = 1500;
    n->flags = NETIF_FLAG_UP | NETIF_FLAG_BROADCAST | NETIF_FLAG_LINK_UP;
    n->output = drop_output;
    return ERR_OK;
}

void setup() {
    lwip_init();
    ip4_addr_t addr, mask, gw;
    IP4_ADDR(&addr, 10, 0, 4, 20);
    IP4_ADDR(&mask, 255, 255, 255, 0);
    IP4_ADDR(&gw, 0, 0, 0, 0);
    netif_add(&capture, &addr, &mask, &gw, nullptr, capture_init, ip4_input);
    for (int i = 0; i < 3; i++) {
        IP4_ADDR(&entries[i].addr, 10, 0, 4, 21 + i);
        entries[i].lease = 86400;
    }
    config.netif = &capture;
    config.port = 67;
    config.domain = "usb";
    config.num_entry = 3;
    config.entries = entries;
    dhserv_init(&config);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Setup runs once per process, so leases granted by one input are still in the pool for the
    // next.
    static bool ready = false;
    if (!ready) {
        setup();
        ready = true;
    }
    // With 28 bytes of headers this stays below the interface's MTU of 1500.
    if (size > 1400)
        size = 1400;
    const uint16_t total = (uint16_t)(IP_HLEN + UDP_HLEN + size);
    struct pbuf* p = pbuf_alloc(PBUF_RAW, total, PBUF_RAM);
    if (p == nullptr)
        return 0;
    uint8_t* packet = static_cast<uint8_t*>(p->payload);
    memset(packet, 0, IP_HLEN + UDP_HLEN);
    // IPv4 with a header of five 32-bit words, 20 bytes.
    packet[0] = 0x45;
    packet[2] = (uint8_t)(total >> 8);
    packet[3] = (uint8_t)total;
    packet[8] = 64;
    packet[9] = IP_PROTO_UDP;
    memset(&packet[16], 0xFF, 4);
    // The checksum field must still be zero while the sum is taken, so it is stored only
    // afterwards.
    const uint16_t sum = inet_chksum(packet, IP_HLEN);
    memcpy(&packet[10], &sum, 2);
    packet[21] = 68;
    packet[23] = 67;
    // The UDP checksum is left zero, which in IPv4 means that none was computed.
    const uint16_t udp_len = (uint16_t)(UDP_HLEN + size);
    packet[24] = (uint8_t)(udp_len >> 8);
    packet[25] = (uint8_t)udp_len;
    if (size)
        memcpy(packet + IP_HLEN + UDP_HLEN, data, size);
    // The stack takes over the buffer, so there is no free after this call.
    ip4_input(p, &capture);
    return 0;
}
