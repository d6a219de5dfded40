/*
 * Runs an lwIP network interface over the USB network class and offers the host on the other end
 * DHCP addresses, an mDNS service and an iperf server. usb_network_init prepares the settings and
 * the shared object, then queues the interface set-up for the TCP/IP thread. From then on,
 * received frames are copied into pbufs and passed to lwIP, while outgoing pbufs are handed to
 * TinyUSB, which calls back to have them copied out. The receive path finds the interface through
 * the shared pointer, so usb_network_init has to run before the USB stack starts.
 */
#include "usb_network.h"

#include <cstring>

#include <tusb.h>

#include <check.h>
#include <log.h>
#include <record.h>

#include <lwip/apps/lwiperf.h>
#include <lwip/apps/mdns.h>
#include <lwip/etharp.h>
#include <lwip/pbuf.h>
#include <lwip/tcpip.h>
#include <lwip/timeouts.h>
#include <netif/ppp/ppp_opts.h>

#include <network.h>

#include "usb_network_settings.h"

#define TAG "UsbNet"

#define MDNS_TTL_S          120
#define DHCP_RETRY_MS       100
#define USB_NETWORK_MTU     1500

/* The stack's own timers, the mDNS probe of this interface and of the Wi-Fi one, and the DHCP
 * server's start retry must fit the timeout pool. */
static_assert(MEMP_NUM_SYS_TIMEOUT >= LWIP_NUM_SYS_TIMEOUT_INTERNAL + 3, "timeout pool too small");

namespace {

UsbNetwork* usb_network = nullptr;

void mdns_srv_txt(struct mdns_service* service, void*) {
    const err_t res = mdns_resp_add_service_txtitem(service, "path=/", 6);
    if (res != ERR_OK)
        RUVO_LOG_E(TAG, "mdns add service txt failed");
}

// Arms itself again until the DHCP server starts, then lets the timer lapse. sys_timeout belongs
// to the TCP/IP thread, so the first call must come from there too, as it does in
// usb_network_init_netif.
void dhcp_start_retry(void* arg) {
    UsbNetwork* network = static_cast<UsbNetwork*>(arg);
    if (dhserv_init(&network->dhcp_config) != ERR_OK)
        sys_timeout(DHCP_RETRY_MS, dhcp_start_retry, network);
}

ip4_addr_t to_ip4(UsbNetworkIp ip) {
    ip4_addr_t out;
    IP4_ADDR(&out, ip.a, ip.b, ip.c, ip.d);
    return out;
}

// Runs on the TCP/IP thread, as netif_add and the other raw lwIP calls require. The interface
// comes first because DHCP and mDNS are bound to it. lwIP keeps the pointer to netif_data, so the
// object must live as long as the interface.
void usb_network_init_netif(void* arg) {
    UsbNetwork* network = static_cast<UsbNetwork*>(arg);
    const UsbNetworkAddress address = usb_network_settings_get_address();
    const ip4_addr_t ip = to_ip4(address.ip);
    const ip4_addr_t netmask = to_ip4(address.netmask);
    const ip4_addr_t gateway = to_ip4(address.gateway);

    network->netif = &network->netif_data;
    struct netif* netif = network->netif;
    netif->hwaddr_len = 6;
    memcpy(netif->hwaddr, usb_network_settings_get_mac_address(), 6);
    // Changes the copy only, so this address differs from the settings' one in a single bit: a
    // last byte of 0x4A becomes 0x4B.
    netif->hwaddr[5] ^= 0x01;

    netif_add(netif, &ip, &netmask, &gateway, nullptr, usb_network_netif_init_cb, tcpip_input);
    // netif_add runs usb_network_netif_init_cb before it returns, and that sets the up flag, so
    // the loop ends at once. Without the flag it would hold the TCP/IP thread for good.
    while (!netif_is_up(netif)) {
    }

    usb_network_fill_pool(network->dhcp_entries, USB_NETWORK_POOL_SIZE, ip, netmask);
    network->dhcp_config.netif = netif;
    ip4_addr_set_zero(&network->dhcp_config.router);
    network->dhcp_config.port = 67;
    ip4_addr_set_zero(&network->dhcp_config.dns);
    network->dhcp_config.domain = "usb";
    network->dhcp_config.num_entry = USB_NETWORK_POOL_SIZE;
    network->dhcp_config.entries = network->dhcp_entries;
    dhcp_start_retry(network);

    mdns_resp_init();
    mdns_resp_add_netif(netif, usb_network_settings_get_hostname(), MDNS_TTL_S);
    mdns_resp_add_service(
        netif, "httpd", "_http", DNSSD_PROTO_TCP, 80, MDNS_TTL_S, mdns_srv_txt, nullptr
    );
    mdns_resp_announce(netif);

    lwiperf_start_tcp_server_default(nullptr, nullptr);
}

} // namespace

