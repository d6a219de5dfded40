/* Bytes into the HTTP request path of an in-memory connection, in pieces. */

#include "fuzz_conn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    struct mg_mgr mgr;
    mg_mgr_init(&mgr);
    struct mg_connection* c = fuzz_conn_open(&mgr);
    fuzz_conn_feed_split(c, data, size);
    mg_mgr_free(&mgr);
    return 0;
}
