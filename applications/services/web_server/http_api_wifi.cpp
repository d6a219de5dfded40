/* The "wifi" resource: scan, status, connect, disconnect, enable, disable, forget through the
 * Wi-Fi service. Each call waits for the co-processor; the service bounds every wait. */

#include "http_api_wifi.h"

#include "http_api_wifi_parse.h"
#include "web_server_i.h"

#include <wifi.h>

#include <cjson/cJSON.h>

#include "core/log.h"
#include "core/record.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#define TAG "HttpWiFi"
// Both the length of the result array and the limit handed to wifi_scan, so the two must stay the
// same number.
#define API_WIFI_SCAN_ROOM 20

namespace {

struct WifiResponseData {
    int code;
    const char* message;
};

// Indexed by WifiStatus, so the rows must keep the order of that enum. Row 1 doubles as the answer
// for values beyond the table. The text of row 0 is not sent from here, as success goes through
// http_api_reply_ok.
const WifiResponseData wifi_response_data[] = {
    {200, "OK"},
    {500, "Generic error"},
    {400, "Not initialized"},
    {400, "Already initialized"},
    {503, "Failed to initialize"},
    {400, "Already connected"},
    {400, "Access point not found"},
    {400, "Improper command for current state"},
};

// Indexed by the service's state number; the status handler bounds the number before it looks
// here.
const char* const wifi_state[] = {"disabled", "enabled", "connected"};
const char* const wifi_ip_method[] = {"static", "dhcp"};
const char* const wifi_ip_type[] = {"ipv4", "ipv6"};

/* The service, once it runs (a server without it answers Generic error). */
Wifi* wifi_service() {
    // Kept between calls once the record has been opened. While the record does not exist the
    // pointer stays null, so the next request looks again and a service that starts late is still
    // found.
    static Wifi* wifi = nullptr;
    if (wifi == nullptr && ruvo_record_exists(RECORD_WIFI))
        wifi = static_cast<Wifi*>(ruvo_record_open(RECORD_WIFI));
    return wifi;
}

// Turns a service status into the HTTP answer. The value is widened to size_t first, so a negative
// one would become very large and be caught by the same bound check as one past the end.
void reply_status(struct mg_connection* c, WifiStatus status) {
    size_t row = status;
    if (row >= sizeof(wifi_response_data) / sizeof(wifi_response_data[0])) {
        RUVO_LOG_W(TAG, "Unknown wifi status: %d, return generic error", (int)status);
        row = 1;
    }
    if (row == WifiStatusOk)
        http_api_reply_ok(c);
    else
        http_api_reply_error(c, wifi_response_data[row].code, wifi_response_data[row].message);
}

// Takes ownership of `root` and deletes it on both paths, so callers must not touch it afterwards.
// A null root, or a tree that cannot be printed, gives a 500 answer. The printed text is a
// separate allocation, which is why the tree can go before the reply is sent.
void reply_json(struct mg_connection* c, cJSON* root) {
    char* text = root ? cJSON_Print(root) : nullptr;
    cJSON_Delete(root);
    if (text == nullptr) {
        http_api_reply_error(c, 500, "Generic error");
        return;
    }
    mg_http_reply(c, 200, HTTP_API_JSON_HEADERS, "%s\n", text);
    free(text);
}

/* A radio's text field up to its bound. */
void add_field(cJSON* object, const char* key, const char* field, size_t size) {
    // The field may fill its whole array with no terminator, so it is measured with strnlen and
    // terminated in this copy. The extra byte leaves room for the terminator of a name of full
    // length, and the smaller of the two bounds keeps a larger `size` from overrunning the copy.
    char text[WIFI_SSID_SIZE + 1];
    const size_t n = strnlen(field, size < WIFI_SSID_SIZE ? size : WIFI_SSID_SIZE);
    memcpy(text, field, n);
    text[n] = '\0';
    cJSON_AddStringToObject(object, key, text);
}

// The mode comes from the radio as a plain byte, so it is checked before it indexes the name
// table.
const char* security_name(uint8_t mode) {
    return mode < WifiSecurityModeCount ? api_wifi_security_modes[mode] : "Unknown";
}

// Scans while the request waits and lists what was found. As in the other handlers here, leftover
// path text such as "networks/x" returns false with no reply sent; once true is returned, a reply
// has been made.
bool api_wifi_get_networks_callback(RuvoString* path, struct mg_connection* c, struct mg_http_message*, void*) {
    if (!ruvo_string_empty(path))
        return false;
    Wifi* wifi = wifi_service();
    if (wifi == nullptr) {
        reply_status(c, WifiStatusError);
        return true;
    }
    WifiScanResult* results = static_cast<WifiScanResult*>(calloc(API_WIFI_SCAN_ROOM, sizeof(WifiScanResult)));
    size_t count = 0;
    // A failed allocation is folded into the error status, so one branch answers both failures;
    // freeing a null pointer there does nothing.
    const WifiStatus status = results ? wifi_scan(wifi, results, &count, API_WIFI_SCAN_ROOM) : WifiStatusError;
    if (status != WifiStatusOk) {
        reply_status(c, status);
        free(results);
        return true;
    }
    cJSON* root = cJSON_CreateObject();
    cJSON_AddNumberToObject(root, "count", (double)count);
    cJSON* networks = cJSON_AddArrayToObject(root, "networks");
    for (size_t i = 0; i < count; i++) {
        cJSON* n = cJSON_CreateObject();
        add_field(n, "ssid", results[i].ssid, WIFI_SSID_SIZE);
        cJSON_AddStringToObject(n, "security", security_name(results[i].security_mode));
        cJSON_AddNumberToObject(n, "rssi", results[i].rssi);
        cJSON_AddItemToArray(networks, n);
    }
    // cJSON has copied the strings and numbers into the tree, so the scan results can be released
    // before it is printed.
    free(results);
    reply_json(c, root);
    return true;
}

bool api_wifi_get_status_callback(RuvoString* path, struct mg_connection* c, struct mg_http_message*, void*) {
    if (!ruvo_string_empty(path))
        return false;
    Wifi* wifi = wifi_service();
    WifiInfo info;
    // Fields that the service leaves alone then read as zero rather than as stack contents.
    memset(&info, 0, sizeof(info));
    const WifiStatus status = wifi ? wifi_get_info(wifi, &info) : WifiStatusError;
    if (status != WifiStatusOk) {
        reply_status(c, status);
        return true;
    }
    cJSON* root = cJSON_CreateObject();
    // A state above WifiStateUp is reported as WifiStateDeinit, which keeps the index inside
    // wifi_state.
    const uint8_t state = info.state <= WifiStateUp ? info.state : WifiStateDeinit;
    cJSON_AddStringToObject(root, "state", wifi_state[state]);
    // Network details are added for a connected radio alone; in the other states the answer holds
    // just "state".
    if (state == WifiStateUp) {
        add_field(root, "ssid", info.ssid, WIFI_SSID_SIZE);
        cJSON_AddStringToObject(root, "security", security_name(info.securiy_mode));
        cJSON* ip = cJSON_AddObjectToObject(root, "ip_config");
        const WifiIpConfig& config = info.ip_config;
        cJSON_AddStringToObject(ip, "ip_method", wifi_ip_method[config.mgmt == WifiIpManagementDynamic ? 1 : 0]);
        cJSON_AddStringToObject(ip, "ip_type", wifi_ip_type[config.type == WifiIpTypeV6 ? 1 : 0]);
        char address[48];
        if (config.type == WifiIpTypeV6) {
            // Each word is in host order with its first group in the upper half: 0x20010DB8 prints
            // as "2001:DB8". Zero groups are written as "0", not shortened to "::". The longest
            // text is 8 * 4 digits and 7 colons, 39 characters, which fits the buffer with its
            // terminator.
            uint32_t w[4];
            memcpy(w, &config.ip6.global, sizeof(w));
            snprintf(address, sizeof(address), "%X:%X:%X:%X:%X:%X:%X:%X", (unsigned)(w[0] >> 16),
                     (unsigned)(w[0] & 0xFFFF), (unsigned)(w[1] >> 16), (unsigned)(w[1] & 0xFFFF),
                     (unsigned)(w[2] >> 16), (unsigned)(w[2] & 0xFFFF), (unsigned)(w[3] >> 16),
                     (unsigned)(w[3] & 0xFFFF));
        } else {
            const uint8_t* a = config.ip4.address.bytes;
            snprintf(address, sizeof(address), "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
        }
        cJSON_AddStringToObject(ip, "address", address);
    }
    reply_json(c, root);
    return true;
}

// The body is parsed before the service is looked up, so a malformed request gets its 400 with the
// parser's text even when Wi-Fi is not running.
bool api_wifi_connect_callback(RuvoString* path, struct mg_connection* c, struct mg_http_message* hm, void*) {
    if (!ruvo_string_empty(path))
        return false;
    WifiCredentials credentials;
    WifiIpConfig config;
    char error[160];
    if (!api_wifi_parse_connect(hm->body.buf, hm->body.len, &credentials, &config, error, sizeof(error))) {
        http_api_reply_error(c, 400, error);
        return true;
    }
    Wifi* wifi = wifi_service();
    reply_status(c, wifi ? wifi_connect(wifi, &credentials, &config) : WifiStatusError);
    return true;
}

// Shared body of the commands that take no arguments: path check, service lookup, the call, and
// its status as the reply. `call` runs only with a service that was found.
bool simple_call(RuvoString* path, struct mg_connection* c, WifiStatus (*call)(Wifi*)) {
    if (!ruvo_string_empty(path))
        return false;
    Wifi* wifi = wifi_service();
    reply_status(c, wifi ? call(wifi) : WifiStatusError);
    return true;
}

bool api_wifi_disconnect_callback(RuvoString* path, struct mg_connection* c, struct mg_http_message*, void*) {
    return simple_call(path, c, wifi_disconnect);
}

bool api_wifi_enable_callback(RuvoString* path, struct mg_connection* c, struct mg_http_message*, void*) {
    return simple_call(path, c, wifi_init);
}

bool api_wifi_disable_callback(RuvoString* path, struct mg_connection* c, struct mg_http_message*, void*) {
    return simple_call(path, c, wifi_deinit);
}

bool api_wifi_forget_callback(RuvoString* path, struct mg_connection* c, struct mg_http_message*, void*) {
    if (!ruvo_string_empty(path))
        return false;
    http_api_reply_error(c, 400, "Not implemented");
    return true;
}

// Fills the address, the method and the hook of a row and leaves the remaining pointers null. The
// values are positional, so they must follow the member order of HttpHandler.
#define WIFI_ROW(uri, method, hook) \
    {uri, method, HttpHandlerCustom, nullptr, nullptr, hook, nullptr, nullptr, nullptr, nullptr}

const HttpHandler API_WIFI_HANDLERS[] = {
    WIFI_ROW("networks", "GET", api_wifi_get_networks_callback),
    WIFI_ROW("connect", "POST", api_wifi_connect_callback),
    WIFI_ROW("disconnect", "POST", api_wifi_disconnect_callback),
    WIFI_ROW("forget", "POST", api_wifi_forget_callback),
    WIFI_ROW("enable", "POST", api_wifi_enable_callback),
    WIFI_ROW("disable", "POST", api_wifi_disable_callback),
    WIFI_ROW("status", "GET", api_wifi_get_status_callback),
};

} // namespace

extern "C" {

void* http_api_wifi_alloc(void) {
    return http_api_sub_table_alloc(API_WIFI_HANDLERS, sizeof(API_WIFI_HANDLERS) / sizeof(API_WIFI_HANDLERS[0]));
}

void http_api_wifi_free(void* context) {
    http_api_sub_table_free(context);
}

// Second step of the dispatch: the rest of the path is matched against the table above. `context`
// must be the pointer from http_api_wifi_alloc, since the cast does not check it.
bool http_api_wifi_callback(RuvoString* path, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    return http_handle_request(path, &static_cast<ApiSubTableCtx*>(context)->handlers, c, hm);
}

} // extern "C"
