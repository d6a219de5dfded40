/* The HTTP server over host sockets: request heads and bodies, keep-alive and pipelining,
 * detaching, draining, the bounds, and real clients (curl, Python's http.client). */

#include "host_server.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using mg_test::Client;
using mg_test::count_responses;
using mg_test::run_command;
using mg_test::Server;

namespace {

// Copies the bytes out of the event data, so the text can still be compared after the handler has
// returned. A null buf is swapped for an empty literal because std::string must not be built from
// a null pointer; the length of such a value has to be 0.
std::string str(struct mg_str s) {
    return std::string(s.buf == nullptr ? "" : s.buf, s.len);
}

/* What an echo server saw, in order; kept on the server thread. */
struct Seen {
    // An entry is "HDRS uri body-length" or "MSG uri body". The separator stays when the body is
    // empty, so a GET of /a leaves "MSG /a " with a trailing space.
    std::vector<std::string> events;
    std::string raw;
    std::string error;
    int closes = 0;
    // Sum of the sizes reported by read events. A test can wait on it to know that a first part
    // has reached the server, even when that part is too short to cause an HTTP event.
    size_t bytes_read = 0;
};

/* Replies to every complete request with its method, URI, query and body. */
Server echo_server(Seen* seen) {
    // The handler keeps the bare pointer, so the Seen must outlive the server. The tests declare
    // it before the Server, which makes it the later of the two to be destroyed.
    return Server([seen](mg_connection* c, int ev, void* ev_data) {
        if (ev == MG_EV_HTTP_HDRS) {
            auto* hm = static_cast<mg_http_message*>(ev_data);
            // At this point body.len is the length the head announces, not what has arrived: a
            // head with Content-Length 3 gives "HDRS /up 3" while the body is still to come.
            seen->events.push_back("HDRS " + str(hm->uri) + " " + std::to_string(hm->body.len));
        } else if (ev == MG_EV_HTTP_MSG) {
            auto* hm = static_cast<mg_http_message*>(ev_data);
            seen->events.push_back("MSG " + str(hm->uri) + " " + str(hm->body));
            // The views are not null-terminated, so each is printed with an explicit precision,
            // which printf takes as an int. The URI excludes the query: GET /a?x=1 gives "GET /a
            // q=x=1 body=".
            mg_http_reply(c, 200, "X-Test: 1\r\n", "%.*s %.*s q=%.*s body=%.*s", (int)hm->method.len,
                          hm->method.buf, (int)hm->uri.len, hm->uri.buf, (int)hm->query.len, hm->query.buf,
                          (int)hm->body.len, hm->body.buf);
        } else if (ev == MG_EV_READ) {
            seen->bytes_read += (size_t)*static_cast<long*>(ev_data);
        } else if (ev == MG_EV_ERROR) {
            seen->error = static_cast<const char*>(ev_data);
        } else if (ev == MG_EV_CLOSE) {
            seen->closes++;
        }
    });
}

TEST(HttpServer, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
    Seen seen;
    Server server = echo_server(&seen);
    Client client(server.port());
    ASSERT_TRUE(client.connected());
    // Three requests leave in a single send. The 5 counted bytes of /b end at "hello", so the line
    // break after it belongs to no request and has to be skipped before GET /c is parsed.
    ASSERT_TRUE(client.send("GET /a?x=1 HTTP/1.1\r\nHost: h\r\n\r\n"
                            "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"
                            "\r\nGET /c HTTP/1.1\r\n\r\n"));
    std::string text = client.read_until([](const std::string& t) { return count_responses(t) == 3; });
    ASSERT_EQ(count_responses(text), 3u) << text;
    size_t a = text.find("GET /a q=x=1 body=");
    size_t b = text.find("POST /b q= body=hello");
    size_t c = text.find("GET /c q= body=");
    EXPECT_NE(a, std::string::npos);
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_NE(text.find("X-Test: 1\r\n"), std::string::npos);
    // The event list belongs to the server thread, so it is compared there through run() rather
    // than read from the test thread.
    server.run([&] {
        // The order also shows that a pipelined request is not announced early: the heads event of
        // /b follows the message of /a, although both were sent together.
        EXPECT_EQ(seen.events, (std::vector<std::string>{"HDRS /a 0", "MSG /a ", "HDRS /b 5", "MSG /b hello",
                                                          "HDRS /c 0", "MSG /c "}));
    });
}

TEST(HttpServer, RequestSplitAtEveryByteGivesOneHeadsEventAndOneMessage) {
    const std::string request = "PUT /split?k=v HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nDATA";
    // Both parts are non-empty for each cut. The request is 59 bytes, 55 of them head, so cuts 1
    // to 54 split the head, 55 falls between head and body, and 56 to 58 split DATA. A new server
    // for each cut starts with an empty event list.
    for (size_t cut = 1; cut < request.size(); cut++) {
        Seen seen;
        Server server = echo_server(&seen);
        Client client(server.port());
        ASSERT_TRUE(client.send(request.substr(0, cut)));
        /* The first part is in the server before the rest leaves. */
        ASSERT_TRUE(server.wait_for([&] { return seen.bytes_read >= cut; }));
        ASSERT_TRUE(client.send(request.substr(cut)));
        std::string text = client.read_until([](const std::string& t) { return count_responses(t) == 1; });
        ASSERT_NE(text.find("PUT /split q=k=v body=DATA"), std::string::npos) << "cut at " << cut;
        server.run([&] {
            // From cut 55 on, the first part already holds the whole head, so the heads event is
            // due before the second read. That second read must not report it again.
            EXPECT_EQ(seen.events, (std::vector<std::string>{"HDRS /split 4", "MSG /split DATA"}))
                << "cut at " << cut;
        });
    }
}

TEST(HttpServer, HeadsEventComesBeforeTheBodyArrives) {
    Seen seen;
    Server server = echo_server(&seen);
    Client client(server.port());
    ASSERT_TRUE(client.send("POST /up HTTP/1.1\r\nContent-Length: 3\r\n\r\n"));
    // Waiting for one event before the body is sent proves that the heads event does not depend on
    // the body. The check after it proves that no message event came with it.
    ASSERT_TRUE(server.wait_for([&] { return seen.events.size() == 1; }));
    server.run([&] { EXPECT_EQ(seen.events, (std::vector<std::string>{"HDRS /up 3"})); });
    ASSERT_TRUE(client.send("abc"));
    std::string text = client.read_until([](const std::string& t) { return count_responses(t) == 1; });
    EXPECT_NE(text.find("body=abc"), std::string::npos);
}

TEST(HttpServer, DetachedConnectionGetsTheBodyAsRawReads) {
    std::string raw;
    bool detached_msg = false;
    Server server([&](mg_connection* c, int ev, void* ev_data) {
        if (ev == MG_EV_HTTP_HDRS) {
            auto* hm = static_cast<mg_http_message*>(ev_data);
            // Removing the head leaves the receive buffer starting at the first body byte. Without
            // this the head would end up in raw and the comparison with the body would fail.
            mg_iobuf_del(&c->recv, 0, hm->head.len);
            // With the protocol handler gone, later input is no longer parsed as HTTP and reaches
            // this handler as plain read events. This is also the mark the read branch below tests
            // for.
            c->pfn = nullptr;
        } else if (ev == MG_EV_HTTP_MSG) {
            detached_msg = true;
        } else if (ev == MG_EV_READ && c->pfn == nullptr) {
            // The null pfn check keeps this branch off a connection that HTTP still parses. The
            // bytes are deleted after copying; left in the buffer, they would be appended again on
            // the next read.
            raw.append(reinterpret_cast<char*>(c->recv.buf), c->recv.len);
            mg_iobuf_del(&c->recv, 0, c->recv.len);
            // Nothing counts the body for a detached connection, so the handler decides itself
            // when it is complete, here at the 10000 bytes the client announced.
            if (raw.size() >= 10000) {
                mg_http_reply(c, 200, "", "got %u", (unsigned)raw.size());
            }
        }
    });
    std::string body(10000, 'x');
    for (size_t i = 0; i < body.size(); i++) {
        // A repeating alphabet instead of one letter makes misplaced pieces visible: index 26 is
        // 'a' again and index 100 is 'w'. A body of equal letters would match in whatever order it
        // was put together.
        body[i] = (char)('a' + i % 26);
    }
    Client client(server.port());
    ASSERT_TRUE(client.send("POST /raw HTTP/1.1\r\nContent-Length: 10000\r\n\r\n" + body.substr(0, 100)));
    // These 100 bytes travel with the head, and the client sends nothing more until they show up
    // in raw. Detaching inside the heads event must therefore still hand over body bytes that are
    // already buffered.
    ASSERT_TRUE(server.wait_for([&] { return raw.size() >= 100; }));
    ASSERT_TRUE(client.send(body.substr(100)));
    std::string text = client.read_until([](const std::string& t) { return count_responses(t) == 1; });
    EXPECT_NE(text.find("got 10000"), std::string::npos);
    server.run([&] {
        EXPECT_EQ(raw, body);
        EXPECT_FALSE(detached_msg);
    });
}

TEST(HttpServer, DrainingConnectionClosesOnceTheReplyIsOut) {
    std::string big(200000, 'z');
    Server server([&](mg_connection* c, int ev, void* ev_data) {
        if (ev == MG_EV_HTTP_MSG) {
            mg_http_reply(c, 403, "", "%s", big.c_str());
            // Draining lets the queued output go out and then closes, where closing at once could
            // cut the 200000-byte body short. It is set after the reply has been queued, and it
            // also keeps the second pipelined request from being answered.
            c->is_draining = 1;
        }
        (void)ev_data;
    });
    Client client(server.port());
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\n\r\nGET /second HTTP/1.1\r\n\r\n"));
    std::string text;
    ASSERT_TRUE(client.read_to_close(&text));
    EXPECT_EQ(count_responses(text), 1u);
    EXPECT_EQ(text.compare(0, 12, "HTTP/1.1 403"), 0);
    // The position of the blank line plus 4 is the length of the response head, so the rest is the
    // body. It must be 200000 bytes: fewer would mean an early close, more a second response.
    EXPECT_EQ(text.size() - text.find("\r\n\r\n") - 4, big.size());
}

struct BoundCase {
    const char* name;
    std::string request;
    const char* status;
};

TEST(HttpServer, RequestsTheServerCannotTakeAreAnsweredAndClosed) {
    // The first two cases pass 8192 bytes of head, one with its closing blank line and one
    // without. The second must be refused on size alone, since waiting for the end of the head
    // would never finish. The others are complete heads whose syntax or body framing is not
    // accepted.
    const std::vector<BoundCase> cases = {
        {"head over 8 KiB", "GET / HTTP/1.1\r\nX-Big: " + std::string(8200, 'a') + "\r\n\r\n", "431"},
        {"endless head", "GET / HTTP/1.1\r\nX-Big: " + std::string(9000, 'a'), "431"},
        {"chunked body", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "411"},
        {"not HTTP", "HELLO THERE\r\n\r\n", "400"},
        {"space in target", "GET /a b HTTP/1.1\r\n\r\n", "400"},
        {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", "400"},
        {"bad length", "POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n", "400"},
    };
    for (const auto& test : cases) {
        Seen seen;
        Server server = echo_server(&seen);
        Client client(server.port());
        ASSERT_TRUE(client.send(test.request)) << test.name;
        std::string text;
        EXPECT_TRUE(client.read_to_close(&text)) << test.name;
        // "HTTP/1.1 " is 9 characters and the code 3, hence 12. Taking substr from position 0 is
        // valid on an empty answer too, so a missing response fails the comparison instead of
        // throwing.
        EXPECT_EQ(text.substr(0, 12), std::string("HTTP/1.1 ") + test.status) << test.name << ": " << text;
        server.run([&] {
            for (const auto& e : seen.events) {
                // A heads event is tolerated, since a refusal may come after the head was
                // reported; its prefix here is "HDR". What must not happen is a message event for
                // a refused request.
                EXPECT_NE(e.substr(0, 3), "MSG") << test.name;
            }
        });
    }
}

TEST(HttpServer, LastRequestOfAConnectionIsAnsweredAndTheConnectionCloses) {
    struct Case {
        const char* name;
        const char* head;
    };
    // HTTP/1.0 closes unless keep-alive is asked for, HTTP/1.1 closes when told to. The Connection
    // value is a comma-separated list, matched without regard to case or surrounding blanks, and
    // close wins over keep-alive when both are listed.
    const std::vector<Case> cases = {
        {"HTTP/1.0", "GET /last HTTP/1.0\r\n\r\n"},
        {"HTTP/1.0 with another option", "GET /last HTTP/1.0\r\nConnection: TE\r\n\r\n"},
        {"close", "GET /last HTTP/1.1\r\nConnection: close\r\n\r\n"},
        {"close among options", "GET /last HTTP/1.1\r\nConnection: TE ,  Close\r\n\r\n"},
        {"close on HTTP/1.0 keep-alive", "GET /last HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n"},
    };
    for (const auto& test : cases) {
        Seen seen;
        Server server = echo_server(&seen);
        Client client(server.port());
        /* A request behind the last one is never served. */
        ASSERT_TRUE(client.send(std::string(test.head) + "GET /behind HTTP/1.1\r\n\r\n")) << test.name;
        std::string text;
        EXPECT_TRUE(client.read_to_close(&text, 2)) << test.name;
        EXPECT_EQ(count_responses(text), 1u) << test.name << ": " << text;
        EXPECT_NE(text.find("GET /last"), std::string::npos) << test.name;
        server.run([&] {
            // The request behind must not even produce a heads event, so the list ends with the
            // message of /last.
            EXPECT_EQ(seen.events, (std::vector<std::string>{"HDRS /last 0", "MSG /last "})) << test.name;
        });
    }
}

TEST(HttpServer, PersistentConnectionsStayOpenForTheNextRequest) {
    const std::vector<std::string> heads = {
        "GET /%d HTTP/1.1\r\n\r\n",
        "GET /%d HTTP/1.1\r\nConnection: keep-alive\r\n\r\n",
        "GET /%d HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
    };
    for (const auto& head : heads) {
        Seen seen;
        Server server = echo_server(&seen);
        Client client(server.port());
        for (int i = 1; i <= 2; i++) {
            char request[128];
            // Each head is a format string with one %d, so the two rounds ask for /1 and /2 on the
            // same connection. The second answer is what proves that the connection survived the
            // first.
            snprintf(request, sizeof(request), head.c_str(), i);
            ASSERT_TRUE(client.send(request));
            std::string text = client.read_until([](const std::string& t) { return count_responses(t) == 1; });
            EXPECT_EQ(count_responses(text), 1u) << head << " request " << i;
        }
        // Checked while the client is still connected, so a close counted here would have come
        // from the server's side.
        server.run([&] { EXPECT_EQ(seen.closes, 0) << head; });
    }
}

TEST(HttpServer, EveryHeaderLineIsKeptOrTheRequestIsRefused) {
    auto request = [](size_t lines) {
        std::string r = "GET /h HTTP/1.1\r\n";
        // Starting at 1 leaves room for X-Last, so the request has exactly `lines` header lines: 3
        // gives X-Filler-1, X-Filler-2 and X-Last. The one looked up comes last, which is the one
        // a full header table would drop.
        for (size_t i = 1; i < lines; i++) {
            r += "X-Filler-" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
        }
        return r + "X-Last: seen\r\n\r\n";
    };
    std::string last;
    Server server([&](mg_connection* c, int ev, void* ev_data) {
        if (ev == MG_EV_HTTP_MSG) {
            struct mg_str* v = mg_http_get_header(static_cast<mg_http_message*>(ev_data), "X-Last");
            // Three outcomes stay apart: "seen" when the header was kept, "missing" when it was
            // dropped silently, and an empty string when the handler never ran.
            last = v == nullptr ? "missing" : str(*v);
            mg_http_reply(c, 200, "", "ok");
        }
    });
    {
        Client client(server.port());
        ASSERT_TRUE(client.send(request(MG_MAX_HTTP_HEADERS)));
        std::string text = client.read_until([](const std::string& t) { return count_responses(t) == 1; });
        EXPECT_EQ(text.substr(0, 12), "HTTP/1.1 200") << text;
        server.run([&] { EXPECT_EQ(last, "seen"); });
    }
    // Resets the value left by the accepted request, so that an empty string at the end means the
    // oversized request did not reach the handler.
    last.clear();
    Client client(server.port());
    ASSERT_TRUE(client.send(request(MG_MAX_HTTP_HEADERS + 1)));
    std::string text;
    EXPECT_TRUE(client.read_to_close(&text));
    // The whole status line is 46 characters: 9 for the version and blank, 4 for the code and
    // blank, 31 for the phrase and 2 for the line break.
    EXPECT_EQ(text.substr(0, 46), "HTTP/1.1 431 Request Header Fields Too Large\r\n") << text;
    server.run([&] { EXPECT_EQ(last, ""); });
}

TEST(HttpServer, EveryStatusTheFirmwareSendsHasItsStandardReasonPhrase) {
    const std::vector<std::pair<int, std::string>> cases = {
        {200, "OK"},
        {400, "Bad Request"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {409, "Conflict"},
        {411, "Length Required"},
        {413, "Payload Too Large"},
        {423, "Locked"},
        {431, "Request Header Fields Too Large"},
        {500, "Internal Server Error"},
        {503, "Service Unavailable"},
        {507, "Insufficient Storage"},
        /* A code without a standard phrase gets none rather than a wrong one. */
        {599, ""},
    };
    Server server([](mg_connection* c, int ev, void* ev_data) {
        if (ev == MG_EV_HTTP_MSG) {
            auto* hm = static_cast<mg_http_message*>(ev_data);
            // The path is the code to send: /404 without its slash becomes 404. It is copied into
            // a std::string first because atoi needs a terminated string and the URI view is
            // followed by the rest of the request line.
            mg_http_reply(c, atoi(std::string(hm->uri.buf + 1, hm->uri.len - 1).c_str()), "", "x");
        }
    });
    // One connection serves the whole table, so an error status sent by a handler must not close
    // it by itself.
    Client client(server.port());
    for (const auto& [code, phrase] : cases) {
        ASSERT_TRUE(client.send("GET /" + std::to_string(code) + " HTTP/1.1\r\n\r\n"));
        std::string text = client.read_until([](const std::string& t) { return count_responses(t) == 1; });
        // The blank after the code stays even without a phrase, so 599 is expected as "HTTP/1.1
        // 599 " with nothing behind it.
        EXPECT_EQ(text.substr(0, text.find("\r\n")), "HTTP/1.1 " + std::to_string(code) + " " + phrase);
    }
}

TEST(HttpServer, HeadJustUnderTheBoundIsServed) {
    Seen seen;
    Server server = echo_server(&seen);
    std::string start = "GET /ok HTTP/1.1\r\nX-Big: ";
    // The filler makes the head end exactly on the bound: start is 25 characters and the two
    // closing line breaks are 4, so 29 are taken off. The bound itself is thus still an accepted
    // size.
    std::string request = start + std::string(MG_HTTP_MAX_HEAD_SIZE - start.size() - 4, 'a') + "\r\n\r\n";
    ASSERT_EQ(request.size(), (size_t)MG_HTTP_MAX_HEAD_SIZE);
    Client client(server.port());
    ASSERT_TRUE(client.send(request));
    std::string text = client.read_until([](const std::string& t) { return count_responses(t) == 1; });
    EXPECT_EQ(text.substr(0, 12), "HTTP/1.1 200");
}

TEST(HttpServer, UnreadInputBeyondTheLimitClosesWithTheLimitsName) {
    Seen seen;
    bool closed = false;
    Server server([&](mg_connection* c, int ev, void* ev_data) {
        if (ev == MG_EV_ACCEPT) {
            // Detached on accept, before input arrives; otherwise the HTTP handler would parse the
            // stream and refuse it as a bad head, and the receive limit would not be reached.
            c->pfn = nullptr; /* takes raw bytes and never consumes them */
        } else if (ev == MG_EV_ERROR) {
            seen.error = static_cast<const char*>(ev_data);
        } else if (ev == MG_EV_CLOSE && c->is_accepted) {
            // The is_accepted test leaves out the listener, whose own close must not count as the
            // result.
            closed = true;
        }
    });
    Client client(server.port());
    std::string chunk(65536, 'q');
    // Up to 393216 bytes are offered. The server may close in the middle, so a failed send ends
    // the loop without failing the test.
    for (int i = 0; i < 6 && client.send(chunk); i++) {
    }
    ASSERT_TRUE(server.wait_for([&] { return closed; }));
    server.run([&] { EXPECT_EQ(seen.error, "MG_MAX_RECV_SIZE"); });
}

TEST(HttpServer, CurlAndPythonClientsKeepTheirConnectionAlive) {
    Seen seen;
    int accepted = 0;
    Server server([&](mg_connection* c, int ev, void* ev_data) {
        if (ev == MG_EV_ACCEPT) {
            accepted++;
        } else if (ev == MG_EV_HTTP_MSG) {
            auto* hm = static_cast<mg_http_message*>(ev_data);
            // The odd spelling is deliberate: the clients send Content-Type, and the lookup has to
            // find it whatever the case.
            struct mg_str* ct = mg_http_get_header(hm, "content-TYPE");
            mg_http_reply(c, 200, "Content-Type: text/plain\r\n", "%.*s|%.*s|%.*s", (int)hm->uri.len,
                          hm->uri.buf, ct == nullptr ? 0 : (int)ct->len, ct == nullptr ? "" : ct->buf,
                          (int)hm->body.len, hm->body.buf);
        }
    });
    std::string port = std::to_string(server.port());
    std::string out;
    // A single curl process given two URLs reuses its connection if the server keeps it open, and
    // -d turns both requests into POSTs with the same body.
    ASSERT_EQ(run_command("curl -s --max-time 10 http://127.0.0.1:" + port + "/one http://127.0.0.1:" + port +
                              "/two -H 'Content-Type: a/b' -d 'x=1'",
                          &out),
              0);
    EXPECT_EQ(out, "/one|a/b|x=1/two|a/b|x=1");
    server.run([&] { EXPECT_EQ(accepted, 1); });

    out.clear();
    // The script is passed inside double quotes of a shell command, so it must not contain double
    // quotes, dollar signs or backticks. Bodies of 0, 3000 and 6000 bytes cover an empty POST as
    // well as larger ones, and a failed assert shows as a non-zero exit status.
    std::string script =
        "import http.client\n"
        "c = http.client.HTTPConnection('127.0.0.1', " + port + ", timeout=10)\n"
        "for i in range(3):\n"
        "    c.request('POST', '/p%d' % i, body=b'B' * (i * 3000), headers={'Content-Type': 't'})\n"
        "    r = c.getresponse()\n"
        "    body = r.read().decode()\n"
        "    assert r.status == 200, r.status\n"
        "    assert body == '/p%d|t|' % i + 'B' * (i * 3000), body[:40]\n"
        "print('ok')\n";
    ASSERT_EQ(run_command("/usr/bin/python3 -c \"" + script + "\"", &out), 0) << out;
    EXPECT_EQ(out, "ok\n");
    // One connection from curl and one from Python. A third would mean that a client had to
    // reconnect between its requests.
    server.run([&] { EXPECT_EQ(accepted, 2); });
}

TEST(HttpServer, WakeupFromAThreadThatNeverTouchedASocket) {
    std::vector<std::string> got;
    unsigned long id = 0;
    Server server([&](mg_connection* c, int ev, void* ev_data) {
        if (ev == MG_EV_ACCEPT) {
            id = c->id;
        } else if (ev == MG_EV_WAKEUP) {
            auto* data = static_cast<struct mg_str*>(ev_data);
            got.push_back(str(*data));
            mg_send(c, data->buf, data->len);
        }
    });
    Client client(server.port());
    ASSERT_TRUE(server.wait_for([&] { return id != 0; }));
    unsigned long target = 0;
    // Copies the id over on the server thread, so the new thread works with a variable the handler
    // does not touch.
    server.run([&] { target = id; });
    std::thread other([&] {
        for (int i = 0; i < 50; i++) {
            std::string text = "w" + std::to_string(i) + ";";
            EXPECT_TRUE(mg_wakeup(server.mgr(), target, text.data(), text.size()));
        }
        /* An id that no connection has is dropped quietly. */
        EXPECT_TRUE(mg_wakeup(server.mgr(), 999999, "x", 1));
    });
    other.join();
    std::string expected;
    for (int i = 0; i < 50; i++) {
        // Numbers of one and two digits give pieces of 3 and 4 characters, 190 in total. The
        // semicolons keep neighbours apart, so a lost, doubled or reordered wakeup changes the
        // text.
        expected += "w" + std::to_string(i) + ";";
    }
    std::string text = client.read_until([&](const std::string& t) { return t.size() >= expected.size(); });
    EXPECT_EQ(text, expected);
}

} // namespace
