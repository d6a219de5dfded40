/* The interface "WL": added after the USB interface and made the default route, its frames on
 * intercom channel 2. Changes run under the TCP/IP core lock. */

#include "wifi_i.h"

#include <check.h>
#include <kernel.h>
#include <log.h>
#include <record.h>

#include <usb_network.h>

#include <lwip/dhcp.h>
#include <lwip/dns.h>
#include <lwip/etharp.h>
#include <lwip/pbuf.h>
#include <lwip/tcpip.h>

#include <cstring>

#define TAG "WifiSrv"
#define WIFI_NET_MTU 1005 /* 1019 less the Ethernet header */
/* The TCP/IP thread also carries the USB link: it waits this long for the intercom at most. */
#define WIFI_NET_TX_TIMEOUT_MS 100
/* Once a frame has missed that, the link counts as held: the frames after it wait only this long
 * each until one goes through again (a frame on the wire takes about 1 ms), so a held link does
 * not cost the USB link the whole wait for every frame. */
#define WIFI_NET_TX_HELD_TIMEOUT_MS 5
#define WIFI_NET_TX_WARN_INTERVAL_MS 5000

namespace {

err_t wifi_link_output_callback(struct netif* netif, struct pbuf* p) {
    Wifi* wifi = static_cast<Wifi*>(netif->state);
    pbuf_remove_header(p, ETH_PAD_SIZE);
    const size_t size = p->len;
    const size_t sent = intercom_tx(
        wifi->intercom, IntercomChannelWifiData, static_cast<const uint8_t*>(p->payload), size,
        wifi->tx_link_held ? WIFI_NET_TX_HELD_TIMEOUT_MS : WIFI_NET_TX_TIMEOUT_MS
    );
    pbuf_add_header(p, ETH_PAD_SIZE);
    if (sent == size) {
        wifi->tx_link_held = false;
        return ERR_OK;
    }
    wifi->tx_link_held = true;
    wifi->tx_dropped++;
    const uint32_t now = ruvo_get_tick();
    if (wifi->tx_dropped == 1 || now - wifi->tx_warned_at >= WIFI_NET_TX_WARN_INTERVAL_MS) {
        wifi->tx_warned_at = now;
        RUVO_LOG_W(TAG, "Link busy, frame dropped (%lu so far)", (unsigned long)wifi->tx_dropped);
    }
    return ERR_IF;
}

err_t wifi_init_netif_callback(struct netif* netif) {
    netif->mtu = WIFI_NET_MTU;
    netif->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP | NETIF_FLAG_IGMP;
    netif->name[0] = 'W';
    netif->name[1] = 'L';
    netif->output = etharp_output;
    netif->linkoutput = wifi_link_output_callback;
    return ERR_OK;
}

void wifi_net_intercom_rx_callback(const uint8_t* data, size_t size, void* context) {
    Wifi* wifi = static_cast<Wifi*>(context);
    if (size == 0)
        return;
    struct pbuf* p = pbuf_alloc(PBUF_RAW, (u16_t)(size + ETH_PAD_SIZE), PBUF_POOL);
    if (p == nullptr) {
        RUVO_LOG_E(TAG, "cannot receive frame, pbuf_alloc failed");
        return;
    }
    pbuf_remove_header(p, ETH_PAD_SIZE);
    pbuf_take(p, data, (u16_t)size);
    pbuf_add_header(p, ETH_PAD_SIZE);
    const err_t err = wifi->netif.input(p, &wifi->netif);
    if (err != ERR_OK) {
        RUVO_LOG_W(TAG, "netif->input failed with error: %d", err);
        pbuf_free(p);
    }
}

void wifi_add_netif_callback(void* context) {
    Wifi* wifi = static_cast<Wifi*>(context);
    ip4_addr_t zero;
    ip4_addr_set_zero(&zero);
    netif_add(&wifi->netif, &zero, &zero, &zero, wifi, wifi_init_netif_callback, tcpip_input);
    netif_set_default(&wifi->netif);
    intercom_set_rx_callback(wifi->intercom, IntercomChannelWifiData, wifi_net_intercom_rx_callback, wifi);
}

} // namespace

void wifi_net_init(Wifi* wifi) {
    ruvo_record_open(RECORD_USB_NETWORK);
    ruvo_record_close(RECORD_USB_NETWORK);
    tcpip_callback(wifi_add_netif_callback, wifi);
}

void wifi_net_set_hw_address(Wifi* wifi, const uint8_t* address) {
    LOCK_TCPIP_CORE();
    wifi->netif.hwaddr_len = 6;
    memcpy(wifi->netif.hwaddr, address, 6);
    UNLOCK_TCPIP_CORE();
}

bool wifi_net_up(Wifi* wifi, const WifiIpConfig* config) {
    bool ok = true;
    LOCK_TCPIP_CORE();
    struct netif* netif = &wifi->netif;
    if (config->mgmt == WifiIpManagementStatic) {
        ip4_addr_t address, mask, gateway;
        ip4_addr_set_u32(&address, config->ip4.address.addr);
        ip4_addr_set_u32(&mask, config->ip4.mask.addr);
        ip4_addr_set_u32(&gateway, config->ip4.gateway.addr);
        netif_set_addr(netif, &address, &mask, &gateway);
#if LWIP_DNS
        /* The settings name no DNS server: the gateway answers. */
        ip_addr_t dns;
        ip_addr_copy_from_ip4(dns, gateway);
        dns_setserver(0, &dns);
#endif
    }
    netif_set_link_up(netif);
    netif_set_up(netif);
    if (config->mgmt == WifiIpManagementDynamic)
        ok = dhcp_start(netif) == ERR_OK;
    UNLOCK_TCPIP_CORE();
    return ok;
}

void wifi_net_down(Wifi* wifi) {
    LOCK_TCPIP_CORE();
    dhcp_stop(&wifi->netif);
    netif_set_down(&wifi->netif);
    netif_set_link_down(&wifi->netif);
    UNLOCK_TCPIP_CORE();
}

bool wifi_net_has_address(Wifi* wifi) {
    LOCK_TCPIP_CORE();
    const bool has = dhcp_supplied_address(&wifi->netif) != 0;
    UNLOCK_TCPIP_CORE();
    return has;
}

void wifi_net_get_ip4(Wifi* wifi, WifiIpv4Settings* out) {
    LOCK_TCPIP_CORE();
    out->address.addr = ip4_addr_get_u32(netif_ip4_addr(&wifi->netif));
    out->mask.addr = ip4_addr_get_u32(netif_ip4_netmask(&wifi->netif));
    out->gateway.addr = ip4_addr_get_u32(netif_ip4_gw(&wifi->netif));
    UNLOCK_TCPIP_CORE();
}
