#pragma once

/* Clients of the web server's in-process tests: bodies on firmware threads that use the TCP/IP
 * stack's sockets while the test's host thread moves the tick, and raw HTTP and WebSocket frames
 * to 127.0.0.1:80. */

#include "event_loop_test_harness.h"

#include <gtest/gtest.h>

#include <network.h>
#include "network_test_hook.h"
#include <web_server.h>

#include "core/record.h"
#include "core/thread.h"

#include <functional>
#include <string>
#include <utility>

#include <lwip/sys.h>
/* Last: the socket calls are macros. */
#include <lwip/sockets.h>

namespace web_test {

/* Runs `body` on a firmware thread of the application `appid` that may use sockets, moving the
 * tick until it ends (at most `limit` ticks). */
inline void run_client(const std::function<void()>& body, uint32_t limit = 20000, const char* appid = "tests") {
    struct Ctx {
        const std::function<void()>* body;
    } ctx{&body};
    RuvoThread* thread = ruvo_thread_alloc_ex(
        "Client", 16384,
        [](void* c) -> int32_t {
            /* GoogleTest's reports of failures in the body. */
            ruvo_thread_set_stdout_callback(
                [](const char* data, size_t size, void*) { (void)!write(2, data, size); }, nullptr
            );
            ruvo_record_open(RECORD_NETWORK);
            network_init_current_thread();
            (*static_cast<Ctx*>(c)->body)();
            network_deinit_current_thread();
            ruvo_record_close(RECORD_NETWORK);
            return 0;
        },
        &ctx
    );
    ruvo_thread_set_appid(thread, appid);
    ruvo_thread_start(thread);
    for (uint32_t i = 0; i < limit && ruvo_thread_get_state(thread) != RuvoThreadStateStopped; i++) {
        harness::advance(1);
    }
    ASSERT_EQ(ruvo_thread_get_state(thread), RuvoThreadStateStopped) << "client did not end";
    ruvo_thread_free(thread);
    harness::settle();
}

/* A connection to the server with a 5 s receive time-out; -1 when refused. */
inline int connect_server() {
    int s = lwip_socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_len = sizeof(a);
    a.sin_family = AF_INET;
    a.sin_port = lwip_htons(80);
    a.sin_addr.s_addr = lwip_htonl(INADDR_LOOPBACK);
    int timeout = 5000;
    lwip_setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    if (lwip_connect(s, (struct sockaddr*)&a, sizeof(a)) != 0) {
        lwip_close(s);
        return -1;
    }
    return s;
}

inline bool send_all(int s, const std::string& data) {
    for (size_t sent = 0; sent < data.size();) {
        ssize_t n = lwip_send(s, data.data() + sent, data.size() - sent, 0);
        if (n <= 0) {
            return false;
        }
        sent += (size_t)n;
    }
    return true;
}

/* A masked client frame of at most 125 payload bytes. */
inline std::string ws_frame(uint8_t op, const std::string& payload) {
    std::string f;
    f.push_back((char)(0x80 | op));
    f.push_back((char)(0x80 | payload.size()));
    const char mask[4] = {1, 2, 3, 4};
    f.append(mask, 4);
    for (size_t i = 0; i < payload.size(); i++) {
        f.push_back((char)(payload[i] ^ mask[i % 4]));
    }
    return f;
}

/* One unmasked frame from the server: its first byte and payload; -1 on a close or time-out. */
inline std::pair<int, std::string> ws_read(int s) {
    unsigned char head[2];
    if (lwip_recv(s, head, 2, MSG_WAITALL) != 2) {
        return {-1, ""};
    }
    size_t size = head[1] & 0x7f;
    if (size == 126) {
        unsigned char ext[2];
        if (lwip_recv(s, ext, 2, MSG_WAITALL) != 2) {
            return {-1, ""};
        }
        size = (size_t)ext[0] << 8 | ext[1];
    }
    std::string payload(size, '\0');
    if (size > 0 && lwip_recv(s, payload.data(), size, MSG_WAITALL) != (ssize_t)size) {
        return {-1, ""};
    }
    return {head[0], payload};
}

/* The stack (from a thread, as the start hook runs it) and "WebSrv", once they answer on
 * port 80. */
inline void start_web_server() {
    network_test_start_hook();
    RuvoThread* srv = ruvo_thread_alloc_service("WebSrv", 8192, web_srv_start, nullptr);
    ruvo_thread_set_appid(srv, "web_server");
    ruvo_thread_start(srv);
    for (int i = 0; i < 200; i++) {
        bool up = false;
        run_client([&] {
            int s = connect_server();
            up = s >= 0;
            if (up) {
                lwip_close(s);
            }
        });
        if (up) {
            return;
        }
        harness::advance(10);
    }
    FAIL() << "server not listening";
}

} // namespace web_test
