/*
 * Drives the library's protocol handlers without a socket: bytes are appended to a connection's
 * receive buffer, a read event is raised, and whatever the handlers queue for sending is thrown
 * away. A target opens a connection, may swap its handlers, then feeds it; parsed messages reach
 * on_event, which runs the getters on them and answers. The clock and random hooks return
 * constants, so neither varies between runs.
 */
#include "fuzz_conn.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

extern "C" uint64_t mg_millis(void) {
    return 0;
}
extern "C" bool mg_random(void* buf, size_t len) {
    memset(buf, 0x5a, len);
    return true;
}
extern "C" void mg_log_prefix(int, const char*, int, const char*) {}
extern "C" void mg_log(const char*, ...) {}
extern "C" int mbedtls_psa_external_get_random(void*, uint8_t* output, size_t size, size_t* length) {
    memset(output, 0x33, size);
    *length = size;
    return 0;
}
extern "C" int64_t mbedtls_device_time(void) {
    return 0;
}
extern "C" bool mbedtls_device_time_is_set(void) {
    return true;
}

namespace {

/* A one-file table: "/www/index.html" exists. */
int fs_st(const char* path, size_t* size, time_t* mtime) {
    if (mtime != nullptr) {
        *mtime = 0;
    }
    // The folder leaves *size unwritten; only the file sets it.
    if (strcmp(path, "/www") == 0) {
        return MG_FS_READ | MG_FS_DIR;
    }
    if (strcmp(path, "/www/index.html") == 0) {
        *size = 5;
        return MG_FS_READ;
    }
    return 0;
}
void* fs_op(const char* path, int flags) {
    // The one-byte allocation is just a non-null handle for fs_cl to free. Flags must equal
    // MG_FS_READ exactly, so opening for writing fails.
    return strcmp(path, "/www/index.html") == 0 && flags == MG_FS_READ ? calloc(1, 1) : nullptr;
}
void fs_cl(void* fd) {
    free(fd);
}
size_t fs_rd(void*, void* buf, size_t len) {
    // No offset is kept: a len of 3 yields "hel" on every call, so the end of the file has to come
    // from the size fs_st reports.
    size_t n = len < 5 ? len : 5;
    memcpy(buf, "hello", n);
    return n;
}
struct mg_fs FUZZ_FS = {fs_st, nullptr, fs_op, fs_cl, fs_rd, nullptr, nullptr, nullptr, nullptr, nullptr};

void use_message(struct mg_connection* c, struct mg_http_message* hm, bool complete) {
    char buf[16];
    mg_http_get_header(hm, "Host");
    mg_http_get_header(hm, "Sec-WebSocket-Key");
    /* With the head alone the body's length is the announced one, and only what has arrived of
     * it is in the receive buffer, as a handler of the head sees it. */
    struct mg_str body = hm->body;
    if (!complete) {
        const char* end = reinterpret_cast<const char*>(c->recv.buf) + c->recv.len;
        // Comparing before subtracting keeps a body that starts past the received bytes from
        // wrapping to a huge length. With 100 bytes announced and 30 received, body.len becomes
        // 30.
        size_t have = body.buf != nullptr && body.buf <= end ? (size_t)(end - body.buf) : 0;
        body.len = body.len < have ? body.len : have;
    }
    for (size_t len : {1, 10, 11, 16}) {
        mg_http_get_var(&hm->query, "key", buf, len);
        mg_http_get_var(&hm->query, "x-api-token", buf, len);
        mg_http_get_var(&body, "mode", buf, len);
    }
    char uri[256];
    mg_url_decode(hm->uri.buf, hm->uri.len, uri, sizeof(uri), 0);
    mg_path_is_sane(hm->uri);
    mg_match(hm->uri, mg_str("*/version"), nullptr);
    mg_match(hm->method, mg_str("GET"), nullptr);
    // Stopping here at the head event keeps one request from being answered twice.
    if (!complete) {
        return;
    }
    int toklen = 0;
    mg_json_get(hm->body, "$.a[1].b", &toklen);
    free(mg_json_get_str(hm->body, "$.s"));
    mg_json_get_long(hm->body, "$.n", 0);
    // The exact match comes first because "/ws" would also pass the "/w" test below.
    if (mg_strcmp(hm->uri, mg_str("/ws")) == 0) {
        mg_ws_upgrade(c, hm, "X-Fuzz: %d\r\n", 1);
    } else if (hm->uri.len > 0 && hm->uri.buf[0] == '/' && hm->uri.len > 1 && hm->uri.buf[1] == 'w') {
        struct mg_http_serve_opts opts = {"/www", nullptr, "X-A: 1\r\n", "*=a/b,txt=t/u", nullptr, &FUZZ_FS};
        mg_http_serve_dir(c, hm, &opts);
    } else {
        mg_http_reply(c, 200, "", "{%m:%d}\n", MG_ESC("n"), (int)hm->body.len);
    }
}

void on_event(struct mg_connection* c, int ev, void* ev_data) {
    if (ev == MG_EV_HTTP_HDRS) {
        use_message(c, static_cast<struct mg_http_message*>(ev_data), false);
    } else if (ev == MG_EV_HTTP_MSG) {
        use_message(c, static_cast<struct mg_http_message*>(ev_data), true);
    } else if (ev == MG_EV_WS_MSG || ev == MG_EV_WS_CTL) {
        struct mg_ws_message* wm = static_cast<struct mg_ws_message*>(ev_data);
        // The low four bits are the opcode: 0x81, a final text frame, gives 1.
        if ((wm->flags & 0x0f) == WEBSOCKET_OP_TEXT) {
            mg_json_get_long(wm->data, "$.n", 0);
            mg_ws_send(c, wm->data.buf, wm->data.len, WEBSOCKET_OP_TEXT);
        }
    }
}

} // namespace

