/* Bytes from a server into an HTTP client connection, in pieces: response heads, lengths and
 * bodies, then the close. */

#include "fuzz_conn.h"

namespace {

void on_event(struct mg_connection* c, int ev, void* ev_data) {
    if (ev == MG_EV_HTTP_HDRS || ev == MG_EV_HTTP_MSG) {
        struct mg_http_message* hm = static_cast<struct mg_http_message*>(ev_data);
        mg_http_status(hm);
        mg_http_get_header(hm, "Content-Length");
        mg_http_get_header(hm, "Location");
        /* Half the inputs take the body raw from the head on, as the downloader does. */
        if (ev == MG_EV_HTTP_HDRS && hm->head.len % 2 == 1) {
            mg_iobuf_del(&c->recv, 0, hm->head.len);
            c->pfn = nullptr;
        }
    } else if (ev == MG_EV_READ && c->pfn == nullptr) {
        mg_iobuf_del(&c->recv, 0, c->recv.len);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    struct mg_mgr mgr;
    mg_mgr_init(&mgr);
    struct mg_connection* c = fuzz_conn_open(&mgr);
    c->pfn = mg_http_client_handler;
    c->fn = on_event;
    c->is_accepted = 0;
    c->is_client = 1;
    fuzz_conn_feed_split(c, data, size);
    mg_mgr_free(&mgr);
    return 0;
}