extern "C" {

void usb_network_fill_pool(dhcp_entry_t* entries, int count, ip4_addr_t device, ip4_addr_t netmask) {
    const uint32_t host = lwip_ntohl(ip4_addr_get_u32(&device));
    const uint32_t mask = lwip_ntohl(ip4_addr_get_u32(&netmask));
    const uint8_t own = (uint8_t)host;
    /* The last octet's broadcast value within the subnet (255 for a /24). */
    const uint8_t broadcast = (uint8_t)((host | ~mask) & 0xFF);
    uint8_t counter = own;
    for (int i = 0; i < count; i++) {
        while (counter == own || counter == 0 || counter == broadcast)
            counter++;
        memset(entries[i].mac, 0, sizeof(entries[i].mac));
        ip4_addr_set_u32(&entries[i].addr, lwip_htonl((host & 0xFFFFFF00UL) | counter));
        entries[i].lease = USB_NETWORK_LEASE_S;
        counter++;
    }
}

err_t usb_network_netif_init_cb(struct netif* netif) {
    /* The MTU counts the IP packet: 1500 keeps frames within the 1514-byte segment. */
    netif->mtu = USB_NETWORK_MTU;
    // The IGMP flag is needed for mDNS, whose multicast group lwIP joins only on interfaces that
    // carry it.
    netif->flags = NETIF_FLAG_UP | NETIF_FLAG_BROADCAST | NETIF_FLAG_LINK_UP | NETIF_FLAG_ETHARP |
                   NETIF_FLAG_IGMP;
    netif->state = nullptr;
    netif->name[0] = 'E';
    netif->name[1] = 'X';
    netif->linkoutput = usb_network_linkoutput_fn;
    netif->output = etharp_output;
    return ERR_OK;
}

err_t usb_network_linkoutput_fn(struct netif*, struct pbuf* p) {
    // The alignment pad is not part of the frame on the wire. It is put back below on both
    // outcomes, because lwIP still owns the pbuf and may send it again.
    pbuf_remove_header(p, ETH_PAD_SIZE);
    err_t result = ERR_USE;
    if (tud_mounted() && !tud_suspended() && tud_network_can_xmit(p->tot_len)) {
        tud_network_xmit(p, p->tot_len);
        result = ERR_OK;
    }
    pbuf_add_header(p, ETH_PAD_SIZE);
    return result;
}

void usb_network_receive(UsbNetwork* network, const uint8_t* src, uint16_t size) {
    if (size == 0)
        return;
    struct pbuf* p = pbuf_alloc(PBUF_RAW, (u16_t)(size + ETH_PAD_SIZE), PBUF_POOL);
    if (p == nullptr) {
        RUVO_LOG_T(TAG, "cannot receive frame, pbuf_alloc failed");
        return;
    }
    /* The pad in front keeps the IP header 4-byte aligned. */
    pbuf_remove_header(p, ETH_PAD_SIZE);
    pbuf_take(p, src, size);
    pbuf_add_header(p, ETH_PAD_SIZE);
    if (network == nullptr || network->netif == nullptr) {
        RUVO_LOG_E(TAG, "usb_network->netif is NULL in recv_cb");
        pbuf_free(p);
        return;
    }
    // On ERR_OK lwIP owns the pbuf; on an error it is still ours and must be freed here.
    const err_t err = network->netif->input(p, network->netif);
    if (err != ERR_OK) {
        RUVO_LOG_W(TAG, "netif->input failed with error: %d", err);
        pbuf_free(p);
    }
}

bool tud_network_recv_cb(const uint8_t* src, uint16_t size) {
    usb_network_receive(usb_network, src, size);
    // The frame has been copied or dropped by now, so the buffer goes back in either case and
    // reception continues.
    tud_network_recv_renew();
    return true;
}

uint16_t tud_network_xmit_cb(uint8_t* dst, void* ref, uint16_t) {
    struct pbuf* p = static_cast<struct pbuf*>(ref);
    return pbuf_copy_partial(p, dst, p->tot_len, 0);
}

void usb_network_init(void) {
    usb_network_settings_init();
    ruvo_record_open(RECORD_NETWORK);
    usb_network = static_cast<UsbNetwork*>(malloc(sizeof(UsbNetwork)));
    tcpip_callback(usb_network_init_netif, usb_network);
    ruvo_record_create(RECORD_USB_NETWORK, usb_network);
}

bool usb_network_is_dhcp_addr(UsbNetwork* network, const ip4_addr_t* address) {
    ruvo_check(network != nullptr);
    ruvo_check(address != nullptr);
    for (int i = 0; i < USB_NETWORK_POOL_SIZE; i++)
        if (ip4_addr_cmp(&network->dhcp_entries[i].addr, address))
            return true;
    return false;
}

} // extern "C"