struct mg_connection* fuzz_conn_open(struct mg_mgr* mgr) {
    struct mg_connection* c = mg_alloc_conn(mgr);
    c->fn = on_event;
    c->pfn = mg_http_proto_handler;
    c->is_accepted = 1;
    return c;
}

void fuzz_conn_feed(struct mg_connection* c, const uint8_t* data, size_t len) {
    if (c->is_closing || c->is_draining || len == 0) {
        return;
    }
    // An oversized piece is dropped whole, leaving the buffer as it was.
    if (c->recv.len + len > MG_MAX_RECV_SIZE) {
        return;
    }
    mg_iobuf_add(&c->recv, c->recv.len, data, len);
    long n = (long)len;
    mg_call(c, MG_EV_READ, &n);
    /* What the socket would have taken, and the next piece of a file being served. */
    mg_iobuf_del(&c->send, 0, c->send.len);
    // The cap of 64 rounds bounds the work per feed; anything left continues with the next one.
    for (int i = 0; i < 64 && c->proto != nullptr && (c->proto->serve_fd != nullptr || c->proto->resume); i++) {
        if (c->proto->serve_fd != nullptr) {
            mg_http_serve_step(c);
        }
        mg_http_resume(c);
        mg_iobuf_del(&c->send, 0, c->send.len);
    }
}

void fuzz_conn_feed_split(struct mg_connection* c, const uint8_t* data, size_t size) {
    size_t pos = 0;
    while (pos < size) {
        // A length byte precedes each piece and means 1 to 256 bytes: 02 41 42 43 00 44 feeds
        // "ABC", then "D". A length byte at the very end gives an empty piece, which
        // fuzz_conn_feed ignores.
        size_t piece = (size_t)data[pos] + 1;
        pos++;
        if (piece > size - pos) {
            piece = size - pos;
        }
        fuzz_conn_feed(c, data + pos, piece);
        pos += piece;
    }
}
