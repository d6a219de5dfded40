#pragma once

/* Who the peer of an API request is, for the access rule's bypass. */

#include <mongoose.h>

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The peer holds one of the USB link's DHCP pool addresses and came in on the USB interface. */
bool http_api_peer_is_usb_host(struct mg_connection* c);
/* The device's own host name (its ".local" name without the suffix), or NULL. */
const char* http_api_device_hostname(void);

#ifdef __cplusplus
}
#endif
