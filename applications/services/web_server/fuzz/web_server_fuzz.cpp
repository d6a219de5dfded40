/* Request bytes from several clients at once into the web server with its real root and API
 * tables, over the storage service on an in-memory medium: the access and version checks, the
 * storage and assets resources with their streamed uploads, the update upload, CORS, the test
 * WebSocket and the static web UI, on the server's own thread (the application "web_server").
 *
 * Input: pieces, each a control byte and up to 255 bytes. The control byte's low two bits pick
 * one of four connections, the next six (plus one) the piece's length; a control byte of 0xFF
 * closes the connection of the next byte's choosing instead. The resources whose services the
 * target does not run (display, audio, input, status, Wi-Fi, BLE, screen) are left out: an input
 * that names one is skipped, as those requests would wait for ever for their service. */

#include "web_server_i.h"

#include "mg_internal.h"
#include "storage_test_service.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr int CONNECTIONS = 4;

const char* const ABSENT_SERVICES[] = {"display", "audio", "input", "status", "wifi", "ble", "screen"};

bool names_an_absent_service(const uint8_t* data, size_t size) {
    for (const char* name : ABSENT_SERVICES) {
        size_t n = strlen(name);
        for (size_t i = 0; i + n <= size; i++) {
            if (memcmp(data + i, name, n) == 0) {
                return true;
            }
        }
    }
    return false;
}

struct mg_connection* open_client(struct mg_mgr* mgr) {
    struct mg_connection* c = mg_alloc_conn(mgr);
    c->fn = http_event_handler;
    c->pfn = mg_http_proto_handler;
    c->is_accepted = 1;
    /* A client on the device's own loopback, which the access rules let through. */
    c->rem.ip[0] = 127;
    c->rem.ip[3] = 1;
    c->rem.port = 40000;
    mg_call(c, MG_EV_OPEN, nullptr);
    mg_call(c, MG_EV_ACCEPT, nullptr);
    return c;
}

/* What the socket would do next: take what was sent, go on with a file being served, parse what
 * waited behind it. */
void pump(struct mg_connection* c) {
    for (int i = 0; i < 64 && !c->is_closing; i++) {
        mg_iobuf_del(&c->send, 0, c->send.len);
        if (c->proto == nullptr || (c->proto->serve_fd == nullptr && !c->proto->resume)) {
            break;
        }
        if (c->proto->serve_fd != nullptr) {
            mg_http_serve_step(c);
        }
        mg_http_resume(c);
    }
    mg_iobuf_del(&c->send, 0, c->send.len);
}

void feed(struct mg_connection* c, const uint8_t* data, size_t len) {
    if (c->is_closing || c->is_draining || len == 0 || c->recv.len + len > MG_MAX_RECV_SIZE) {
        return;
    }
    mg_iobuf_add(&c->recv, c->recv.len, data, len);
    long n = (long)len;
    mg_call(c, MG_EV_READ, &n);
    pump(c);
}

void close_client(struct mg_connection** c) {
    if (*c != nullptr) {
        mg_close_conn(*c);
        *c = nullptr;
    }
}

struct Input {
    const uint8_t* data;
    size_t size;
};

void serve(const Input& in) {
    static bool attached = false;
    if (!attached) {
        web_srv_attach_handlers();
        attached = true;
    }
    struct mg_mgr mgr;
    mg_mgr_init(&mgr);
    struct mg_connection* clients[CONNECTIONS] = {};
    size_t pos = 0;
    while (pos < in.size) {
        uint8_t control = in.data[pos++];
        if (control == 0xFF) {
            if (pos < in.size) {
                close_client(&clients[in.data[pos++] % CONNECTIONS]);
            }
            continue;
        }
        struct mg_connection*& c = clients[control % CONNECTIONS];
        size_t piece = (size_t)(control >> 2) + 1;
        if (piece > in.size - pos) {
            piece = in.size - pos;
        }
        if (c == nullptr) {
            c = open_client(&mgr);
        }
        feed(c, in.data + pos, piece);
        pos += piece;
        if (c->is_closing || (c->is_draining && c->send.len == 0)) {
            close_client(&c);
        }
    }
    for (auto& c : clients) {
        close_client(&c);
    }
    mg_mgr_free(&mgr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (names_an_absent_service(data, size)) {
        return 0;
    }
    static bool prepared = [] {
        storage_test::service();
        storage_test::run([] {
            storage_simply_mkdir("/ext/apps_assets");
            storage_simply_mkdir("/ext/apps_assets/web_server");
            storage_simply_mkdir("/ext/apps_assets/web_server/www");
        });
        storage_test::put("/ext/apps_assets/web_server/www/index.html", "<html>device</html>");
        return true;
    }();
    (void)prepared;
    Input in{data, size};
    storage_test::run_as("web_server", [&] { serve(in); });
    return 0;
}
