/* The "ble" resource: enable and disable through the BLE service, which bounds every wait. */

#include "http_api_wifi.h"

#include "web_server_i.h"

#include <ble.h>

#include "core/record.h"

#include <cstdlib>

namespace {

bool ble_call(RuvoString* path, struct mg_connection* c, bool (*call)(Ble*), const char* error) {
    if (!ruvo_string_empty(path))
        return false;
    Ble* ble = static_cast<Ble*>(ruvo_record_open(RECORD_BLE));
    const bool ok = call(ble);
    ruvo_record_close(RECORD_BLE);
    if (ok)
        http_api_reply_ok(c);
    else
        http_api_reply_error(c, 404, error);
    return true;
}

bool api_ble_enable_callback(RuvoString* path, struct mg_connection* c, struct mg_http_message*, void*) {
    return ble_call(path, c, ble_start, "Unable to start BLE");
}

bool api_ble_disable_callback(RuvoString* path, struct mg_connection* c, struct mg_http_message*, void*) {
    return ble_call(path, c, ble_stop, "Unable to stop BLE");
}

const HttpHandler API_BLE_HANDLERS[] = {
    {"enable", "POST", HttpHandlerCustom, nullptr, nullptr, api_ble_enable_callback, nullptr, nullptr, nullptr,
     nullptr},
    {"disable", "POST", HttpHandlerCustom, nullptr, nullptr, api_ble_disable_callback, nullptr, nullptr, nullptr,
     nullptr},
};

} // namespace

extern "C" {

void* http_api_ble_alloc(void) {
    return http_api_sub_table_alloc(API_BLE_HANDLERS, sizeof(API_BLE_HANDLERS) / sizeof(API_BLE_HANDLERS[0]));
}

void http_api_ble_free(void* context) {
    http_api_sub_table_free(context);
}

bool http_api_ble_callback(RuvoString* path, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    return http_handle_request(path, &static_cast<ApiSubTableCtx*>(context)->handlers, c, hm);
}

} // extern "C"
