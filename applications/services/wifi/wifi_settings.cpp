/* The settings file: every rule must hold, or the load fails and the defaults replace it. */

#include "wifi.h"

#include <json_parse.h>
#include <settings/json_config.h>

#include <check.h>
#include <log.h>
#include <record.h>

#include <storage.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#define SETTINGS_PATH "/data/settings.json"
/* A settings file is small; anything larger is not ours. */
#define SETTINGS_MAX_SIZE 4096

// Entry i is the file's name for WifiSecurityMode value i, used both ways: name_index turns a name
// into the mode and wifi_settings_print turns the mode into a name. The order must follow the
// enum, or a stored "wpa2" (entry 2) would load as another mode.
extern "C" const char* const wifi_settings_security_str[WifiSecurityModeCount] = {
    "open", "wpa", "wpa2", "wep", "wpa_enterprise", "wpa2_enterprise", "wpa_wpa2_mixed", "wpa3",
    "wpa3_transition", "wpa3_enterprise", "wpa3_transition_enterprise",
};

namespace {

// The position found here is cast straight to WifiIpType, so the order must match that enum.
const char* const ip_type_str[] = {"ipv4", "ipv6"};
const char* const ip_mgmt_str[] = {"static", "dhcp"};

// Finds a JSON string's position in a table, ignoring case: "DHCP" gives 1 in ip_mgmt_str. A
// missing member, a value of another type and an unknown name give -1 alike, so callers need one
// test for the three.
int name_index(const cJSON* item, const char* const* names, size_t count) {
    if (!cJSON_IsString(item))
        return -1;
    for (size_t i = 0; i < count; i++)
        if (strcasecmp(item->valuestring, names[i]) == 0)
            return (int)i;
    return -1;
}

/* "%u.%u.%u.%u", each part 0 to 255, nothing after. */
bool parse_ipv4(const cJSON* item, WifiIpv4* out) {
    if (!cJSON_IsString(item))
        return false;
    unsigned a, b, c, d;
    char rest;
    if (sscanf(item->valuestring, "%3u.%3u.%3u.%3u%c", &a, &b, &c, &d, &rest) != 4)
        return false;
    if (a > 255 || b > 255 || c > 255 || d > 255)
        return false;
    out->bytes[0] = (uint8_t)a;
    out->bytes[1] = (uint8_t)b;
    out->bytes[2] = (uint8_t)c;
    out->bytes[3] = (uint8_t)d;
    return true;
}

void print_ipv4(cJSON* object, const char* key, const WifiIpv4& ip) {
    char text[16];
    snprintf(text, sizeof(text), "%hhu.%hhu.%hhu.%hhu", ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]);
    cJSON_AddStringToObject(object, key, text);
}

/* A field's text up to its bound. */
void add_field(cJSON* object, const char* key, const char* field, size_t size) {
    // The copy is needed because a completely filled field has no terminator for cJSON to stop at.
    // The size passed in must not exceed WIFI_PASSPHRASE_SIZE.
    char text[WIFI_PASSPHRASE_SIZE + 1];
    const size_t n = strnlen(field, size);
    memcpy(text, field, n);
    text[n] = '\0';
    cJSON_AddStringToObject(object, key, text);
}

} // namespace

