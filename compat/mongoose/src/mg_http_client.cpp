/* HTTP client: response heads through http-parser, bodies by Content-Length or to the close,
 * and the parts of a URL. */

#include "mg_internal.h"

#include <cstdlib>
#include <cstring>

// Collects a response in the receive buffer and hands it to the connection's handler, first the
// head, then the whole message. mg_http_connect installs mg_http_client_handler, which parses the
// head once and remembers its length and the body's in this state, so later reads only compare
// byte counts. A counted body is delivered when complete, any other when the connection closes.
// The state hangs off mg_conn_proto, is created on first use and is released by
// mg_http_client_free. The URL functions are independent of it and share host_part.
struct mg_http_client_state {
    // True from a parsed head until its message is delivered or refused.
    bool head_done;
    size_t head_len;
    long long body; /* as mg_http_parse_response gives it */
};

namespace {

mg_http_client_state* client_state(struct mg_connection* c) {
    mg_conn_proto* proto = mg_proto(c);
    if (proto == nullptr) {
        return nullptr;
    }
    if (proto->http_client == nullptr) {
        // calloc leaves head_done false, so a new connection starts by waiting for a head.
        proto->http_client = static_cast<mg_http_client_state*>(calloc(1, sizeof(mg_http_client_state)));
    }
    return proto->http_client;
}

void deliver_message(struct mg_connection* c, mg_http_client_state* st, size_t total) {
    struct mg_http_message hm;
    long long body = 0;
    // Parsed again because the buffer may have moved since the head was first read, which would
    // leave the old slices dangling.
    mg_http_parse_response(reinterpret_cast<const char*>(c->recv.buf), c->recv.len, &hm, &body);
    // `total` decides where the body ends, and this also covers a body that ran until the close.
    hm.body = mg_str_n(reinterpret_cast<const char*>(c->recv.buf) + st->head_len, total - st->head_len);
    hm.message = mg_str_n(reinterpret_cast<const char*>(c->recv.buf), total);
    // Reset before the handler is called, so the state is ready for the next response whatever the
    // handler does.
    st->head_done = false;
    if (c->fn != nullptr) {
        c->fn(c, MG_EV_HTTP_MSG, &hm);
    }
    // The handler may have switched the protocol or emptied the buffer itself; then there is
    // nothing to remove.
    if (c->pfn == mg_http_client_handler && c->recv.len >= total) {
        mg_iobuf_del(&c->recv, 0, total);
    }
}

} // namespace

void mg_http_client_handler(struct mg_connection* c, int ev, void* ev_data) {
    (void)ev_data;
    if (ev != MG_EV_READ && ev != MG_EV_CLOSE) {
        return;
    }
    mg_http_client_state* st = client_state(c);
    if (st == nullptr) {
        mg_error(c, "OOM");
        return;
    }
    while (c->pfn == mg_http_client_handler) {
        if (!st->head_done) {
            // On a close without a parsed head there is no response to deliver, and leftover bytes
            // are ignored.
            if (ev == MG_EV_CLOSE || c->is_closing || c->recv.len == 0) {
                return;
            }
            struct mg_http_message hm;
            long long body = 0;
            int n = mg_http_parse_response(reinterpret_cast<const char*>(c->recv.buf), c->recv.len, &hm, &body);
            if (n == 0) {
                return;
            }
            if (n < 0) {
                mg_error(c, "HTTP parse error");
                return;
            }
            st->head_done = true;
            st->head_len = (size_t)n;
            st->body = body;
            if (c->fn != nullptr) {
                c->fn(c, MG_EV_HTTP_HDRS, &hm);
            }
            if (c->pfn != mg_http_client_handler || c->is_closing) {
                return;
            }
            if (body == -2) {
                // Without this reset, a close event would find a head with no length and deliver
                // the undecoded bytes as a finished message.
                st->head_done = false;
                mg_error(c, "HTTP transfer coding not supported");
                return;
            }
            // Head and body must fit the receive limit together, or the wait for `total` could
            // never end. Subtracting on the right avoids a sum that could overflow.
            if (body >= 0 && (unsigned long long)body > MG_MAX_RECV_SIZE - st->head_len) {
                st->head_done = false;
                mg_error(c, "MG_MAX_RECV_SIZE");
                return;
            }
        }
        if (st->body >= 0) {
            size_t total = st->head_len + (size_t)st->body;
            // Holds on close as well: a counted body that was cut short never becomes a message.
            if (c->recv.len < total) {
                return;
            }
            deliver_message(c, st, total);
            continue;
        }
        /* No length: the body ends with the connection. */
        if (ev == MG_EV_CLOSE) {
            deliver_message(c, st, c->recv.len);
        }
        return;
    }
}

namespace {

bool scheme_is(const char* url, const char* scheme) {
    size_t n = strlen(scheme);
    return strncmp(url, scheme, n) == 0 && strncmp(url + n, "://", 3) == 0;
}

/* The host part: after "://" (or from the start), up to ":", "/" or the end. */
struct mg_str host_part(const char* url, const char** after) {
    const char* host = strstr(url, "://");
    host = host == nullptr ? url : host + 3;
    const char* end = host;
    while (*end != '\0' && *end != ':' && *end != '/' && *end != '?') {
        end++;
    }
    if (after != nullptr) {
        *after = end;
    }
    return mg_str_n(host, (size_t)(end - host));
}

} // namespace

extern "C" struct mg_connection*
mg_http_connect(struct mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data) {
    struct mg_connection* c = mg_connect(mgr, url, fn, fn_data);
    if (c != nullptr) {
        c->pfn = mg_http_client_handler;
    }
    return c;
}

void mg_http_client_free(struct mg_connection* c) {
    if (c->proto != nullptr && c->proto->http_client != nullptr) {
        free(c->proto->http_client);
        c->proto->http_client = nullptr;
    }
}

extern "C" bool mg_url_is_ssl(const char* url) {
    return scheme_is(url, "https") || scheme_is(url, "wss") || scheme_is(url, "mqtts") || scheme_is(url, "ssl") ||
           scheme_is(url, "tls");
}

extern "C" struct mg_str mg_url_host(const char* url) {
    return host_part(url, nullptr);
}

// An explicit port wins over the scheme's default. The result is 0 when the port is out of range
// or has no digits, or when no port is given and the scheme is unknown.
extern "C" unsigned short mg_url_port(const char* url) {
    const char* after = nullptr;
    host_part(url, &after);
    if (*after == ':') {
        unsigned long port = 0;
        const char* p = after + 1;
        // Stops as soon as the value passes 65535, so a long run of digits cannot overflow:
        // "70000" ends the loop at 70000 and gives 0.
        while (*p >= '0' && *p <= '9' && port <= 65535) {
            port = port * 10 + (unsigned long)(*p - '0');
            p++;
        }
        return port <= 65535 ? (unsigned short)port : 0;
    }
    if (scheme_is(url, "http") || scheme_is(url, "ws")) {
        return 80;
    }
    if (scheme_is(url, "https") || scheme_is(url, "wss")) {
        return 443;
    }
    if (scheme_is(url, "mqtt")) {
        return 1883;
    }
    if (scheme_is(url, "mqtts")) {
        return 8883;
    }
    return 0;
}

extern "C" const char* mg_url_uri(const char* url) {
    const char* after = nullptr;
    host_part(url, &after);
    const char* slash = strchr(after, '/');
    return slash == nullptr ? "/" : slash;
}
