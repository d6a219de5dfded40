/*
 * Turns the JSON body of a connect request into credentials and an IP configuration, or into one
 * error text for the client. Members are checked in a fixed order and the first one that fails
 * decides the text. Static addresses go through the IPv4 or IPv6 text parsers, which can also be
 * called on their own. Results are built in local copies and handed out only after everything has
 * passed, so a refused body leaves the caller's structures as they were.
 */
#include "http_api_wifi_parse.h"

#include <json_parse.h>

#include <cstdio>
#include <cstring>

// Read in both directions: the connect parser searches it by name and the Wi-Fi replies index it
// by mode, so the order must follow the enum. A mode added to the enum without a name here would
// leave a null entry, which the search would pass to strcmp.
extern "C" const char* const api_wifi_security_modes[WifiSecurityModeCount] = {
    "Open", "WPA", "WPA2", "WEP", "WPA (Enterprise)", "WPA2 (Enterprise)", "WPA/WPA2", "WPA3",
    "WPA2/WPA3", "WPA3 (Enterprise)", "WPA2/WPA3 (Enterprise)",
};

namespace {

// A member that is absent and one of another type both give null, so callers treat a number where
// text belongs as missing.
const cJSON* string_member(const cJSON* object, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    return cJSON_IsString(item) ? item : nullptr;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* Groups of 1 to 4 hex digits separated by ':' between `p` and `end`; false on anything else. */
bool parse_groups(const char* p, const char* end, uint16_t* groups, int max, int* count) {
    *count = 0;
    if (p == end)
        return true;
    for (;;) {
        int digits = 0;
        unsigned value = 0;
        // Reads up to five digits although four are allowed: the fifth is what reveals a group
        // that is too long, and stopping there keeps `value` from overflowing.
        while (p < end && hex_digit(*p) >= 0 && digits < 5) {
            value = value * 16 + (unsigned)hex_digit(*p++);
            digits++;
        }
        if (digits == 0 || digits > 4 || *count >= max)
            return false;
        groups[(*count)++] = (uint16_t)value;
        if (p == end)
            return true;
        // A separator must be followed by another group, so "1:" is refused here, while "1::2"
        // never arrives whole because the caller splits it at the gap.
        if (*p++ != ':' || p == end)
            return false;
    }
}

/* "Key %s is missing" unless the member is text; the value otherwise. */
const char* need(const cJSON* object, const char* key, char* error, size_t error_size) {
    const cJSON* item = string_member(object, key);
    if (item == nullptr) {
        snprintf(error, error_size, "Key %s is missing", key);
        return nullptr;
    }
    return item->valuestring;
}

// Stops at the first bad address. Text that fails as IPv4 is tried as IPv6 just to choose the
// message: "::1" is reported as not being IPv4, "abc" as unparsable.
bool parse_static_ipv4(const cJSON* ip, WifiIpv4Settings* out, char* error, size_t error_size) {
    const char* const keys[] = {"address", "mask", "gateway"};
    WifiIpv4* const targets[] = {&out->address, &out->mask, &out->gateway};
    for (int i = 0; i < 3; i++) {
        const char* text = need(ip, keys[i], error, error_size);
        if (text == nullptr)
            return false;
        if (!api_wifi_parse_ipv4(text, targets[i])) {
            WifiIpv6 v6;
            if (api_wifi_parse_ipv6(text, &v6))
                snprintf(error, error_size, "Address %s is not IPv4", text);
            else
                snprintf(error, error_size, "Unable to parse %s as a valid ip", text);
            return false;
        }
    }
    return true;
}

bool parse_static_ipv6(const cJSON* ip, WifiIpv6Settings* out, char* error, size_t error_size) {
    const char* const keys[] = {"address", "gateway"};
    WifiIpv6* const targets[] = {&out->global, &out->gateway};
    for (int i = 0; i < 2; i++) {
        const char* text = need(ip, keys[i], error, error_size);
        if (text == nullptr)
            return false;
        if (!api_wifi_parse_ipv6(text, targets[i])) {
            snprintf(error, error_size, "Unable to parse %s as a valid ip", text);
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" {

// The digit and range limits are tested after each digit, so "256" and "0001" both fail and
// `value` cannot overflow. Leading zeros do not mean octal: "010" is 10. `out` may be partly
// written when the result is false.
bool api_wifi_parse_ipv4(const char* text, WifiIpv4* out) {
    const char* p = text;
    for (int i = 0; i < 4; i++) {
        unsigned value = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9') {
            value = value * 10 + (unsigned)(*p++ - '0');
            if (++digits > 3 || value > 255)
                return false;
        }
        if (digits == 0)
            return false;
        out->bytes[i] = (uint8_t)value;
        if (i < 3 && *p++ != '.')
            return false;
    }
    return *p == '\0';
}

// Splits the text at "::" and places the groups before it from the front and those after it from
// the back, leaving zeros between. "2001:db8::1" has a head of 2001 and db8 and a tail of 1,
// giving the words 0x20010DB8, 0, 0 and 1. `out` is written only on success.
bool api_wifi_parse_ipv6(const char* text, WifiIpv6* out) {
    const size_t len = strnlen(text, 64);
    if (len == 0 || len >= 64)
        return false;
    const char* end = text + len;
    const char* gap = strstr(text, "::");
    uint16_t head[8], tail[8];
    int head_count = 0, tail_count = 0;
    if (gap == nullptr) {
        if (!parse_groups(text, end, head, 8, &head_count) || head_count != 8)
            return false;
    } else {
        if (strstr(gap + 2, "::") != nullptr)
            return false;
        if (!parse_groups(text, gap, head, 7, &head_count) || !parse_groups(gap + 2, end, tail, 7, &tail_count))
            return false;
        // The gap must stand for at least one group, so seven written groups are the most that may
        // accompany it. "::" alone has none on either side and gives all zeros.
        if (head_count + tail_count > 7)
            return false;
    }
    uint16_t groups[8] = {0};
    for (int i = 0; i < head_count; i++)
        groups[i] = head[i];
    for (int i = 0; i < tail_count; i++)
        groups[8 - tail_count + i] = tail[i];
    for (int w = 0; w < 4; w++)
        out->words[w] = (uint32_t)groups[2 * w] << 16 | groups[2 * w + 1];
    return true;
}

bool api_wifi_parse_connect(
    const char* body, size_t size, WifiCredentials* credentials, WifiIpConfig* config, char* error,
    size_t error_size
) {
    cJSON* root = json_parse_limited(body, size);
    if (!cJSON_IsObject(root)) {
        snprintf(error, error_size, "Key %s is missing", "ssid");
        cJSON_Delete(root);
        return false;
    }
    WifiCredentials c;
    WifiIpConfig ip;
    memset(&c, 0, sizeof(c));
    memset(&ip, 0, sizeof(ip));
    bool ok = false;
    // Runs once; each failure breaks out to the single cleanup below. Error texts and copied
    // fields must be finished before that point, because they read strings owned by the tree.
    do {
        const char* ssid = need(root, "ssid", error, error_size);
        if (ssid == nullptr)
            break;
        const char* password = need(root, "password", error, error_size);
        if (password == nullptr)
            break;
        const char* security = need(root, "security", error, error_size);
        if (security == nullptr)
            break;
        // Starts at -1 because 0 is a valid mode, "Open". The comparison is exact, so "wpa2" is
        // refused.
        int mode = -1;
        for (int i = 0; i < WifiSecurityModeCount; i++)
            if (strcmp(security, api_wifi_security_modes[i]) == 0)
                mode = i;
        if (mode < 0) {
            snprintf(error, error_size, "%s is not valid security mode", security);
            break;
        }
        wifi_copy_text(c.ssid, WIFI_SSID_SIZE, ssid);
        wifi_copy_text(c.passphrase, WIFI_PASSPHRASE_SIZE, password);
        c.security_mode = (WifiSecurityMode)mode;

        const cJSON* ip_config = cJSON_GetObjectItemCaseSensitive(root, "ip_config");
        if (!cJSON_IsObject(ip_config)) {
            snprintf(error, error_size, "%s is missing", "ip_config");
            break;
        }
        const char* method = need(ip_config, "ip_method", error, error_size);
        if (method == nullptr)
            break;
        if (strcmp(method, "static") == 0) {
            ip.mgmt = WifiIpManagementStatic;
        } else if (strcmp(method, "dhcp") == 0) {
            ip.mgmt = WifiIpManagementDynamic;
        } else {
            snprintf(error, error_size, "%s is not valid ip_method", method);
            break;
        }
        const cJSON* type_item = string_member(ip_config, "ip_type");
        // The type may be left out for dhcp, which then means IPv4. A static setup must name it,
        // since it decides which address members are read.
        if (type_item == nullptr) {
            if (ip.mgmt != WifiIpManagementDynamic) {
                snprintf(error, error_size, "Key %s is missing", "ip_type");
                break;
            }
            ip.type = WifiIpTypeV4;
        } else if (strcmp(type_item->valuestring, "ipv4") == 0) {
            ip.type = WifiIpTypeV4;
        } else if (strcmp(type_item->valuestring, "ipv6") == 0) {
            ip.type = WifiIpTypeV6;
        } else {
            snprintf(error, error_size, "%s is not valid ip_type", type_item->valuestring);
            break;
        }
        if (ip.mgmt == WifiIpManagementStatic) {
            const bool parsed = ip.type == WifiIpTypeV4 ? parse_static_ipv4(ip_config, &ip.ip4, error, error_size)
                                                        : parse_static_ipv6(ip_config, &ip.ip6, error, error_size);
            if (!parsed)
                break;
        }
        ok = true;
    } while (false);
    cJSON_Delete(root);
    if (ok) {
        *credentials = c;
        *config = ip;
    }
    return ok;
}

} // extern "C"
