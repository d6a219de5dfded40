/* "/ws_test": echoes each text message, sends "Tick" to each client once a second from a kernel
 * timer through the manager's wake-up. At most four clients. Outside the API's checks. */

#include "web_server_i.h"

#include "core/check.h"
#include "core/log.h"
#include "core/timer.h"

#include <cstdint>
#include <cstdlib>

#define TAG "WsTest"
#define WS_TEST_MAX_CLIENTS 4

namespace {

// One open socket: a link in the context's list and the owner of its timer. The connection itself
// is borrowed.
struct WsTestClient {
    struct mg_connection* conn;
    RuvoTimer* test_tmr;
    WsTestClient* next;
};

struct WsTestCtx {
    WsTestClient* clients;
};

size_t client_count(WsTestCtx* ctx) {
    size_t n = 0;
    for (WsTestClient* i = ctx->clients; i != nullptr; i = i->next) {
        n++;
    }
    return n;
}

/* On the kernel timer thread: nothing but the wake-up. */
void websocket_test_tick(void* context) {
    // The context is the connection's number rather than its address, so a tick that comes as the
    // connection closes has no stale pointer to follow; the manager looks the number up on its own
    // side.
    unsigned long id = (unsigned long)(uintptr_t)context;
    mg_wakeup(web_srv_get_mgr(), id, "Tick", 4);
}

void websocket_test_on_open(struct mg_connection* c) {
    // The handler stored this context before the upgrade, so it is already set when the socket
    // opens.
    WsTestCtx* ctx = static_cast<WsTestCtx*>(http_connection_context(c)->context);
    WsTestClient* client = static_cast<WsTestClient*>(calloc(1, sizeof(WsTestClient)));
    ruvo_check(client != nullptr);
    client->conn = c;
    client->test_tmr = ruvo_timer_alloc(websocket_test_tick, RuvoTimerTypePeriodic, (void*)(uintptr_t)c->id);
    ruvo_timer_start(client->test_tmr, 1000);
    client->next = ctx->clients;
    ctx->clients = client;
    RUVO_LOG_I(TAG, "Open");
}

void websocket_test_on_message(struct mg_connection* c, struct mg_ws_message* wm) {
    // The low four bits of the flags are the frame's opcode: 0x81, a final text frame, gives 1 and
    // is echoed, while 0x89, a ping, gives 9 and is only logged.
    RUVO_LOG_I(TAG, "Msg flags: %02X len: %u", wm->flags, (unsigned)wm->data.len);
    /* Text messages only: a ping arrives here too, and is answered by the framing. */
    if ((wm->flags & 0x0f) == WEBSOCKET_OP_TEXT) {
        RUVO_LOG_I(TAG, "%.*s", (int)wm->data.len, wm->data.buf);
        mg_ws_send(c, wm->data.buf, wm->data.len, WEBSOCKET_OP_TEXT);
    }
}

// Receives what the tick posted, here on the manager's side where sending on the connection is
// allowed.
void websocket_test_on_wakeup(struct mg_connection* c, const void* data, size_t len) {
    RUVO_LOG_I(TAG, "Wakeup");
    mg_ws_send(c, data, len, WEBSOCKET_OP_TEXT);
}

void websocket_test_on_close(struct mg_connection* c) {
    ConnectionContext* cc = http_connection_context(c);
    WsTestCtx* ctx = static_cast<WsTestCtx*>(cc->context);
    // Walks the links rather than the clients, so removing the first entry needs no special case.
    for (WsTestClient** p = &ctx->clients; *p != nullptr; p = &(*p)->next) {
        if ((*p)->conn == c) {
            WsTestClient* client = *p;
            *p = client->next;
            ruvo_timer_free(client->test_tmr);
            free(client);
            // Going on would step through *p, which is null when the removed client was the last
            // one.
            break;
        }
    }
    cc->ws.on_open = nullptr;
    cc->ws.on_message = nullptr;
    cc->on_close = nullptr;
    cc->on_wakeup = nullptr;
    RUVO_LOG_I(TAG, "Close");
}

} // namespace

extern "C" void* http_websocket_alloc(void) {
    WsTestCtx* ctx = static_cast<WsTestCtx*>(calloc(1, sizeof(WsTestCtx)));
    ruvo_check(ctx != nullptr);
    return ctx;
}

// Frees just the list head. Clients and their timers are released as their connections close, so
// that has to come first.
extern "C" void http_websocket_free(void* context) {
    free(context);
}

extern "C" bool
http_websocket_callback(RuvoString* path, struct mg_connection* c, struct mg_http_message* hm, void* context) {
    // A plain request without the WebSocket key is left unhandled, with no reply from here.
    if (!ruvo_string_empty(path) || mg_http_get_header(hm, "Sec-WebSocket-Key") == nullptr) {
        return false;
    }
    WsTestCtx* ctx = static_cast<WsTestCtx*>(context);
    // Tested before any hook is set, so a refused connection keeps its context untouched and can
    // get an ordinary HTTP error.
    if (client_count(ctx) >= WS_TEST_MAX_CLIENTS) {
        http_api_reply_error(c, 400, "Exceed max clients count");
        return true;
    }
    ConnectionContext* cc = http_connection_context(c);
    cc->ws.on_open = websocket_test_on_open;
    cc->ws.on_message = websocket_test_on_message;
    cc->on_close = websocket_test_on_close;
    cc->on_wakeup = websocket_test_on_wakeup;
    cc->context = ctx;
    // Comes last because the upgrade raises the open event at once, and that needs the hooks and
    // the context in place.
    mg_ws_upgrade(c, hm, nullptr);
    return true;
}
