#pragma once

/* The body of POST /api/wifi/connect: credentials and IP configuration, or the error text. */

#include <stdbool.h>
#include <stddef.h>

#include <wifi.h>

#ifdef __cplusplus
extern "C" {
#endif

/* API names, index = WifiSecurityMode. */
extern const char* const api_wifi_security_modes[WifiSecurityModeCount];

/* False with the reply's error text in `error` (a 400 answer). */
bool api_wifi_parse_connect(
    const char* body, size_t size, WifiCredentials* credentials, WifiIpConfig* config, char* error,
    size_t error_size
);
/* Four decimal parts of 0 to 255; network order. */
bool api_wifi_parse_ipv4(const char* text, WifiIpv4* out);
/* Eight groups with at most one "::"; each 32-bit word in host order. */
bool api_wifi_parse_ipv6(const char* text, WifiIpv6* out);

#ifdef __cplusplus
}
#endif
