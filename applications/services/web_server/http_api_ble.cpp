/* The "ble" resource: enable and disable through the BLE service, which bounds every wait. */

#include "http_api_wifi.h"

#include "web_server_i.h"

#include <ble.h>

#include "core/record.h"

#include <cstdlib>

namespace {

struct ApiBleCtx {
    HttpHandlersList_t handlers;
};

// Shared by both requests, which differ only in the service call and the error text. A non-empty
// path, meaning something follows the resource's name, is left unhandled. The record is closed
// before the reply, so neither outcome keeps it open.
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

// The handler list refers to these rows by address, so they have to stay in static storage.
const HttpHandler API_BLE_HANDLERS[] = {
    {"enable", "POST", HttpHandlerCustom, nullptr, nullptr, api_ble_enable_callback, nullptr, nullptr, nullptr,
     nullptr},
    {"disable", "POST", HttpHandlerCustom, nullptr, nullptr, api_ble_disable_callback, nullptr, nullptr, nullptr,
     nullptr},
};

} // namespace

extern "C" {

void* http_api_ble_alloc(void) {
    ApiBleCtx* ctx = static_cast<ApiBleCtx*>(calloc(1, sizeof(ApiBleCtx)));
    const size_t rows = sizeof(API_BLE_HANDLERS) / sizeof(API_BLE_HANDLERS[0]);
    // Counts down with i - 1 as the index, since an unsigned i could never fall below 0 to end the
    // loop.
    for (size_t i = rows; i > 0; i--)
        http_handler_add(&ctx->handlers, &API_BLE_HANDLERS[i - 1]);
    return ctx;
}

// Frees the list's instances and the context, but not the rows, which are static.
void http_api_ble_free(void* context) {
    ApiBleCtx* ctx = static_cast<ApiBleCtx*>(context);
    HttpHandlerInstance* instance = ctx->handlers.head;
    while (instance != nullptr) {
        // Read before the free, as the instance is gone afterwards.
        HttpHandlerInstance* next = instance->next;
        free(instance);
        instance = next;
    }
    free(ctx);
}

bool http_api_ble_callback(RuvoString* path, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    return http_handle_request(path, &static_cast<ApiBleCtx*>(context)->handlers, c, hm);
}

} // extern "C"
