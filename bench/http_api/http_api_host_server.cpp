/* The baseline of the HTTP bench: the same server library on the host's sockets, answering
 * GET /api/version as the device does (same headers and body). Prints its port, then serves
 * until it is stopped. */

#include <host_server.h>
#include <mongoose.h>
#include <web_server.h>

#include <arpa/inet.h>
#include <cstdio>

namespace {

void on_event(mg_connection* c, int ev, void* ev_data) {
    if (ev != MG_EV_HTTP_MSG)
        return;
    auto* hm = static_cast<mg_http_message*>(ev_data);
    if (mg_strcmp(hm->method, mg_str("GET")) == 0 && mg_strcmp(hm->uri, mg_str("/api/version")) == 0)
        mg_http_reply(c, 200, HTTP_API_JSON_HEADERS, "{%s}\n", "\"api_semver\":\"0.0.0\"");
    else
        mg_http_reply(c, 404, HTTP_API_JSON_HEADERS, "{\"error\":\"Not Found\"}\n");
}

} // namespace

int main() {
    /* The hooks the library asks of its user come with the tests' host scaffolding. */
    mg_test::use_real_clock();
    mg_mgr mgr;
    mg_mgr_init(&mgr);
    mg_connection* listener = mg_http_listen(&mgr, "http://127.0.0.1:0", on_event, nullptr);
    if (listener == nullptr)
        return 1;
    printf("%u\n", (unsigned)ntohs(listener->loc.port));
    fflush(stdout);
    for (;;)
        mg_mgr_poll(&mgr, 1000);
}
