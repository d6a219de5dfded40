#include "http_api_peer.h"

#include <usb_network.h>
#include <usb_network_settings.h>

#include "core/record.h"

#include <cstring>

extern "C" bool http_api_peer_is_usb_host(struct mg_connection* c) {
    if (!ruvo_record_exists(RECORD_USB_NETWORK)) {
        return false;
    }
    UsbNetwork* usb = static_cast<UsbNetwork*>(ruvo_record_open(RECORD_USB_NETWORK));
    ip4_addr_t peer;
    memcpy(&peer.addr, c->rem.ip, 4);
    /* A peer on another interface may hold the same numbers: it must have come in on the USB
     * interface, whose address the connection's local end then has. */
    bool on_usb = false;
    if (usb->netif != nullptr) {
        uint32_t local = 0;
        memcpy(&local, c->loc.ip, 4);
        on_usb = ip4_addr_get_u32(netif_ip4_addr(usb->netif)) == local;
    }
    bool pool = on_usb && usb_network_is_dhcp_addr(usb, &peer);
    ruvo_record_close(RECORD_USB_NETWORK);
    return pool;
}

extern "C" const char* http_api_device_hostname(void) {
    /* The link's settings are loaded before its record exists. */
    if (!ruvo_record_exists(RECORD_USB_NETWORK)) {
        return nullptr;
    }
    return usb_network_settings_get_hostname();
}
