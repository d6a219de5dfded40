/*
 * Translates a request topic into an HTTP request line and a response topic by looking it up in a
 * fixed table. Each row allows one path with one method, so a path that takes several methods has
 * several rows. A topic has to match the prefix, a row's path, its method part and the request
 * word in turn; what remains may carry a query, which is checked before it is copied.
 */
#include "mqtt_topic.h"

#include <cstring>

namespace {

typedef struct {
    const char* path;
    // Index into mqtt_api_methods: 0 is GET, 1 is POST, 2 is DELETE. Reordering that array changes
    // the meaning of every row.
    uint8_t method;
    /* The resource's own path where it is not the topic's ("storage/delete" is served by the
     * removal resource). */
    const char* http_path;
} MqttApiRow;

typedef struct {
    const char* topic_part;
    const char* http_method;
} MqttApiMethod;

const MqttApiMethod mqtt_api_methods[] = {
    {"/get/", "GET"},
    {"/post/", "POST"},
    {"/delete/", "DELETE"},
};

const MqttApiRow mqtt_api_table[] = {
    {"version", 0, nullptr},
    {"status", 0, nullptr},
    {"status/system", 0, nullptr},
    {"status/power", 0, nullptr},
    {"display/draw", 1, nullptr},
    {"display/draw", 2, nullptr},
    {"audio/play", 1, nullptr},
    {"audio/play", 2, nullptr},
    {"display/brightness", 0, nullptr},
    {"display/brightness", 1, nullptr},
    {"audio/volume", 0, nullptr},
    {"audio/volume", 1, nullptr},
    {"input", 1, nullptr},
    {"assets/upload", 1, nullptr},
    {"assets/upload", 2, nullptr},
    {"storage/write", 1, nullptr},
    {"storage/read", 0, nullptr},
    {"storage/list", 0, nullptr},
    {"storage/delete", 2, "storage/remove"},
    {"storage/mkdir", 1, nullptr},
};

// These are arrays, not pointers, because sizeof minus 1 is used below as the text length.
const char API_PREFIX[] = "api/";
const char RESPONSE_SUFFIX[] = "/response";
const char REQUEST_WORD[] = "request";

bool starts_with(struct mg_str s, const char* prefix) {
    size_t n = strlen(prefix);
    return s.len >= n && memcmp(s.buf, prefix, n) == 0;
}

/* A query goes raw into the request line: nothing that could end or split it. */
bool query_is_safe(struct mg_str query) {
    if (query.len > MQTT_TOPIC_MAX_QUERY) {
        return false;
    }
    for (size_t i = 0; i < query.len; i++) {
        unsigned char ch = (unsigned char)query.buf[i];
        // Bytes from 0x80 up pass, as the comparison is unsigned. A NUL is refused too; it would
        // cut the query short in the %.*s below.
        if (ch <= 0x20 || ch == 0x7f) {
            return false;
        }
    }
    return true;
}

} // namespace

// Writes both strings only when it returns true; on false they are left as they were.
extern "C" bool mqtt_parse_topic(struct mg_str topic, RuvoString* http_request, RuvoString* response_topic) {
    const size_t suffix_len = sizeof(RESPONSE_SUFFIX) - 1;
    if (!starts_with(topic, API_PREFIX) ||
        (topic.len >= suffix_len && memcmp(topic.buf + topic.len - suffix_len, RESPONSE_SUFFIX, suffix_len) == 0)) {
        return false;
    }
    struct mg_str rest = mg_str_n(topic.buf + 4, topic.len - 4);
    for (const MqttApiRow& row : mqtt_api_table) {
        // A path that is only the beginning of the topic's path does no harm: for
        // status/system/get/request the row "status" leaves "/system/get/request", which does not
        // start with "/get/", so the search goes on.
        if (!starts_with(rest, row.path)) {
            continue;
        }
        size_t path_len = strlen(row.path);
        struct mg_str after = mg_str_n(rest.buf + path_len, rest.len - path_len);
        const MqttApiMethod& method = mqtt_api_methods[row.method];
        if (!starts_with(after, method.topic_part)) {
            continue;
        }
        size_t part_len = strlen(method.topic_part);
        struct mg_str tail = mg_str_n(after.buf + part_len, after.len - part_len);
        // Path and method part have already matched here, so the topic is settled and no later row
        // is tried.
        if (!starts_with(tail, REQUEST_WORD)) {
            return false;
        }
        struct mg_str left = mg_str_n(tail.buf + sizeof(REQUEST_WORD) - 1, tail.len - (sizeof(REQUEST_WORD) - 1));
        const char* http_path = row.http_path != nullptr ? row.http_path : row.path;
        // What follows the request word is a separator and a query. Nothing or a lone separator
        // means no query. From "?path=/ext", 10 bytes, the first is dropped whatever it is and 9
        // go into the request line.
        if (left.len <= 1) {
            ruvo_string_printf(http_request, "%s %s%s", method.http_method, "/api/", http_path);
        } else {
            struct mg_str query = mg_str_n(left.buf + 1, left.len - 1);
            if (!query_is_safe(query)) {
                return false;
            }
            ruvo_string_printf(http_request, "%s %s%s?%.*s", method.http_method, "/api/", http_path, (int)query.len,
                               query.buf);
        }
        // Uses the row's path, not http_path, so the answer to storage/delete stays under
        // storage/delete.
        ruvo_string_printf(response_topic, "%s%s%sresponse", API_PREFIX, row.path, method.topic_part);
        return true;
    }
    return false;
}
