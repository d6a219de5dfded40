/* The "/api" row: access and version checks before any resource, the access and version
 * resources, the CORS preflight. */

#include "http_api_peer.h"
#include "http_api_wifi.h"
#include "web_server_i.h"

#include <json_config.h>

#include "core/check.h"
#include "core/log.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>

#define TAG "HttpApi"
// Holds "access_mode" and "access_key", written one at a time by http_api_access_set_callback and
// read back once in http_api_root_alloc.
#define ACCESS_FILE "/data/access.json"

namespace {

// One per "/api" row, made by http_api_root_alloc and passed to both root callbacks as context. It
// owns the handler instances and the key string. Change access_mode through set_mode, so that the
// published mode stays the same.
struct ApiRootCtx {
    HttpHandlersList_t handlers;
    ApiAccessMode access_mode;
    RuvoString* access_key;
};

bool http_api_version_callback(RuvoString* path, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    (void)hm;
    (void)context;
    // A non-empty path means something below "version" was asked for, which this resource does not
    // have.
    if (!ruvo_string_empty(path)) {
        return false;
    }
    mg_http_reply(c, 200, HTTP_API_JSON_HEADERS, "{%s}\n", "\"api_semver\":\"0.0.0\"");
    return true;
}

/* The API table; later rows come with their resources, in this order. */
const HttpHandler API_HANDLERS[] = {
    {"version", "GET", HttpHandlerCustom, nullptr, nullptr, http_api_version_callback, nullptr, nullptr, nullptr,
     nullptr},
    {"assets", "*", HttpHandlerCustom, http_api_assets_alloc, http_api_assets_free, http_api_assets_callback,
     http_api_assets_hdr_callback, nullptr, nullptr, nullptr},
    {"storage", "*", HttpHandlerCustom, http_api_storage_alloc, http_api_storage_free, http_api_storage_callback,
     http_api_storage_hdr_callback, nullptr, nullptr, nullptr},
    {"display", "*", HttpHandlerCustom, http_api_display_alloc, http_api_display_free, http_api_display_callback,
     nullptr, nullptr, nullptr, nullptr},
    {"audio", "*", HttpHandlerCustom, http_api_audio_alloc, http_api_audio_free, http_api_audio_callback, nullptr,
     nullptr, nullptr, nullptr},
    {"input", "*", HttpHandlerCustom, http_api_input_alloc, http_api_input_free, http_api_input_callback, nullptr,
     nullptr, nullptr, nullptr},
    {"status", "GET", HttpHandlerCustom, nullptr, nullptr, http_api_status_callback, nullptr, nullptr, nullptr,
     nullptr},
    {"wifi", "*", HttpHandlerCustom, http_api_wifi_alloc, http_api_wifi_free, http_api_wifi_callback, nullptr,
     nullptr, nullptr, nullptr},
    {"ble", "*", HttpHandlerCustom, http_api_ble_alloc, http_api_ble_free, http_api_ble_callback, nullptr, nullptr,
     nullptr, nullptr},
    {"update", "POST", HttpHandlerCustom, nullptr, nullptr, nullptr, http_api_update_hdr_callback, nullptr, nullptr,
     nullptr},
    {"screen", "*", HttpHandlerCustom, nullptr, nullptr, http_api_streaming_single_frame_callback, nullptr, nullptr,
     nullptr, nullptr},
    {"screen/ws", "*", HttpHandlerCustom, http_api_streaming_ws_alloc, http_api_streaming_ws_free,
     http_api_streaming_ws_callback, nullptr, nullptr, nullptr, nullptr},
};

// Decides where token and version are looked for: browsers cannot add headers of their own to a
// WebSocket handshake, so an upgrade carries both in the query.
bool is_upgrade(struct mg_http_message* hm) {
    return mg_strcmp(hm->method, mg_str("GET")) == 0 && mg_http_get_header(hm, "Sec-WebSocket-Key") != nullptr;
}

bool equal_ignoring_case(struct mg_str a, struct mg_str b) {
    return mg_strcasecmp(a, b) == 0;
}

/* A Host value that names this device: an IPv4 literal, "localhost" or "<hostname>.local",
 * each with an optional port. A page served from any other name (a rebinding DNS name) is not
 * the device's own. */
bool host_names_device(struct mg_str host) {
    struct mg_str name = host;
    // Cuts at the first colon, so "localhost:8080" is compared as "localhost". A bracketed IPv6
    // literal fails here, because what follows its first colon is not all digits.
    const char* colon = static_cast<const char*>(memchr(host.buf, ':', host.len));
    if (colon != nullptr) {
        name.len = (size_t)(colon - host.buf);
        for (const char* p = colon + 1; p < host.buf + host.len; p++) {
            if (!isdigit((unsigned char)*p)) {
                return false;
            }
        }
    }
    struct mg_addr addr;
    if (mg_aton(name, &addr) || equal_ignoring_case(name, mg_str("localhost"))) {
        return true;
    }
    const char* hostname = http_api_device_hostname();
    // 6 is the length of ".local". The exact length must be established first: the two slices
    // below would otherwise reach past the end of a shorter name.
    if (hostname == nullptr || name.len != strlen(hostname) + 6) {
        return false;
    }
    return equal_ignoring_case(mg_str_n(name.buf, strlen(hostname)), mg_str(hostname)) &&
           equal_ignoring_case(mg_str_n(name.buf + strlen(hostname), 6), mg_str(".local"));
}

/* No Origin (not a browser page), or exactly "http://" + Host where Host names the device. */
bool origin_is_own(struct mg_http_message* hm) {
    struct mg_str* origin = mg_http_get_header(hm, "Origin");
    if (origin == nullptr) {
        return true;
    }
    struct mg_str* host = mg_http_get_header(hm, "Host");
    if (host == nullptr || host->len == 0 || !host_names_device(*host)) {
        return false;
    }
    return origin->len == host->len + 7 && equal_ignoring_case(mg_str_n(origin->buf, 7), mg_str("http://")) &&
           equal_ignoring_case(mg_str_n(origin->buf + 7, origin->len - 7), *host);
}

bool tokens_equal(const char* a, size_t a_len, const char* b, size_t b_len) {
    if (a_len != b_len) {
        return false;
    }
    // Differences are gathered over the full length instead of stopping at the first, so the time
    // taken does not tell how many leading characters of a token were right.
    unsigned char diff = 0;
    for (size_t i = 0; i < a_len; i++) {
        diff |= (unsigned char)(a[i] ^ b[i]);
    }
    return diff == 0;
}

bool is_loopback_peer(struct mg_connection* c) {
    return c->rem.ip[0] == 127 && c->rem.ip[1] == 0 && c->rem.ip[2] == 0 && c->rem.ip[3] == 1;
}

// The USB host and the device itself get in whatever the mode, even when it is disabled, but only
// if the request does not come from a foreign web page. With a foreign Origin they are judged by
// mode and key like any other peer.
bool http_api_is_access_allowed(ApiRootCtx* ctx, struct mg_connection* c, struct mg_http_message* hm) {
    if ((http_api_peer_is_usb_host(c) || is_loopback_peer(c)) && origin_is_own(hm)) {
        return true;
    }
    if (ctx->access_mode == ApiAccessEnabled) {
        return true;
    }
    if (ctx->access_mode != ApiAccessKeyRequired) {
        return false;
    }
    const char* key = ruvo_string_get_cstr(ctx->access_key);
    size_t key_len = ruvo_string_size(ctx->access_key);
    if (is_upgrade(hm)) {
        // Room for 9 characters and the NUL, like the key buffer in http_api_access_set_callback.
        // A missing or longer token gives a negative n, which has to be tested before the cast to
        // size_t.
        char token[10];
        int n = mg_http_get_var(&hm->query, "x-api-token", token, sizeof(token));
        return n >= 0 && tokens_equal(token, (size_t)n, key, key_len);
    }
    struct mg_str* token = mg_http_get_header(hm, "X-API-Token");
    // Key mode is only entered with a key of at least 4 characters, both at start and by request,
    // so an empty token cannot match here.
    return token != nullptr && tokens_equal(token->buf, token->len, key, key_len);
}

/* Refuses with its reply (true) or lets the request on (false). */
bool http_api_version_refused(struct mg_connection* c, struct mg_http_message* hm) {
    char query_version[8];
    struct mg_str version;
    if (is_upgrade(hm)) {
        int n = mg_http_get_var(&hm->query, "x-api-sem-ver", query_version, sizeof(query_version));
        if (n <= 0) {
            return false;
        }
        version = mg_str_n(query_version, (size_t)n);
    } else {
        struct mg_str* header = mg_http_get_header(hm, "X-API-Sem-Ver");
        if (header == nullptr) {
            return false;
        }
        version = *header;
    }
    if (mg_match(hm->uri, mg_str("*/version"), nullptr)) {
        return false;
    }
    // Only the number before the first dot counts: "0.9.1" gives 0 and passes, "1.0.0" gives 405,
    // and "x.1" or "256" gives 400. It must stay in step with the version that
    // http_api_version_callback reports.
    struct mg_str major = version;
    const char* dot = static_cast<const char*>(memchr(version.buf, '.', version.len));
    if (dot != nullptr) {
        major.len = (size_t)(dot - version.buf);
    }
    unsigned value = 0;
    // At most three digits, so the value stays below 1000 and cannot overflow; the range check
    // follows the loop.
    bool valid = major.len > 0 && major.len <= 3;
    for (size_t i = 0; valid && i < major.len; i++) {
        valid = isdigit((unsigned char)major.buf[i]) != 0;
        value = value * 10 + (unsigned)(major.buf[i] - '0');
    }
    if (!valid || value > 255) {
        http_api_reply_error(c, 400, "Bad Request");
        return true;
    }
    if (value != 0) {
        http_api_reply_error(c, 405, "Incompatible API version");
        return true;
    }
    return false;
}

/* The method and URI, and the query without the values of "key" and "x-api-token". */
void log_request(struct mg_http_message* hm) {
    RUVO_LOG_D(TAG, "%.*s %.*s", (int)hm->method.len, hm->method.buf, (int)hm->uri.len, hm->uri.buf);
    if (hm->query.len == 0) {
        return;
    }
    RuvoString* shown = ruvo_string_alloc();
    struct mg_str rest = hm->query, pair;
    bool first = true;
    while (mg_span(rest, &pair, &rest, '&')) {
        struct mg_str name, value;
        mg_span(pair, &name, &value, '=');
        bool secret = mg_strcasecmp(name, mg_str("key")) == 0 || mg_strcasecmp(name, mg_str("x-api-token")) == 0;
        // For a secret, prints the name and its "=" only: "mode=key&key=abcd" is logged as
        // "mode=key&key=". A pair without "=" has pair.len equal to name.len, so nothing past it
        // is printed.
        ruvo_string_cat_printf(shown, "%s%.*s", first ? "" : "&", (int)(secret ? name.len + (pair.len > name.len ? 1 : 0) : pair.len),
                               pair.buf);
        first = false;
    }
    RUVO_LOG_D(TAG, "Query %s", ruvo_string_get_cstr(shown));
    ruvo_string_free(shown);
}

// The single place that changes the mode after allocation, so that the value checked on requests
// and the published one cannot differ.
void set_mode(ApiRootCtx* ctx, ApiAccessMode mode) {
    ctx->access_mode = mode;
    http_api_publish_access_mode(mode);
}

// The same words that the "mode" query variable accepts. Any value other than the two tested reads
// as "disabled", in line with http_api_is_access_allowed, which refuses it.
const char* mode_text(ApiAccessMode mode) {
    return mode == ApiAccessEnabled ? "enabled" : (mode == ApiAccessKeyRequired ? "key" : "disabled");
}

// The reply tells the mode and a flag worked out from the key's length; the key itself is not
// sent.
void http_api_access_get_callback(ApiRootCtx* ctx, struct mg_connection* c) {
    size_t key_len = ruvo_string_size(ctx->access_key);
    char members[64];
    snprintf(members, sizeof(members), "\"mode\":\"%s\",\"key_valid\":%s", mode_text(ctx->access_mode),
             key_len >= 5 && key_len <= 9 ? "true" : "false");
    mg_http_reply(c, 200, HTTP_API_JSON_HEADERS, "{%s}\n", members);
}

// Allows 0x20 to 0x7e. Refusing NUL matters most: a decoded "%00" would end the key early when it
// is stored as a C string, leaving it shorter than the length that was checked.
bool key_printable(const char* key, size_t len) {
    for (size_t i = 0; i < len; i++) {
        if ((unsigned char)key[i] < 0x20 || (unsigned char)key[i] > 0x7e) {
            return false;
        }
    }
    return true;
}

void http_api_access_set_callback(ApiRootCtx* ctx, struct mg_connection* c, struct mg_http_message* hm) {
    char mode[11];
    char key[10];
    if (hm->query.len == 0 || mg_http_get_var(&hm->query, "mode", mode, sizeof(mode)) < 0) {
        http_api_reply_error(c, 400, "Bad Request");
        return;
    }
    int key_len = mg_http_get_var(&hm->query, "key", key, sizeof(key));
    bool key_given = key_len != -1;
    // The length test comes first, so a negative result from the query lookup is never cast to
    // size_t and used as a loop bound.
    bool key_ok = key_len >= 4 && key_len <= 10 && key_printable(key, (size_t)key_len);
    ApiAccessMode new_mode;
    if (strcmp(mode, "disabled") == 0 || strcmp(mode, "enabled") == 0) {
        new_mode = strcmp(mode, "enabled") == 0 ? ApiAccessEnabled : ApiAccessDisabled;
        if (key_given && !key_ok) {
            http_api_reply_error(c, 400, "Bad Request");
            return;
        }
    } else if (strcmp(mode, "key") == 0 && key_ok) {
        new_mode = ApiAccessKeyRequired;
    } else {
        http_api_reply_error(c, 400, "Bad Request");
        return;
    }
    if (key_ok) {
        // The key is written before the mode, so the file does not say "key" while the key for it
        // is still unsaved. If this write fails, neither the mode nor the key in memory changes.
        if (json_config_write_single_str(ACCESS_FILE, "access_key", key) != JsonConfigStatusOk) {
            http_api_reply_error(c, 500, "Storage error");
            return;
        }
        ruvo_string_set_str(ctx->access_key, key);
    }
    if (json_config_write_single_int(ACCESS_FILE, "access_mode", new_mode) != JsonConfigStatusOk) {
        http_api_reply_error(c, 500, "Storage error");
        return;
    }
    // Takes effect only after the file has accepted it, so a storage error leaves the running mode
    // as it was.
    set_mode(ctx, new_mode);
    RUVO_LOG_I(TAG, "Access mode %s", mode_text(new_mode));
    http_api_reply_ok(c);
}

bool http_api_access_callback(ApiRootCtx* ctx, struct mg_connection* c, struct mg_http_message* hm) {
    if (mg_strcmp(hm->method, mg_str("GET")) == 0) {
        http_api_access_get_callback(ctx, c);
        return true;
    }
    if (mg_strcmp(hm->method, mg_str("POST")) == 0) {
        http_api_access_set_callback(ctx, c, hm);
        return true;
    }
    // Other methods are not answered here; false leaves the reply to the caller.
    return false;
}

} // namespace

