/* WebSocket server frames over libwslay: the upgrade, messages in and out, pings answered and
 * closes exchanged by wslay, a bound on a received message. */

#include "mg_internal.h"

#include <mbedtls/sha1.h>
#include <wslay/wslay.h>

#include <cstdlib>
#include <cstring>

// Ties a wslay context to its connection. Bytes that mg_ws_on_read finds in c->recv pass through
// ws_recv into wslay, which reports finished messages to ws_on_msg, while outgoing frames are
// queued in wslay and leave through ws_flush and ws_send. in_recv is set while wslay_event_recv
// runs, so a send made from a handler waits until it has returned.
struct mg_ws_state {
    wslay_event_context_ptr ctx;
    struct mg_connection* c;
    bool in_recv;
};

namespace {

// Feeds wslay from c->recv and removes what it took. When the buffer is empty, WOULDBLOCK tells
// wslay to stop for now; a -1 with another error would count as a failure.
ssize_t ws_recv(wslay_event_context_ptr ctx, uint8_t* buf, size_t len, int flags, void* user_data) {
    (void)flags;
    mg_ws_state* ws = static_cast<mg_ws_state*>(user_data);
    struct mg_connection* c = ws->c;
    if (c->recv.len == 0) {
        wslay_event_set_error(ctx, WSLAY_ERR_WOULDBLOCK);
        return -1;
    }
    size_t n = c->recv.len < len ? c->recv.len : len;
    memcpy(buf, c->recv.buf, n);
    mg_iobuf_del(&c->recv, 0, n);
    return (ssize_t)n;
}

ssize_t ws_send(wslay_event_context_ptr ctx, const uint8_t* data, size_t len, int flags, void* user_data) {
    (void)flags;
    mg_ws_state* ws = static_cast<mg_ws_state*>(user_data);
    // A frame piece is accepted whole or not at all, so a refusal is fatal to the context and
    // ws_flush then closes the connection.
    if (!mg_send(ws->c, data, len)) {
        wslay_event_set_error(ctx, WSLAY_ERR_CALLBACK_FAILURE);
        return -1;
    }
    return (ssize_t)len;
}

int ws_genmask(wslay_event_context_ptr ctx, uint8_t* buf, size_t len, void* user_data) {
    (void)ctx;
    (void)user_data;
    mg_random(buf, len);
    return 0;
}

void ws_on_msg(wslay_event_context_ptr ctx, const struct wslay_event_on_msg_recv_arg* arg, void* user_data) {
    (void)ctx;
    mg_ws_state* ws = static_cast<mg_ws_state*>(user_data);
    struct mg_ws_message wm;
    // data borrows wslay's memory for the length of the callback; a handler that wants to keep the
    // message must copy it.
    wm.data = mg_str_n(reinterpret_cast<const char*>(arg->msg), arg->msg_length);
    // The flags look like the first byte of an unfragmented frame: text, opcode 1, gives 0x81. Bit
    // 0x08 marks the control opcodes, so close (8), ping (9) and pong (10) go to MG_EV_WS_CTL.
    wm.flags = (uint8_t)(0x80 | (arg->opcode & 0x0f));
    int ev = (arg->opcode & 0x08) != 0 ? MG_EV_WS_CTL : MG_EV_WS_MSG;
    if (ws->c->fn != nullptr) {
        ws->c->fn(ws->c, ev, &wm);
    }
}

const struct wslay_event_callbacks WS_CALLBACKS = {
    ws_recv, ws_send, ws_genmask, nullptr, nullptr, nullptr, ws_on_msg,
};

/* Sends what is queued and closes the connection once the close handshake is done. */
void ws_flush(struct mg_connection* c) {
    mg_ws_state* ws = c->proto->ws;
    // A failed send closes at once, whereas a finished close handshake drains, so that the close
    // frame already queued can still go out.
    if (wslay_event_send(ws->ctx) != 0) {
        c->is_closing = 1;
        return;
    }
    if (!wslay_event_want_read(ws->ctx) && !wslay_event_want_write(ws->ctx)) {
        c->is_draining = 1;
    }
}

} // namespace

// Lets wslay consume c->recv, then sends what that produced, such as pongs, the close reply and
// messages queued by handlers.
void mg_ws_on_read(struct mg_connection* c) {
    mg_ws_state* ws = c->proto == nullptr ? nullptr : c->proto->ws;
    if (ws == nullptr) {
        return;
    }
    ws->in_recv = true;
    int r = wslay_event_recv(ws->ctx);
    ws->in_recv = false;
    if (r != 0) {
        c->is_closing = 1;
        return;
    }
    if (!wslay_event_get_read_enabled(ws->ctx)) {
        /* Nothing more is read from a peer that closed or broke the framing. */
        mg_iobuf_del(&c->recv, 0, c->recv.len);
    }
    ws_flush(c);
}

