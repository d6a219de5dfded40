#pragma once

/* The API rows "wifi" and "ble": their sub-tables lead to the radios' services. */

#include "web_server.h"

#ifdef __cplusplus
extern "C" {
#endif

void* http_api_wifi_alloc(void);
void http_api_wifi_free(void* context);
bool http_api_wifi_callback(RuvoString* path, struct mg_connection* c, struct mg_http_message* hm, void* context);

void* http_api_ble_alloc(void);
void http_api_ble_free(void* context);
bool http_api_ble_callback(RuvoString* path, struct mg_connection* c, struct mg_http_message* hm, void* context);

#ifdef __cplusplus
}
#endif
