/* URLs as a user types them for the downloader: host, port, URI and scheme. */

#include "fuzz_conn.h"

#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    /* The library's hooks come with the fuzz connection. */
    if (size == SIZE_MAX) {
        fuzz_conn_open(nullptr);
    }
    const std::string url(reinterpret_cast<const char*>(data), size);
    const char* text = url.c_str();
    struct mg_str host = mg_url_host(text);
    if (host.len > 0 && (host.buf < text || host.buf + host.len > text + strlen(text))) {
        __builtin_trap();
    }
    (void)mg_url_port(text);
    const char* uri = mg_url_uri(text);
    if (uri == nullptr || uri[0] != '/') {
        __builtin_trap();
    }
    (void)mg_url_is_ssl(text);
    return 0;
}
