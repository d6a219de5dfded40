/* The HTTP client: response heads with and without a length split at every byte, heads and
 * bodies against the receive limit from a real socket, the URL parts, and HTTPS to openssl
 * s_server by name (a certificate's IP entries are not matched by the TLS library). */

#include "host_server.h"
#include "mg_internal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <unistd.h>

namespace {

// What record saw on one connection. `detach` is the exception: it is set beforehand and tells
// record to take the connection from the HTTP parser at the head.
struct Seen {
    std::vector<std::string> events; /* "HDRS 200 <X-Test>" and "MSG 200 <body>" */
    std::string error;
    bool closed = false;
    bool detach = false;
    std::string raw;
};

void record(mg_connection* c, int ev, void* ev_data) {
    Seen* s = static_cast<Seen*>(c->fn_data);
    if (ev == MG_EV_HTTP_HDRS || ev == MG_EV_HTTP_MSG) {
        auto* hm = static_cast<mg_http_message*>(ev_data);
        std::string text = ev == MG_EV_HTTP_HDRS ? "HDRS " : "MSG ";
        text += std::to_string(mg_http_status(hm));
        if (ev == MG_EV_HTTP_HDRS) {
            struct mg_str* x = mg_http_get_header(hm, "X-Test");
            // "-" marks a missing header, which keeps it apart from one that is present but empty.
            text += " <" + (x == nullptr ? std::string("-") : std::string(x->buf, x->len)) + ">";
            // In a response the third word of the start line is the reason phrase, so proto holds
            // "OK" or "Not Found" here.
            text += " " + std::string(hm->proto.buf, hm->proto.len);
            if (s->detach) {
                // Dropping the head and clearing the protocol handler leaves just body bytes in
                // the buffer; later reads then reach the raw branch below.
                mg_iobuf_del(&c->recv, 0, hm->head.len);
                c->pfn = nullptr;
            }
        } else {
            text += " <" + std::string(hm->body.buf, hm->body.len) + ">";
        }
        s->events.push_back(text);
    } else if (ev == MG_EV_READ && c->pfn == nullptr) {
        // Emptied only when detached. Otherwise the buffer still belongs to the HTTP handler,
        // which needs it to complete the message.
        s->raw.append(reinterpret_cast<char*>(c->recv.buf), c->recv.len);
        mg_iobuf_del(&c->recv, 0, c->recv.len);
    } else if (ev == MG_EV_ERROR) {
        s->error = static_cast<const char*>(ev_data);
    } else if (ev == MG_EV_CLOSE) {
        s->closed = true;
    }
}

/* Feeds the response in two pieces cut at `cut`, then closes the connection. */
Seen run_split(const std::string& response, size_t cut, bool detach = false) {
    Seen seen;
    seen.detach = detach;
    mg_mgr mgr;
    mg_mgr_init(&mgr);
    // No socket is involved: the connection is built by hand with the client's protocol handler,
    // so the test decides exactly how the bytes are divided.
    mg_connection* c = mg_alloc_conn(&mgr);
    c->pfn = mg_http_client_handler;
    c->fn = record;
    c->fn_data = &seen;
    for (const std::string& piece : {response.substr(0, cut), response.substr(cut)}) {
        // A cut at 0 or at the full length leaves one empty piece, so the response then arrives
        // whole. Once the handler has given the connection up, nothing more is fed.
        if (piece.empty() || c->is_closing) {
            continue;
        }
        // Does what a socket read would: append to the receive buffer, then raise the read event
        // with the number of new bytes.
        mg_iobuf_add(&c->recv, c->recv.len, piece.data(), piece.size());
        long n = (long)piece.size();
        mg_call(c, MG_EV_READ, &n);
    }
    // Part of the test and not just clean-up: the close completes a body that has no length, so
    // the "MSG 404" event comes from here.
    mg_mgr_free(&mgr);
    return seen;
}

TEST(HttpClient, HeadsWithAndWithoutLengthSplitAtEveryByte) {
    struct Case {
        const char* what;
        std::string response;
        std::vector<std::string> events;
    };
    const std::vector<Case> cases = {
        {"length", "HTTP/1.1 200 OK\r\nX-Test: a b\r\nContent-Length: 5\r\n\r\nhello",
         {"HDRS 200 <a b> OK", "MSG 200 <hello>"}},
        {"no length: body to the close", "HTTP/1.0 404 Not Found\r\nServer: t\r\n\r\nnot here\n",
         {"HDRS 404 <-> Not Found", "MSG 404 <not here\n>"}},
        {"no body by status", "HTTP/1.1 204 No Content\r\nX-Test: z\r\n\r\n", {"HDRS 204 <z> No Content", "MSG 204 <>"}},
        {"bare line ends", "HTTP/1.0 301 Moved\nLocation: /x\nContent-Length: 0\n\n", {"HDRS 301 <-> Moved", "MSG 301 <>"}},
    };
    for (const auto& t : cases) {
        // Both ends are included. The first response has 56 bytes, so it runs 57 times, with cuts
        // from 0 to 56.
        for (size_t cut = 0; cut <= t.response.size(); cut++) {
            Seen seen = run_split(t.response, cut);
            // Comparing the whole list also proves that the head is reported once, however the
            // bytes were divided.
            EXPECT_EQ(seen.events, t.events) << t.what << " cut at " << cut;
            EXPECT_EQ(seen.error, "") << t.what << " cut at " << cut;
        }
    }
}

// In order: trailing junk in a length, two lengths that disagree, no status line, and a chunked
// body, which this client refuses. A head may still be reported before the error, but a complete
// message must not be.
TEST(HttpClient, MalformedHeadsAndLengthsAreErrors) {
    const std::vector<std::string> bad = {
        "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello",
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
        "NOT HTTP\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
    };
    for (const auto& r : bad) {
        Seen seen = run_split(r, r.size());
        EXPECT_NE(seen.error, "") << r;
        for (const auto& e : seen.events) {
            EXPECT_NE(e.substr(0, 3), "MSG") << r;
        }
    }
}

TEST(HttpClient, DetachedAtTheHeadTakesTheBodyRaw) {
    // The cut at 10 falls inside the status line, so the rest of the head and "first" arrive in
    // one read, and the detach happens with body bytes already in the buffer.
    Seen seen = run_split("HTTP/1.0 200 OK\r\nContent-Length: 999999\r\n\r\nfirst", 10, true);
    EXPECT_EQ(seen.events, std::vector<std::string>{"HDRS 200 <-> OK"});
    EXPECT_EQ(seen.error, "") << "a detached body is not bounded by the receive limit";
}

/* A raw server that answers every connection with `reply` (then keeps it open). */
Seen fetch_from(const std::string& reply) {
    // A plain TCP listener, so the reply goes out byte for byte as given. It is sent on accept,
    // without waiting for the request.
    mg_test::Server server(
        [reply](mg_connection* c, int ev, void*) {
            if (ev == MG_EV_ACCEPT) {
                mg_send(c, reply.data(), reply.size());
            }
        },
        false
    );
    Seen seen;
    mg_mgr mgr;
    mg_mgr_init(&mgr);
    std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    EXPECT_NE(mg_http_connect(&mgr, url.c_str(), record, &seen), nullptr);
    // The server keeps the connection open, so a complete message has to end the wait as well as a
    // close.
    auto done = [&] { return seen.closed || (!seen.events.empty() && seen.events.back().substr(0, 3) == "MSG"); };
    // At most 2000 polls of 10 ms, about 20 seconds, before the test goes on with what it has.
    for (int i = 0; i < 2000 && !done(); i++) {
        mg_mgr_poll(&mgr, 10);
    }
    // Closing the connection still calls record, so `seen` has to be alive here.
    mg_mgr_free(&mgr);
    return seen;
}

TEST(HttpClient, HeadOrKeptBodyOverTheReceiveLimitClose) {
    // 1 << 20 is 1048576 bytes of padding, too much for the receive buffer before the head's end
    // is found, hence no events at all.
    std::string huge_head = "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(1 << 20, 'p') + "\r\n\r\n";
    Seen head = fetch_from(huge_head);
    EXPECT_EQ(head.error, "MG_MAX_RECV_SIZE");
    EXPECT_TRUE(head.events.empty());

    // Refused on the declared length alone: 262144 is announced but just 1000 bytes are sent. The
    // head is reported first, so a handler has its chance to detach.
    Seen body = fetch_from("HTTP/1.1 200 OK\r\nContent-Length: 262144\r\n\r\n" + std::string(1000, 'b'));
    EXPECT_EQ(body.error, "MG_MAX_RECV_SIZE");
    EXPECT_EQ(body.events, std::vector<std::string>{"HDRS 200 <-> OK"});

    // The other side of the limit: 200000 bytes and their head are still kept and delivered whole.
    std::string fits(200000, 'f');
    Seen ok = fetch_from("HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + fits);
    EXPECT_EQ(ok.error, "");
    ASSERT_EQ(ok.events.size(), 2u);
    EXPECT_EQ(ok.events[1], "MSG 200 <" + fits + ">");
}

TEST(HttpClient, UrlParts) {
    struct Case {
        const char* url;
        const char* host;
        unsigned port;
        const char* uri;
        bool ssl;
    };
    // Without a port the scheme decides: 80 for http, 443 for https, 1883 for mqtt. A missing path
    // reads as "/", and a query stays part of the URI.
    const std::vector<Case> cases = {
        {"http://files.test:8000/a.bin", "files.test", 8000, "/a.bin", false},
        {"https://files.test/x/y?z=1", "files.test", 443, "/x/y?z=1", true},
        {"http://127.0.0.1", "127.0.0.1", 80, "/", false},
        {"mqtts://broker.test:8883", "broker.test", 8883, "/", true},
        {"mqtt://b", "b", 1883, "/", false},
        {"ws://h:1/p", "h", 1, "/p", false},
    };
    for (const auto& t : cases) {
        struct mg_str host = mg_url_host(t.url);
        EXPECT_EQ(std::string(host.buf, host.len), t.host) << t.url;
        EXPECT_EQ(mg_url_port(t.url), t.port) << t.url;
        EXPECT_STREQ(mg_url_uri(t.url), t.uri) << t.url;
        EXPECT_EQ(mg_url_is_ssl(t.url), t.ssl) << t.url;
    }
}

// `ca` and `name` are inputs, read when the connection is made; `seen` collects the results.
struct HttpsOutcome {
    Seen seen;
    std::string ca;
    std::string name;
};

void https_handler(mg_connection* c, int ev, void* ev_data) {
    HttpsOutcome* o = static_cast<HttpsOutcome*>(c->fn_data);
    if (ev == MG_EV_CONNECT) {
        mg_tls_opts opts = {};
        opts.ca = mg_str_n(o->ca.data(), o->ca.size());
        opts.name = mg_str(o->name.c_str());
        // TLS has to be set up before the request is written, so that the request is queued for
        // encryption and not sent in the clear.
        mg_tls_init(c, &opts);
        mg_printf(c, "GET / HTTP/1.0\r\nHost: %s\r\n\r\n", o->name.c_str());
        return;
    }
    // record expects a Seen in fn_data, so it is lent one for the call. The restore afterwards
    // matters, as the next event casts fn_data to HttpsOutcome again.
    c->fn_data = &o->seen;
    record(c, ev, ev_data);
    c->fn_data = o;
}

TEST(HttpClient, HttpsByNameAndTheSameServerByAddressRefused) {
    const std::string certs = TEST_CERTS;
    uint16_t port = mg_test::free_port();
    std::vector<std::string> args = {"openssl", "s_server", "-quiet", "-accept", std::to_string(port), "-cert",
                                     certs + "/server.crt", "-key", certs + "/server.key", "-www"};
    const int pid = mg_test::spawn_quiet(args);
    ASSERT_GT(pid, 0) << "openssl";
    // The process exists before its port does; connecting too early would be refused and look like
    // a TLS failure.
    ASSERT_TRUE(mg_test::wait_connectable(port)) << "s_server did not start";
    // Server, certificate and CA are the same in both rounds. Only the name differs, so it alone
    // explains the different outcomes.
    for (const char* name : {"localhost", "127.0.0.1"}) {
        HttpsOutcome o;
        o.ca = mg_test::read_file(certs + "/root.crt");
        o.name = name;
        mg_mgr mgr;
        mg_mgr_init(&mgr);
        std::string url = std::string("https://") + name + ":" + std::to_string(port) + "/";
        ASSERT_NE(mg_http_connect(&mgr, url.c_str(), https_handler, &o), nullptr);
        // Waits for the close, up to about 10 seconds: the request is HTTP/1.0, and the server
        // ends the connection after its page.
        for (int i = 0; i < 1000 && !o.seen.closed; i++) {
            mg_mgr_poll(&mgr, 10);
        }
        mg_mgr_free(&mgr);
        if (std::string(name) == "localhost") {
            EXPECT_EQ(o.seen.error, "");
            // Stops the test here if an event is missing, since the next checks index the list.
            ASSERT_EQ(o.seen.events.size(), 2u);
            EXPECT_EQ(o.seen.events[0].substr(0, 8), "HDRS 200");
            EXPECT_NE(o.seen.events[1].find("s_server"), std::string::npos);
        } else {
            // The refusal has to come from the handshake, with no response event before it.
            EXPECT_NE(o.seen.error.find("TLS handshake"), std::string::npos) << o.seen.error;
            EXPECT_TRUE(o.seen.events.empty());
        }
    }
    mg_test::end_process(pid);
}

} // namespace