extern "C" void* http_api_root_alloc(void) {
    ApiRootCtx* ctx = static_cast<ApiRootCtx*>(calloc(1, sizeof(ApiRootCtx)));
    ruvo_check(ctx != nullptr);
    // Counts down to 1 and uses i - 1, because an unsigned index tested against zero would wrap.
    // The rows are added last to first.
    for (size_t i = sizeof(API_HANDLERS) / sizeof(API_HANDLERS[0]); i > 0; i--) {
        http_handler_add(&ctx->handlers, &API_HANDLERS[i - 1]);
    }
    ctx->access_key = ruvo_string_alloc();
    // Stays in force when the settings file cannot be opened: without settings, peers get in only
    // through the USB and loopback exception.
    ctx->access_mode = ApiAccessDisabled;
    JsonConfig* config = json_config_alloc();
    if (json_config_open(config, ACCESS_FILE) != JsonConfigStatusError) {
        int32_t mode = 0;
        int32_t mode_default = 0;
        json_config_read_int(config, "access_mode", &mode, &mode_default);
        JsonConfigStatus key_status = json_config_read_str(config, "access_key", ctx->access_key, nullptr);
        size_t key_len = ruvo_string_size(ctx->access_key);
        // A stored mode counts only together with a readable key of fitting length. A file that
        // says enabled but has no key therefore starts as disabled, as does a mode outside 0 to 2.
        // The range test must precede the cast to the enum.
        if (key_status != JsonConfigStatusOk || key_len < 4 || key_len > 10 || mode < 0 || mode > 2) {
            mode = ApiAccessDisabled;
        }
        ctx->access_mode = (ApiAccessMode)mode;
    }
    json_config_free(config);
    // Not a no-op although the mode is already set: this publishes the starting mode, also when no
    // file was read.
    set_mode(ctx, ctx->access_mode);
    RUVO_LOG_I(TAG, "Access mode %s", mode_text(ctx->access_mode));
    return ctx;
}