// Clearing the pointer makes a repeated call harmless and turns later reads and sends into no-ops.
void mg_ws_free(struct mg_connection* c) {
    if (c->proto != nullptr && c->proto->ws != nullptr) {
        wslay_event_context_free(c->proto->ws->ctx);
        free(c->proto->ws);
        c->proto->ws = nullptr;
    }
}

// Answers the handshake and attaches the WebSocket state. fmt may add response headers, each of
// which must end in \r\n, because the blank line is sent right after them.
extern "C" void mg_ws_upgrade(struct mg_connection* c, struct mg_http_message* hm, const char* fmt, ...) {
    struct mg_str* key = mg_http_get_header(hm, "Sec-WebSocket-Key");
    mg_conn_proto* proto = mg_proto(c);
    if (key == nullptr || key->len == 0 || proto == nullptr) {
        mg_http_reply(c, 400, "", "%s\n", "Bad Request");
        c->is_draining = 1;
        return;
    }
    // The accept value is the base64 of the SHA-1 over the client's key followed by this fixed
    // text, without its NUL. The 20-byte digest gives 28 characters, which fit accept with the
    // terminator.
    static const char GUID[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[20];
    mbedtls_sha1_context sha;
    mbedtls_sha1_init(&sha);
    mbedtls_sha1_starts_ret(&sha);
    mbedtls_sha1_update_ret(&sha, reinterpret_cast<const unsigned char*>(key->buf), key->len);
    mbedtls_sha1_update_ret(&sha, reinterpret_cast<const unsigned char*>(GUID), sizeof(GUID) - 1);
    mbedtls_sha1_finish_ret(&sha, digest);
    mbedtls_sha1_free(&sha);
    char accept[32];
    mg_base64_encode(digest, sizeof(digest), accept, sizeof(accept));

    mg_ws_state* ws = static_cast<mg_ws_state*>(calloc(1, sizeof(mg_ws_state)));
    if (ws == nullptr || wslay_event_context_server_init(&ws->ctx, &WS_CALLBACKS, ws) != 0) {
        // Either the allocation or the context setup failed; free accepts the null pointer of the
        // first case.
        free(ws);
        mg_http_reply(c, 500, "", "%s\n", "Out of memory");
        c->is_draining = 1;
        return;
    }
    ws->c = c;
    wslay_event_config_set_max_recv_msg_length(ws->ctx, MG_WS_MAX_MESSAGE_SIZE);
    proto->ws = ws;

    mg_printf(c, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Accept: %s\r\n", accept);
    if (fmt != nullptr) {
        va_list ap;
        va_start(ap, fmt);
        mg_vprintf(c, fmt, &ap);
        va_end(ap);
    }
    mg_send(c, "\r\n", 2);
    // Set before the open event so that a handler can already call mg_ws_send, whose frames then
    // follow the complete response head.
    c->is_websocket = 1;
    if (c->fn != nullptr) {
        c->fn(c, MG_EV_WS_OPEN, hm);
    }
}

// Queues one message or a close and returns len, or 0 if wslay refuses it; an empty message
// therefore also returns 0.
extern "C" size_t mg_ws_send(struct mg_connection* c, const void* buf, size_t len, int op) {
    mg_ws_state* ws = c->proto == nullptr ? nullptr : c->proto->ws;
    if (ws == nullptr || !c->is_websocket) {
        return 0;
    }
    int r;
    if (op == WEBSOCKET_OP_CLOSE) {
        const uint8_t* p = static_cast<const uint8_t*>(buf);
        // A close payload starts with the status code, high byte first: 0x03 0xE9 is 1001, and any
        // further bytes are the reason. With fewer than 2 bytes the normal code 1000 is used.
        uint16_t code = len >= 2 ? (uint16_t)((p[0] << 8) | p[1]) : 1000;
        r = wslay_event_queue_close(ws->ctx, code, len > 2 ? p + 2 : nullptr, len > 2 ? len - 2 : 0);
    } else {
        struct wslay_event_msg msg = {(uint8_t)op, static_cast<const uint8_t*>(buf), len};
        r = wslay_event_queue_msg(ws->ctx, &msg);
    }
    if (r != 0) {
        return 0;
    }
    /* Inside the receive the queue goes out when it returns. */
    if (!ws->in_recv) {
        ws_flush(c);
    }
    return len;
}

extern "C" size_t mg_ws_printf(struct mg_connection* c, int op, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char* text = mg_vmprintf(fmt, &ap);
    va_end(ap);
    if (text == nullptr) {
        return 0;
    }
    // The length comes from strlen, so a NUL produced by the format ends the message there. The
    // text can be freed straight after because wslay copies a message when queuing it.
    size_t n = mg_ws_send(c, text, strlen(text), op);
    free(text);
    return n;
}
