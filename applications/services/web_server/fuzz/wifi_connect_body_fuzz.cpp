/*
 * Runs raw bytes through the Wi-Fi connect body parser and aborts on a refusal without an error
 * text or on accepted settings whose security mode or address type is out of range.
 */
#include <http_api_wifi_parse.h>

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    WifiCredentials credentials;
    WifiIpConfig config;
    char error[160];
    error[0] = '\0';
    const bool ok = api_wifi_parse_connect(reinterpret_cast<const char*>(data), size, &credentials, &config,
                                           error, sizeof(error));
    /* A refusal always says why. */
    if (!ok && error[0] == '\0')
        abort();
    if (ok && (credentials.security_mode >= WifiSecurityModeCount || config.type > WifiIpTypeV6))
        abort();
    return 0;
}
