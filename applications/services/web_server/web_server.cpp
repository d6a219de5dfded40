/*
 * Serves HTTP and WebSocket traffic from one event loop: web_srv_start builds the route list,
 * opens the listener and polls, and http_event_handler receives what the poll reports. A request's
 * head is first offered to the rows with a headers callback; the complete message then goes to
 * http_handle_request, which walks the rows until one handles it. Callbacks stored in a
 * connection's user data can take it over for a WebSocket or a raw upload. Poll events also drive
 * the timeouts, using the phase and ticks that the same handler records.
 */
#include "web_server_i.h"

#include <cjson/cJSON.h>

#include <mongoose_glue.h>
#include <network.h>

#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/record.h"

#include <cstdlib>
#include <cstring>

#define TAG "WebSrv"

namespace {

typedef struct {
    HttpHandlersList_t handlers;
    struct mg_mgr mgr;
} WebServer;

// Static storage starts zeroed, so the handler list is empty until the first row is added.
WebServer srv;

enum ConnPhase : uint8_t {
    ConnPhaseHead = 0, /* waiting for a complete head */
    ConnPhaseBody = 1, /* head in, body being buffered */
    ConnPhaseIdle = 2, /* answered, kept alive */
};

/* The connection's user data: the handlers' context, then the server's own bookkeeping. */
typedef struct {
    ConnectionContext context;
    uint32_t phase_start;
    uint32_t last_rx;
    ConnPhase phase;
} WebConnection;

static_assert(sizeof(WebConnection) <= MG_DATA_SIZE, "connection state fits the user data");
static_assert(offsetof(WebConnection, context) == 0, "the handlers' context comes first");

WebConnection* web_connection(struct mg_connection* c) {
    return reinterpret_cast<WebConnection*>(c->data);
}

// Row order is routing priority, since a walk stops at the first row that handles the request. The
// "" row matches every GET and, being a folder row, ends the walk, so it has to stay last. An
// OPTIONS request under "/api" reaches the second row only when the first declines it.
const HttpHandler ROOT_HANDLERS[] = {
    {"/api", "*", HttpHandlerCustom, http_api_root_alloc, http_api_root_free, http_api_root_callback,
     http_api_root_hdr_callback, nullptr, nullptr, nullptr},
    {"/api", "OPTIONS", HttpHandlerCustom, nullptr, nullptr, http_api_options_callback, nullptr, nullptr, nullptr,
     nullptr},
    {"/ws_test", "GET", HttpHandlerCustom, http_websocket_alloc, http_websocket_free, http_websocket_callback,
     nullptr, nullptr, nullptr, nullptr},
    {"", "GET", HttpHandlerDir, nullptr, nullptr, nullptr, nullptr, "/assets/www/", nullptr, HTTP_API_CORS_HEADERS},
};

/* The row's remaining path: the path without the row's prefix and one leading "/". */
RuvoString* remaining_path(const RuvoString* path, const char* uri) {
    // Works on a copy that the caller must free. With the prefix "/api", "/api/wifi/scan" becomes
    // "/wifi/scan" and then "wifi/scan"; "/api" itself becomes empty.
    RuvoString* rest = ruvo_string_alloc_set(path);
    ruvo_string_right(rest, strlen(uri));
    if (!ruvo_string_empty(rest) && ruvo_string_get_char(rest, 0) == '/') {
        ruvo_string_right(rest, 1);
    }
    return rest;
}

bool row_matches(const HttpHandler* row, const RuvoString* path, struct mg_http_message* hm) {
    return ruvo_string_start_with_str(path, row->uri) && mg_match(hm->method, mg_str(row->method), nullptr);
}

size_t open_connections(struct mg_mgr* mgr) {
    size_t n = 0;
    for (struct mg_connection* c = mgr->conns; c != nullptr; c = c->next) {
        // The manager's list also holds the listener, which is not accepted, and connections
        // already marked for closing; neither takes up a place.
        if (c->is_accepted && !c->is_closing && c->fn == http_event_handler) {
            n++;
        }
    }
    return n;
}

// Picks a limit and a start tick from the connection's state, then marks it for closing once the
// limit has passed. WebSockets leave before the raw test because their callbacks share memory with
// raw.on_data.
void check_timeouts(struct mg_connection* c, uint32_t now) {
    WebConnection* wc = web_connection(c);
    if (c->is_websocket || c->is_listening || c->is_closing || !c->is_accepted) {
        return;
    }
    /* A raw upload that waits for a wake-up waits for the device's own work on its body (an
     * update package being checked), not for its peer. */
    if (wc->context.raw.on_data != nullptr && wc->context.on_wakeup != nullptr) {
        return;
    }
    uint32_t limit;
    uint32_t since;
    // A body or raw upload is measured from its last received bytes, so a slow but steady transfer
    // may take as long as it needs.
    if (wc->context.raw.on_data != nullptr || wc->phase == ConnPhaseBody) {
        limit = WEB_SRV_IDLE_TIMEOUT_MS;
        since = wc->last_rx;
    } else if (wc->phase == ConnPhaseHead) {
        // A head is measured from its start instead: bytes trickling in do not extend the time.
        limit = WEB_SRV_HEAD_TIMEOUT_MS;
        since = wc->phase_start;
    } else {
        limit = WEB_SRV_IDLE_TIMEOUT_MS;
        since = wc->phase_start;
    }
    // Unsigned subtraction survives a tick wrap: since 0xFFFFFF00 and now 0x100 give 0x200, or 512
    // ticks. A connection with unsent reply data is left open.
    if (now - since >= limit && c->send.len == 0) {
        RUVO_LOG_D(TAG, "Connection %lu timed out", c->id);
        c->is_closing = 1;
    }
}

} // namespace

