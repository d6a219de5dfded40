#pragma once

/* Settings of the USB network link: host name and the device's address, read once from
 * "/ext/data/settings/usb_network_settings.json" (never written). */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define USB_NETWORK_SETTINGS_PATH "/ext/data/settings/usb_network_settings.json"
#define USB_NETWORK_DEFAULT_HOSTNAME "zididuz"
/* One mDNS label. */
#define USB_NETWORK_HOSTNAME_MAX 63

typedef struct {
    uint8_t a, b, c, d;
} UsbNetworkIp;

typedef struct {
    UsbNetworkIp ip;
    UsbNetworkIp netmask;
    UsbNetworkIp gateway;
} UsbNetworkAddress;

/* Defaults, then the settings file through the record "storage"; logs what it took. */
void usb_network_settings_init(void);
/* The defaults alone (no file). */
void usb_network_settings_defaults(void);
/* Reads the settings file over the current values (no file: nothing changes). */
void usb_settings_load(void);
/* Applies the settings file's text (tests and the loader). */
void usb_settings_apply_json(const char* text, size_t size);
UsbNetworkAddress usb_network_settings_get_address(void);
const uint8_t* usb_network_settings_get_mac_address(void);
const char* usb_network_settings_get_hostname(void);
/* Four decimal numbers of 0 to 255 separated by dots, nothing else. */
bool usb_network_parse_ip(const char* text, UsbNetworkIp* out);
/* 1 to 63 letters, digits and "-". */
bool usb_network_hostname_valid(const char* name);

#ifdef __cplusplus
}
#endif
