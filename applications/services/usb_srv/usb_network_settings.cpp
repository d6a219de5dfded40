/*
 * Holds the link's host name and addresses in module variables, filled from built-in defaults and
 * then from a JSON file. usb_network_settings_init sets the defaults first, so a missing,
 * unreadable or partly wrong file leaves usable values. Each value is checked on its own and
 * replaces the current one only when valid. The getters read these variables without a lock, so
 * loading has to be finished before other threads ask.
 */
#include "usb_network_settings.h"

#include <cstdlib>
#include <cstring>

#include <json_parse.h>

#include <check.h>
#include <log.h>
#include <record.h>
#include <string.h>

#include <ruvo_hal_device_info.h>
#include <storage.h>

#define TAG "UsbNetCfg"

namespace {

const UsbNetworkAddress default_address = {
    .ip = {10, 0, 4, 20},
    .netmask = {255, 255, 255, 0},
    .gateway = {0, 0, 0, 0},
};

UsbNetworkAddress address = default_address;
RuvoString* hostname = nullptr;

// A missing key, a value that is not a string and a malformed address all leave the target as it
// was. Parsing goes into a local first, so a half-read address never reaches it.
void apply_ip(const cJSON* root, const char* key, UsbNetworkIp* target) {
    const cJSON* item = cJSON_GetObjectItem(root, key);
    if (!cJSON_IsString(item))
        return;
    UsbNetworkIp value;
    if (usb_network_parse_ip(item->valuestring, &value))
        *target = value;
}

} // namespace

bool usb_network_parse_ip(const char* text, UsbNetworkIp* out) {
    if (text == nullptr)
        return false;
    uint8_t parts[4];
    const char* p = text;
    for (int i = 0; i < 4; i++) {
        if (*p < '0' || *p > '9')
            return false;
        unsigned value = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9') {
            value = value * 10 + (unsigned)(*p - '0');
            // Checked at each digit, so the value never exceeds 999 and cannot overflow.
            if (++digits > 3 || value > 255)
                return false;
            p++;
        }
        parts[i] = (uint8_t)value;
        if (i < 3) {
            if (*p != '.')
                return false;
            p++;
        }
    }
    if (*p != '\0')
        return false;
    *out = {parts[0], parts[1], parts[2], parts[3]};
    return true;
}

bool usb_network_hostname_valid(const char* name) {
    if (name == nullptr)
        return false;
    const size_t len = strlen(name);
    if (len == 0 || len > USB_NETWORK_HOSTNAME_MAX)
        return false;
    // A dot is refused as well, which keeps the name a single label.
    for (size_t i = 0; i < len; i++) {
        const char c = name[i];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-';
        if (!ok)
            return false;
    }
    return true;
}

void usb_settings_apply_json(const char* text, size_t size) {
    cJSON* root = json_parse_limited(text, size);
    if (root == nullptr) {
        RUVO_LOG_W(TAG, "Failed to parse settings file");
        return;
    }
    const cJSON* name = cJSON_GetObjectItem(root, "hostname");
    if (cJSON_IsString(name)) {
        /* The name is an mDNS label and goes into the URL descriptor: refuse what neither can
         * carry. */
        if (usb_network_hostname_valid(name->valuestring))
            ruvo_string_set_str(hostname, name->valuestring);
        else
            RUVO_LOG_W(
                TAG, "Hostname refused (1 to 63 letters, digits or '-'), keeping %s",
                ruvo_string_get_cstr(hostname)
            );
    }
    apply_ip(root, "ip", &address.ip);
    apply_ip(root, "netmask", &address.netmask);
    address.gateway = {0, 0, 0, 0};
    // Frees the strings found above too, so nothing may point into the tree after this.
    cJSON_Delete(root);
}

void usb_settings_load(void) {
    Storage* storage = static_cast<Storage*>(ruvo_record_open(RECORD_STORAGE));
    File* file = storage_file_alloc(storage);
    if (storage_file_open(file, USB_NETWORK_SETTINGS_PATH, FSAM_READ, FSOM_OPEN_EXISTING)) {
        const uint64_t size = storage_file_size(file);
        if (size == 0) {
            RUVO_LOG_W(TAG, "Settings file size is 0");
        } else {
            /* A settings file is small; anything larger is not ours. */
            const size_t wanted = size > 4096 ? 4096 : (size_t)size;
            char* text = static_cast<char*>(malloc(wanted + 1));
            const size_t got = storage_file_read(file, text, wanted);
            // A short read would hand over cut JSON, so the current values are kept instead.
            if (got != wanted)
                RUVO_LOG_W(TAG, "Failed to read settings file");
            else
                usb_settings_apply_json(text, got);
            free(text);
        }
    }
    storage_file_close(file);
    storage_file_free(file);
    ruvo_record_close(RECORD_STORAGE);
}

void usb_network_settings_defaults(void) {
    // The string is allocated once and reused, so the defaults can be restored repeatedly without
    // a leak.
    if (hostname == nullptr)
        hostname = ruvo_string_alloc();
    ruvo_string_set_str(hostname, USB_NETWORK_DEFAULT_HOSTNAME);
    address = default_address;
}

void usb_network_settings_init(void) {
    usb_network_settings_defaults();
    usb_settings_load();
    RUVO_LOG_D(TAG, "Hostname: %s", ruvo_string_get_cstr(hostname));
    RUVO_LOG_D(TAG, "IP: %d.%d.%d.%d", address.ip.a, address.ip.b, address.ip.c, address.ip.d);
    RUVO_LOG_D(
        TAG, "Netmask: %d.%d.%d.%d", address.netmask.a, address.netmask.b, address.netmask.c,
        address.netmask.d
    );
}

UsbNetworkAddress usb_network_settings_get_address(void) {
    return address;
}

// Answers the device's BLE address unchanged; the network interface flips a bit in its own copy.
const uint8_t* usb_network_settings_get_mac_address(void) {
    return ruvo_hal_version_get_ble_mac();
}

const char* usb_network_settings_get_hostname(void) {
    // Stops a caller that asks before the defaults have created the string.
    ruvo_check(hostname != nullptr);
    return ruvo_string_get_cstr(hostname);
}
