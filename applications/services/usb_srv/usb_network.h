#pragma once

/* The USB network link: the lwIP interface "EX" on the NCM data path, with the device's fixed
 * address, the DHCP pool of three addresses, mDNS and the iperf server. */

#include <stdbool.h>
#include <stdint.h>

#include <lwip/ip_addr.h>
#include <lwip/netif.h>

#include <dhserver.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_USB_NETWORK "usb_network"
#define USB_NETWORK_POOL_SIZE 3
#define USB_NETWORK_LEASE_S   86400

typedef struct {
    struct netif netif_data;
    struct netif* netif;
    dhcp_config_t dhcp_config;
    dhcp_entry_t dhcp_entries[USB_NETWORK_POOL_SIZE];
} UsbNetwork;

/* Before the USB stack starts: settings, the interface's set-up asked of the TCP/IP thread, the
 * record. */
void usb_network_init(void);
/* Whether `address` (network byte order) is one of the pool's addresses. */
bool usb_network_is_dhcp_addr(UsbNetwork* network, const ip4_addr_t* address);
/* Fills the pool after the device's address, skipping the device's octet and 0 and, as never
 * valid for a host, the subnet's broadcast address. */
void usb_network_fill_pool(dhcp_entry_t* entries, int count, ip4_addr_t device, ip4_addr_t netmask);

/* One received frame into `network`'s interface (the NCM receive callback's work). */
void usb_network_receive(UsbNetwork* network, const uint8_t* src, uint16_t size);

/* The interface's callbacks (on the TCP/IP thread). */
err_t usb_network_netif_init_cb(struct netif* netif);
err_t usb_network_linkoutput_fn(struct netif* netif, struct pbuf* p);

#ifdef __cplusplus
}
#endif
