#pragma once

/* The web server: one event manager on the thread "WebSrv" listening on port 80, requests
 * routed through tables of handler rows (the root table: the API under "/api", its CORS
 * preflight, the test WebSocket, the static web UI; below "/api" the API table). Only "WebSrv"
 * touches connections, lists and contexts; other threads hand data to a connection with
 * mg_wakeup on web_srv_get_mgr(). */

#include <mongoose.h>

#include "core/string.h"

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    HttpHandlerCustom = 0,
    HttpHandlerFile = 1,
    HttpHandlerDir = 2,
} HttpHandlerType;

/* Returns true when the request was handled. `path` is what remains of the request path below
 * the row's prefix (without one leading "/"). */
typedef bool (*HttpHandlerCallback)(
    RuvoString* path, struct mg_connection* c, struct mg_http_message* hm, void* context
);

/* One row of a handler table (tables are constant arrays). */
typedef struct {
    /* Path prefix without a trailing slash; empty matches every path. */
    const char* uri;
    /* Glob over the request method ("*" any). */
    const char* method;
    HttpHandlerType type;
    /* Custom rows; any may be NULL. */
    void* (*ctx_alloc)(void);
    void (*ctx_free)(void* context);
    HttpHandlerCallback on_request;
    HttpHandlerCallback on_headers;
    /* File and Dir rows: the file, or the folder that is the document root. */
    const char* path;
    const char* mime_types_custom;
    const char* extra_headers;
} HttpHandler;

typedef struct HttpHandlerInstance {
    const HttpHandler* handler;
    void* context;
    struct HttpHandlerInstance* next;
} HttpHandlerInstance;

/* Instances in table order. */
typedef struct {
    HttpHandlerInstance* head;
} HttpHandlersList_t;

/* Per-connection callbacks laid over the connection's user data (zero when accepted): a
 * WebSocket handler fills `ws`, a raw-upload handler `raw`. */
typedef struct {
    union {
        struct {
            void (*on_open)(struct mg_connection* c);
            void (*on_message)(struct mg_connection* c, struct mg_ws_message* wm);
        } ws;
        struct {
            void (*on_data)(struct mg_connection* c, struct mg_iobuf* recv);
        } raw;
    };
    void (*on_close)(struct mg_connection* c);
    void (*on_wakeup)(struct mg_connection* c, const void* data, size_t len);
    void* context;
} ConnectionContext;

/* The connection's context (its user data). */
ConnectionContext* http_connection_context(struct mg_connection* c);

/* Header block of every JSON reply of the API. */
#define HTTP_API_CORS_HEADERS                          \
    "Access-Control-Allow-Origin: *\r\n"               \
    "Access-Control-Allow-Methods: GET, POST, PUT, DELETE, OPTIONS\r\n" \
    "Access-Control-Allow-Headers: *\r\n"
#define HTTP_API_JSON_HEADERS HTTP_API_CORS_HEADERS "Content-Type: application/json\r\n"

/* Service entry (thread "WebSrv"). */
int32_t web_srv_start(void* context);
/* The server's event manager, for mg_wakeup from other threads. */
struct mg_mgr* web_srv_get_mgr(void);

/* Calls a Custom row's ctx_alloc and adds the instance at the front of the list. */
void http_handler_add(HttpHandlersList_t* list, const HttpHandler* handler);
bool http_handle_request(
    const RuvoString* path, HttpHandlersList_t* list, struct mg_connection* c, struct mg_http_message* hm
);
bool http_handle_headers(
    const RuvoString* path, HttpHandlersList_t* list, struct mg_connection* c, struct mg_http_message* hm
);
void http_event_handler(struct mg_connection* c, int ev, void* ev_data);

typedef enum : uint8_t {
    ApiAccessDisabled = 0,
    ApiAccessEnabled = 1,
    ApiAccessKeyRequired = 2,
} ApiAccessMode;

/* From any thread: the API's access mode (Disabled until the server has loaded its settings). */
ApiAccessMode http_api_get_access_mode(void);

#ifdef __cplusplus
}
#endif