extern "C" ConnectionContext* http_connection_context(struct mg_connection* c) {
    return &web_connection(c)->context;
}

// Keeps the row by pointer, so the table must outlive the list. The context is made once here and
// shared by all requests to that row; it stays null for rows without ctx_alloc.
extern "C" void http_handler_add(HttpHandlersList_t* list, const HttpHandler* handler) {
    HttpHandlerInstance* instance = static_cast<HttpHandlerInstance*>(calloc(1, sizeof(HttpHandlerInstance)));
    ruvo_check(instance != nullptr);
    instance->handler = handler;
    if (handler->type == HttpHandlerCustom && handler->ctx_alloc != nullptr) {
        instance->context = handler->ctx_alloc();
    }
    instance->next = list->head;
    list->head = instance;
}

// Tries the rows in list order. A callback that returns false passes the request on to later
// matching rows; false from here means that nobody answered, and the caller has to reply.
extern "C" bool http_handle_request(
    const RuvoString* path, HttpHandlersList_t* list, struct mg_connection* c, struct mg_http_message* hm
) {
    for (HttpHandlerInstance* i = list->head; i != nullptr; i = i->next) {
        const HttpHandler* row = i->handler;
        if (!row_matches(row, path, hm)) {
            continue;
        }
        if (row->type == HttpHandlerFile || row->type == HttpHandlerDir) {
            struct mg_http_serve_opts opts = {};
            opts.extra_headers = row->extra_headers;
            opts.mime_types = row->mime_types_custom;
            opts.fs = http_fs_get();
            if (row->type == HttpHandlerFile) {
                mg_http_serve_file(c, hm, row->path, &opts);
            } else {
                opts.root_dir = row->path;
                mg_http_serve_dir(c, hm, &opts);
            }
            // A file or folder row ends the walk even when the file is missing, because Mongoose
            // writes the error reply itself.
            return true;
        }
        if (row->on_request == nullptr) {
            continue;
        }
        RuvoString* rest = remaining_path(path, row->uri);
        bool handled = row->on_request(rest, c, hm, i->context);
        ruvo_string_free(rest);
        if (handled) {
            return true;
        }
    }
    return false;
}

