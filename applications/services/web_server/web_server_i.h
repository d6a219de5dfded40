#pragma once

/* What the web server's parts share. */

#include "web_server.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Builds the root list (and through its rows the API list) that `http_event_handler` routes
 * over; web_srv_start does it once before listening. */
void web_srv_attach_handlers(void);

/* Rows of the root table. */
void* http_api_root_alloc(void);
void http_api_root_free(void* context);
bool http_api_root_callback(RuvoString* path, struct mg_connection* c, struct mg_http_message* hm, void* context);
bool http_api_root_hdr_callback(RuvoString* path, struct mg_connection* c, struct mg_http_message* hm, void* context);
bool http_api_options_callback(RuvoString* path, struct mg_connection* c, struct mg_http_message* hm, void* context);
void* http_websocket_alloc(void);
void http_websocket_free(void* context);
bool http_websocket_callback(RuvoString* path, struct mg_connection* c, struct mg_http_message* hm, void* context);

/* The "update" row: a firmware package as the raw body (headers phase only). */
bool http_api_update_hdr_callback(RuvoString* path, struct mg_connection* c, struct mg_http_message* hm, void* context);

/* Server thread: what http_api_get_access_mode answers from now on. */
void http_api_publish_access_mode(ApiAccessMode mode);

/* Resource rows of the API table. */
void* http_api_storage_alloc(void);
void http_api_storage_free(void* context);
bool http_api_storage_callback(RuvoString* path, struct mg_connection* c, struct mg_http_message* hm, void* context);
bool http_api_storage_hdr_callback(RuvoString* path, struct mg_connection* c, struct mg_http_message* hm, void* context);
void* http_api_assets_alloc(void);
void http_api_assets_free(void* context);
bool http_api_assets_callback(RuvoString* path, struct mg_connection* c, struct mg_http_message* hm, void* context);
bool http_api_assets_hdr_callback(RuvoString* path, struct mg_connection* c, struct mg_http_message* hm, void* context);
void* http_api_display_alloc(void);
void http_api_display_free(void* context);
bool http_api_display_callback(RuvoString* path, struct mg_connection* c, struct mg_http_message* hm, void* context);
void* http_api_audio_alloc(void);
void http_api_audio_free(void* context);
bool http_api_audio_callback(RuvoString* path, struct mg_connection* c, struct mg_http_message* hm, void* context);
void* http_api_input_alloc(void);
void http_api_input_free(void* context);
bool http_api_input_callback(RuvoString* path, struct mg_connection* c, struct mg_http_message* hm, void* context);
/* "uptime":"DDd HHh MMm SSs" of the status resource. */
void http_api_status_format_uptime(RuvoString* out, uint32_t seconds);
bool http_api_status_callback(RuvoString* path, struct mg_connection* c, struct mg_http_message* hm, void* context);
bool http_api_streaming_single_frame_callback(
    RuvoString* path, struct mg_connection* c, struct mg_http_message* hm, void* context
);
void* http_api_streaming_ws_alloc(void);
void http_api_streaming_ws_free(void* context);
bool http_api_streaming_ws_callback(RuvoString* path, struct mg_connection* c, struct mg_http_message* hm, void* context);

/* Context of a resource row that has only its sub-table. */
typedef struct {
    HttpHandlersList_t handlers;
} ApiSubTableCtx;
/* Builds the sub-table from `count` rows (kept in table order). */
ApiSubTableCtx* http_api_sub_table_alloc(const HttpHandler* rows, size_t count);
void http_api_sub_table_free(void* context);
/* Frees every instance of `list`, each row's context through its ctx_free first. */
void http_handler_list_free(HttpHandlersList_t* list);

/* Replies in the API's forms. */
void http_api_reply_error(struct mg_connection* c, int status, const char* text);
void http_api_reply_ok(struct mg_connection* c);

/* Ends a request in its headers phase: the head leaves the receive buffer, the HTTP parser is
 * detached and the connection closes once the reply is out. */
void http_refuse_request(struct mg_connection* c, struct mg_http_message* hm);

/* Connections the server holds at once; a further one is closed at once. */
#define WEB_SRV_MAX_CONNECTIONS 16
/* A body kept in memory (no row took it in its headers phase) may announce at most this. */
#define WEB_SRV_MAX_BUFFERED_BODY (32u * 1024u)
/* Kernel ticks: a head must be complete this long after its first byte (or after the accept). */
#define WEB_SRV_HEAD_TIMEOUT_MS 10000u
/* Kernel ticks a kept-alive connection may idle, and a body or raw upload may stall. */
#define WEB_SRV_IDLE_TIMEOUT_MS 30000u

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include "core/record.h"

#include <type_traits>

/* A sub-table row's handler of its own path alone: with a longer path the walk goes on to the
 * rows after it. */
typedef bool (*HttpExactPathHandler)(struct mg_connection* c, struct mg_http_message* hm);
template <HttpExactPathHandler handle>
bool http_exact_path(RuvoString* rest, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    (void)context;
    return ruvo_string_empty(rest) && handle(c, hm);
}

/* A custom row of a sub-table: no context of its own, a request callback and maybe a headers
 * callback. */
constexpr HttpHandler http_custom_row(
    const char* uri, const char* method, HttpHandlerCallback on_request, HttpHandlerCallback on_headers = nullptr
) {
    return {uri, method, HttpHandlerCustom, nullptr, nullptr, on_request, on_headers, nullptr, nullptr, nullptr};
}

/* `use` on the record `name`, opened for this call only: the resources find their services
 * when a request needs them. */
template <typename T, typename F> auto http_with_record(const char* name, F use) {
    T* record = static_cast<T*>(ruvo_record_open(name));
    if constexpr (std::is_void_v<decltype(use(record))>) {
        use(record);
        ruvo_record_close(name);
    } else {
        auto result = use(record);
        ruvo_record_close(name);
        return result;
    }
}
#endif
