/* Bytes into the WebSocket frame path of an in-memory connection that was upgraded first. */

#include "fuzz_conn.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char UPGRADE[] = "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    struct mg_mgr mgr;
    mg_mgr_init(&mgr);
    struct mg_connection* c = fuzz_conn_open(&mgr);
    fuzz_conn_feed(c, reinterpret_cast<const uint8_t*>(UPGRADE), strlen(UPGRADE));
    if (c->is_websocket) {
        fuzz_conn_feed_split(c, data, size);
    }
    mg_mgr_free(&mgr);
    return 0;
}
