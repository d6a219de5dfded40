#pragma once

/* The bridge's topic scheme: "api/" + API path + "/get/", "/post/" or "/delete/" + "request",
 * optionally one separator character and a query. */

#include <mongoose.h>

#include "core/string.h"

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Longest query the bridge passes on. */
#define MQTT_TOPIC_MAX_QUERY 200

/* For a request topic: the HTTP request line without the protocol ("GET /api/status" or
 * "GET /api/storage/list?path=/ext") and the topic its answer goes to. False for anything else:
 * no table row, the bridge's own response topics, and queries that are empty of meaning for a
 * request line (a blank, a control byte, more than MQTT_TOPIC_MAX_QUERY bytes). */
bool mqtt_parse_topic(struct mg_str topic, RuvoString* http_request, RuvoString* response_topic);

#ifdef __cplusplus
}
#endif