// Same walk for the headers phase, limited to Custom rows that have on_headers; file and folder
// rows wait for the complete message.
extern "C" bool http_handle_headers(
    const RuvoString* path, HttpHandlersList_t* list, struct mg_connection* c, struct mg_http_message* hm
) {
    for (HttpHandlerInstance* i = list->head; i != nullptr; i = i->next) {
        const HttpHandler* row = i->handler;
        if (row->type != HttpHandlerCustom || row->on_headers == nullptr || !row_matches(row, path, hm)) {
            continue;
        }
        RuvoString* rest = remaining_path(path, row->uri);
        bool handled = row->on_headers(rest, c, hm, i->context);
        ruvo_string_free(rest);
        if (handled) {
            return true;
        }
    }
    return false;
}

extern "C" ApiSubTableCtx* http_api_sub_table_alloc(const HttpHandler* rows, size_t count) {
    ApiSubTableCtx* ctx = static_cast<ApiSubTableCtx*>(calloc(1, sizeof(ApiSubTableCtx)));
    ruvo_check(ctx != nullptr);
    // http_handler_add puts each instance at the front, so going from the last row to the first
    // leaves rows[0] at the head.
    for (size_t i = count; i > 0; i--) {
        http_handler_add(&ctx->handlers, &rows[i - 1]);
    }
    return ctx;
}

extern "C" void http_handler_list_free(HttpHandlersList_t* list) {
    for (HttpHandlerInstance* i = list->head; i != nullptr;) {
        // Read before the instance is freed, as the link lives inside it.
        HttpHandlerInstance* next = i->next;
        if (i->handler->ctx_free != nullptr) {
            i->handler->ctx_free(i->context);
        }
        free(i);
        i = next;
    }
    list->head = nullptr;
}

extern "C" void http_api_sub_table_free(void* context) {
    ApiSubTableCtx* ctx = static_cast<ApiSubTableCtx*>(context);
    http_handler_list_free(&ctx->handlers);
    free(ctx);
}

extern "C" void http_api_reply_error(struct mg_connection* c, int status, const char* text) {
    /* Texts may echo client input: escaped, a quote never breaks the body. */
    cJSON* item = cJSON_CreateString(text);
    // Printing a JSON string adds the quotes and escapes: no "x" becomes "no \"x\"". If an
    // allocation fails, the reply carries an empty string instead.
    char* quoted = item ? cJSON_PrintUnformatted(item) : nullptr;
    cJSON_Delete(item);
    mg_http_reply(c, status, HTTP_API_JSON_HEADERS, "{\"error\":%s}\n", quoted ? quoted : "\"\"");
    free(quoted);
}

extern "C" void http_api_reply_ok(struct mg_connection* c) {
    mg_http_reply(c, 200, HTTP_API_JSON_HEADERS, "{\"result\":\"OK\"}\n");
}

extern "C" void http_refuse_request(struct mg_connection* c, struct mg_http_message* hm) {
    mg_iobuf_del(&c->recv, 0, hm->head.len);
    c->pfn = nullptr;
    c->is_draining = 1;
}