extern "C" {

// Text of size characters or more is cut at size and leaves no terminator, so readers must bound
// the field, as add_field does with strnlen. Shorter text is followed by zeros up to the end of
// the field.
void wifi_copy_text(char* field, size_t size, const char* text) {
    memset(field, 0, size);
    const size_t n = strnlen(text, size);
    memcpy(field, text, n);
}

// Checks the members in turn into a local copy and writes *settings once everything has passed, so
// the caller's settings survive a refused text. A break leaves the block with ok still false and
// reaches the one cJSON_Delete.
bool wifi_settings_parse(const char* text, size_t size, WifiSettings* settings) {
    ruvo_check(settings);
    cJSON* root = json_parse_limited(text, size);
    if (root == nullptr)
        return false;
    WifiSettings s;
    // Members the text may omit stay zero: the passphrase of an open network and the addresses
    // under DHCP.
    memset(&s, 0, sizeof(s));
    bool ok = false;
    do {
        const cJSON* version = cJSON_GetObjectItem(root, "version");
        // Compared as a double so that a version of 0.5 is refused; its integer value would be cut
        // to 0.
        if (!cJSON_IsNumber(version) || version->valuedouble != 0)
            break;
        const cJSON* enabled = cJSON_GetObjectItem(root, "enabled");
        if (!cJSON_IsBool(enabled))
            break;
        s.enabled = cJSON_IsTrue(enabled);

        const cJSON* credentials = cJSON_GetObjectItem(root, "credentials");
        if (!cJSON_IsObject(credentials))
            break;
        const cJSON* ssid = cJSON_GetObjectItem(credentials, "ssid");
        const int security =
            name_index(cJSON_GetObjectItem(credentials, "security"), wifi_settings_security_str, WifiSecurityModeCount);
        if (!cJSON_IsString(ssid) || security < 0)
            break;
        wifi_copy_text(s.credentials.ssid, WIFI_SSID_SIZE, ssid->valuestring);
        s.credentials.security_mode = (WifiSecurityMode)security;
        // An open network needs no "psk", and one that is present is ignored. For the other modes
        // a missing "psk" refuses the text.
        if (security != WifiSecurityModeOpen) {
            const cJSON* psk = cJSON_GetObjectItem(credentials, "psk");
            if (!cJSON_IsString(psk))
                break;
            wifi_copy_text(s.credentials.passphrase, WIFI_PASSPHRASE_SIZE, psk->valuestring);
        }

        const cJSON* ip = cJSON_GetObjectItem(root, "ip");
        if (!cJSON_IsObject(ip))
            break;
        const int type = name_index(cJSON_GetObjectItem(ip, "type"), ip_type_str, 2);
        const int mgmt = name_index(cJSON_GetObjectItem(ip, "mgmt"), ip_mgmt_str, 2);
        if (type < 0 || mgmt < 0)
            break;
        s.ip_config.type = (WifiIpType)type;
        s.ip_config.mgmt = mgmt == 0 ? WifiIpManagementStatic : WifiIpManagementDynamic;
        if (s.ip_config.mgmt == WifiIpManagementStatic) {
            /* IPv6 addresses have no text form here: a static IPv6 configuration cannot load. */
            const cJSON* values = cJSON_GetObjectItem(ip, "settings");
            if (!cJSON_IsObject(values) || s.ip_config.type != WifiIpTypeV4)
                break;
            if (!parse_ipv4(cJSON_GetObjectItem(values, "address"), &s.ip_config.ip4.address) ||
                !parse_ipv4(cJSON_GetObjectItem(values, "netmask"), &s.ip_config.ip4.mask) ||
                !parse_ipv4(cJSON_GetObjectItem(values, "gateway"), &s.ip_config.ip4.gateway))
                break;
        }
        ok = true;
    } while (false);
    // The strings in the tree were copied into s, so s holds no pointer into what is freed here.
    cJSON_Delete(root);
    if (ok)
        *settings = s;
    return ok;
}

// The caller owns the returned text and releases it with free. Null means that the tree's root or
// the text could not be allocated.
char* wifi_settings_print(const WifiSettings* settings) {
    ruvo_check(settings);
    cJSON* root = cJSON_CreateObject();
    if (root == nullptr)
        return nullptr;
    cJSON_AddNumberToObject(root, "version", 0);
    cJSON_AddBoolToObject(root, "enabled", settings->enabled);
    cJSON* credentials = cJSON_AddObjectToObject(root, "credentials");
    const WifiCredentials& c = settings->credentials;
    add_field(credentials, "ssid", c.ssid, WIFI_SSID_SIZE);
    // A mode of WifiSecurityModeCount or above is written as entry 0, "open", which keeps the
    // table lookup below within its bounds.
    const uint8_t security = c.security_mode < WifiSecurityModeCount ? c.security_mode : 0;
    if (security != WifiSecurityModeOpen)
        add_field(credentials, "psk", c.passphrase, WIFI_PASSPHRASE_SIZE);
    cJSON_AddStringToObject(credentials, "security", wifi_settings_security_str[security]);
    cJSON* ip = cJSON_AddObjectToObject(root, "ip");
    const WifiIpConfig& config = settings->ip_config;
    cJSON_AddStringToObject(ip, "type", ip_type_str[config.type == WifiIpTypeV6 ? 1 : 0]);
    cJSON_AddStringToObject(ip, "mgmt", ip_mgmt_str[config.mgmt == WifiIpManagementDynamic ? 1 : 0]);
    // Addresses are written for static IPv4 alone; under DHCP the parser does not look for
    // "settings".
    if (config.mgmt == WifiIpManagementStatic && config.type == WifiIpTypeV4) {
        cJSON* values = cJSON_AddObjectToObject(ip, "settings");
        print_ipv4(values, "address", config.ip4.address);
        print_ipv4(values, "netmask", config.ip4.mask);
        print_ipv4(values, "gateway", config.ip4.gateway);
    }
    char* text = cJSON_Print(root);
    cJSON_Delete(root);
    return text;
}

// False covers both a file that could not be read within SETTINGS_MAX_SIZE and a text that
// wifi_settings_parse refused. In both cases *settings keeps its earlier content.
bool wifi_settings_load(WifiSettings* settings) {
    char* text = nullptr;
    size_t size = 0;
    bool ok = false;
    if (json_config_load_text(SETTINGS_PATH, SETTINGS_MAX_SIZE, &text, &size) == JsonConfigStatusOk) {
        ok = wifi_settings_parse(text, size, settings);
        free(text);
    }
    return ok;
}

bool wifi_settings_save(const WifiSettings* settings) {
    char* text = wifi_settings_print(settings);
    // Without a text the save ends before it touches the file.
    if (text == nullptr)
        return false;
    const bool ok = json_config_save_text(SETTINGS_PATH, text, strlen(text));
    free(text);
    return ok;
}

} // extern "C"
