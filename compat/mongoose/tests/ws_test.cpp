/* WebSocket frames with python3-websockets and raw frames as the peer. */

#include "host_server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using mg_test::run_command;
using mg_test::Server;

namespace {

// Filled by the server's handler; the tests read it from inside server.run.
struct WsSeen {
    std::vector<int> ctl_flags;
    int opens = 0;
    int messages = 0;
};

// The handler keeps the pointer, so the WsSeen must outlive the server. The tests declare it
// first, which makes it the last to be destroyed.
Server ws_echo(WsSeen* seen) {
    return Server([seen](mg_connection* c, int ev, void* ev_data) {
        if (ev == MG_EV_HTTP_MSG) {
            mg_ws_upgrade(c, static_cast<mg_http_message*>(ev_data), nullptr);
        } else if (ev == MG_EV_WS_OPEN) {
            seen->opens++;
        } else if (ev == MG_EV_WS_MSG) {
            auto* wm = static_cast<mg_ws_message*>(ev_data);
            seen->messages++;
            // The low four bits are the opcode, so text is echoed as text and binary as binary.
            mg_ws_send(c, wm->data.buf, wm->data.len, wm->flags & 0x0f);
        } else if (ev == MG_EV_WS_CTL) {
            seen->ctl_flags.push_back(static_cast<mg_ws_message*>(ev_data)->flags);
        }
    });
}

// Joins exit status and output, so a clean run reads "0:ok" and a newline. Python's error output
// is merged in and shows up in a failed comparison.
std::string peer(uint16_t port, const char* which) {
    std::string out;
    int status = run_command("/usr/bin/python3 " WS_PEER " " + std::to_string(port) + " " + which + " 2>&1", &out);
    return std::to_string(status) + ":" + out;
}

TEST(WebSocket, EchoesTextBinaryLargeAndFragmentedMessagesAnswersPingsAndCloses) {
    WsSeen seen;
    Server server = ws_echo(&seen);
    EXPECT_EQ(peer(server.port(), "echo"), "0:ok\n");
    server.run([&] {
        EXPECT_EQ(seen.opens, 1);
        EXPECT_EQ(seen.messages, 4);
        /* The ping and the close reach the handler as control messages. */
        EXPECT_EQ(seen.ctl_flags, (std::vector<int>{0x89, 0x88}));
    });
}

TEST(WebSocket, MessageOverTheBoundClosesWith1009) {
    WsSeen seen;
    Server server = ws_echo(&seen);
    EXPECT_EQ(peer(server.port(), "oversize"), "0:ok\n");
    // The oversized message must be refused before the handler sees it as a message.
    server.run([&] { EXPECT_EQ(seen.messages, 0); });
}

TEST(WebSocket, RawFramesUnmaskedBadOpcodeAndInterleavedPing) {
    WsSeen seen;
    Server server = ws_echo(&seen);
    EXPECT_EQ(peer(server.port(), "raw"), "0:ok\n");
}

} // namespace