extern "C" void http_event_handler(struct mg_connection* c, int ev, void* ev_data) {
    WebConnection* wc = web_connection(c);
    ConnectionContext* ctx = &wc->context;
    uint32_t now = ruvo_get_tick();
    switch (ev) {
    case MG_EV_ACCEPT:
        wc->phase = ConnPhaseHead;
        wc->phase_start = wc->last_rx = now;
        // The new connection is already in the list and counts itself, so with a maximum of 16 it
        // is the seventeenth that gets closed.
        if (open_connections(c->mgr) > WEB_SRV_MAX_CONNECTIONS) {
            RUVO_LOG_W(TAG, "Too many connections, closing %lu", c->id);
            c->is_closing = 1;
        }
        break;
    case MG_EV_READ:
        wc->last_rx = now;
        // First bytes after an answered request start the next head and its time limit; without
        // this the connection would still be timed as idle.
        if (wc->phase == ConnPhaseIdle && c->recv.len > 0) {
            wc->phase = ConnPhaseHead;
            wc->phase_start = now;
        }
        // on_data shares its memory with ws.on_open, so without the WebSocket test an open
        // callback would be called as a data callback.
        if (!c->is_websocket && ctx->raw.on_data != nullptr) {
            ctx->raw.on_data(c, &c->recv);
        }
        break;
    case MG_EV_CLOSE:
        if (ctx->on_close != nullptr) {
            ctx->on_close(c);
        }
        break;
    case MG_EV_HTTP_HDRS: {
        auto* hm = static_cast<struct mg_http_message*>(ev_data);
        wc->phase = ConnPhaseBody;
        // Mongoose gives the URI as a pointer and a length into the receive buffer, not a
        // terminated string, hence the bounded copy.
        RuvoString* path = ruvo_string_alloc_printf("%.*s", (int)hm->uri.len, hm->uri.buf);
        http_handle_headers(path, &srv.handlers, c, hm);
        ruvo_string_free(path);
        // The walk's result is not used; the connection's state tells whether a callback detached
        // the parser or is closing. Otherwise the body would be buffered, so its announced length
        // is checked: 32768 bytes pass, 32769 get a 413.
        if (c->pfn != nullptr && !c->is_draining && !c->is_closing && hm->body.len > WEB_SRV_MAX_BUFFERED_BODY) {
            http_api_reply_error(c, 413, "Payload Too Large");
            http_refuse_request(c, hm);
        }
        break;
    }
    case MG_EV_HTTP_MSG: {
        auto* hm = static_cast<struct mg_http_message*>(ev_data);
        wc->phase = ConnPhaseIdle;
        wc->phase_start = now;
        // The union makes this one test cover raw.on_data as well.
        if (ctx->ws.on_open != nullptr) {
            break; /* the connection belongs to a WebSocket or a raw upload */
        }
        RuvoString* path = ruvo_string_alloc_printf("%.*s", (int)hm->uri.len, hm->uri.buf);
        if (!http_handle_request(path, &srv.handlers, c, hm)) {
            http_api_reply_error(c, 400, "Bad Request");
        }
        ruvo_string_free(path);
        break;
    }
    case MG_EV_WS_OPEN:
        if (ctx->ws.on_open != nullptr) {
            ctx->ws.on_open(c);
        }
        break;
    case MG_EV_WS_MSG:
    case MG_EV_WS_CTL:
        if (ctx->ws.on_message != nullptr) {
            ctx->ws.on_message(c, static_cast<struct mg_ws_message*>(ev_data));
        }
        break;
    case MG_EV_WAKEUP:
        if (ctx->on_wakeup != nullptr) {
            auto* data = static_cast<struct mg_str*>(ev_data);
            ctx->on_wakeup(c, data->buf, data->len);
        }
        break;
    case MG_EV_POLL:
        // Polls arrive even without traffic, so silent connections are checked too.
        check_timeouts(c, now);
        break;
    default:
        break;
    }
}

extern "C" struct mg_mgr* web_srv_get_mgr(void) {
    return &srv.mgr;
}

extern "C" void web_srv_attach_handlers(void) {
    // Added last to first so that the list ends up in table order.
    for (size_t i = sizeof(ROOT_HANDLERS) / sizeof(ROOT_HANDLERS[0]); i > 0; i--) {
        http_handler_add(&srv.handlers, &ROOT_HANDLERS[i - 1]);
    }
}

// Runs on the server's own thread and does not return. The network is set up before any socket is
// used, and the routes are in place before the listener can deliver a request.
extern "C" int32_t web_srv_start(void* context) {
    (void)context;
    ruvo_record_open(RECORD_NETWORK);
    network_init_current_thread();
    mg_log_set(MG_LL_INFO);
    mg_mgr_init(&srv.mgr);
    ruvo_check(mg_wakeup_init(&srv.mgr));
    web_srv_attach_handlers();
    if (mg_http_listen(&srv.mgr, "http://0.0.0.0", http_event_handler, &srv) == nullptr) {
        RUVO_LOG_E(TAG, "Cannot listen on port 80");
    }
    // With no traffic a poll returns after at most 1000 ms, so a timeout can take effect about a
    // second late.
    for (;;) {
        mg_mgr_poll(&srv.mgr, 1000);
    }
}