extern "C" void http_api_root_free(void* context) {
    ApiRootCtx* ctx = static_cast<ApiRootCtx*>(context);
    for (HttpHandlerInstance* i = ctx->handlers.head; i != nullptr;) {
        // Read before the instance is freed. The handler's own ctx_free comes before free(i),
        // since the instance holds the context it needs; rows without one have nothing to release.
        HttpHandlerInstance* next = i->next;
        if (i->handler->ctx_free != nullptr) {
            i->handler->ctx_free(i->context);
        }
        free(i);
        i = next;
    }
    ruvo_string_free(ctx->access_key);
    free(ctx);
}

extern "C" bool
http_api_root_hdr_callback(RuvoString* path, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    ApiRootCtx* ctx = static_cast<ApiRootCtx*>(context);
    log_request(hm);
    // Access comes before version, so a peer without access gets 403 and learns nothing about
    // versions. Each refusal sends its reply first, then calls http_refuse_request, and returns
    // true so that no resource sees the request.
    if (!http_api_is_access_allowed(ctx, c, hm)) {
        http_api_reply_error(c, 403, "Forbidden");
        http_refuse_request(c, hm);
        return true;
    }
    if (http_api_version_refused(c, hm)) {
        http_refuse_request(c, hm);
        return true;
    }
    return http_handle_headers(path, &ctx->handlers, c, hm);
}

extern "C" bool
http_api_root_callback(RuvoString* path, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    ApiRootCtx* ctx = static_cast<ApiRootCtx*>(context);
    log_request(hm);
    // Answered here and not through the table, because it needs the root context. This callback
    // repeats neither the access nor the version check: it relies on http_api_root_hdr_callback
    // having let the request on.
    if (ruvo_string_equal_str(path, "access")) {
        return http_api_access_callback(ctx, c, hm);
    }
    return http_handle_request(path, &ctx->handlers, c, hm);
}

extern "C" bool
http_api_options_callback(RuvoString* path, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    (void)path;
    (void)hm;
    (void)context;
    // Answered for any path without an access check: browsers send a preflight without the custom
    // token header, so asking for the key here would block the real request that follows.
    mg_http_reply(c, 200, HTTP_API_CORS_HEADERS, "");
    return true;
}
