/* Screen streaming in-process: the real GUI and storage services, the TCP/IP stack with its
 * loopback interface and the web server on "WebSrv", with WebSocket clients on firmware threads
 * speaking raw frames to 127.0.0.1:80/api/screen/ws, all on manual time. The row's counts are
 * read from its Debug lines. */

#include "modules_test_env.h"
#include "web_server_test_client.h"

#include <web_server.h>

#include <network.h>

#include "core/kernel.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <lwip/sys.h>
/* Last: the socket calls are macros. */
#include <lwip/sockets.h>

/* The display services as the GUI sees them, in place of the real ones (linked with --wrap):
 * they take whole frames and drop them. */
extern "C" void __wrap_front_display_draw(FrontDisplaySrv*, const uint8_t*) {
}
extern "C" void __wrap_back_display_draw(BackDisplaySrv*, const uint8_t*) {
}

namespace {

using namespace web_test;

std::mutex& log_mutex = *new std::mutex;
std::string& log_text = *new std::string;

/* A record may come in several pieces. */
void on_log(const uint8_t* data, size_t size, void*) {
    (void)!write(2, data, size);
    std::lock_guard<std::mutex> guard(log_mutex);
    log_text.append(reinterpret_cast<const char*>(data), size);
}

size_t log_count(const std::string& needle) {
    std::lock_guard<std::mutex> guard(log_mutex);
    size_t n = 0;
    for (size_t at = log_text.find(needle); at != std::string::npos; at = log_text.find(needle, at + 1))
        n++;
    return n;
}

/* The row's last count line: "Clients N: front F, back B". */
std::string counts() {
    const std::string prefix = "[HttpStreaming] \033[0mClients ";
    std::lock_guard<std::mutex> guard(log_mutex);
    const size_t at = log_text.rfind(prefix);
    if (at == std::string::npos)
        return "";
    const size_t from = at + prefix.size() - strlen("Clients ");
    return log_text.substr(from, log_text.find_first_of("\r\n", from) - from);
}

/* On a firmware thread: waits (moving no tick itself) until `done` holds, at most `ms` ticks. */
bool wait_for(const std::function<bool()>& done, uint32_t ms = 2000) {
    for (uint32_t i = 0; i < ms && !done(); i++)
        ruvo_delay_ms(1);
    return done();
}

/* The head of the server's answer, up to its blank line. */
std::string read_head(int s) {
    std::string text;
    char c;
    while (text.size() < 4096 && text.find("\r\n\r\n") == std::string::npos && lwip_recv(s, &c, 1, 0) == 1)
        text.push_back(c);
    return text;
}

/* The next text message, past frames and control frames. */
std::string ws_text(int s) {
    for (int i = 0; i < 200; i++) {
        auto [b0, payload] = ws_read(s);
        if (b0 < 0)
            return "<none>";
        if (b0 == 0x81)
            return payload;
    }
    return "<none>";
}

/* Binary frames received before the next `n`th, past control frames. */
bool ws_frames(int s, int n) {
    for (int got = 0, i = 0; i < 200; i++) {
        auto [b0, payload] = ws_read(s);
        if (b0 < 0)
            return false;
        if (b0 == 0x82 && ++got == n)
            return true;
    }
    return false;
}

int open_stream() {
    int s = connect_server();
    EXPECT_GE(s, 0);
    EXPECT_TRUE(send_all(
        s, "GET /api/screen/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
    ));
    EXPECT_EQ(read_head(s).substr(0, 12), "HTTP/1.1 101");
    return s;
}

void start_server() {
    static bool started = false;
    if (started)
        return;
    started = true;
    ruvo_log_set_level(RuvoLogLevelDebug);
    ruvo_log_add_handler({on_log, nullptr});
    modules_test::start();
    start_web_server();
}

class Streaming : public testing::Test {
  protected:
    void SetUp() override {
        start_server();
    }
};

TEST_F(Streaming, TheCountsAreTheClientsThatChoseADisplayAlsoAfterPingsBeforeTheChoice) {
    run_client([] {
        const int a = open_stream();
        ASSERT_TRUE(wait_for([] { return counts() == "Clients 1: front 0, back 0"; })) << counts();
        /* A ping and a pong before any choice: answered, never counted. */
        ASSERT_TRUE(send_all(a, ws_frame(9, "p1")));
        auto [b0, payload] = ws_read(a);
        EXPECT_EQ(b0, 0x8A);
        EXPECT_EQ(payload, "p1");
        ASSERT_TRUE(send_all(a, ws_frame(10, "p2")));
        ruvo_delay_ms(50);
        EXPECT_EQ(counts(), "Clients 1: front 0, back 0");
        ASSERT_TRUE(send_all(a, ws_frame(1, "{\"display\":0}")));
        EXPECT_EQ(ws_text(a), "Start streaming...");
        EXPECT_EQ(counts(), "Clients 1: front 1, back 0");
        EXPECT_TRUE(ws_frames(a, 2));

        const int b = open_stream();
        ASSERT_TRUE(wait_for([] { return counts() == "Clients 2: front 1, back 0"; })) << counts();
        ASSERT_TRUE(send_all(b, ws_frame(10, "")));
        ASSERT_TRUE(send_all(b, ws_frame(9, "")));
        ASSERT_TRUE(send_all(b, ws_frame(1, "{\"display\":1}")));
        EXPECT_EQ(ws_text(b), "Start streaming...");
        EXPECT_EQ(counts(), "Clients 2: front 1, back 1");
        ASSERT_TRUE(send_all(a, ws_frame(1, "{\"display\":1}")));
        EXPECT_EQ(ws_text(a), "Change screen");
        EXPECT_EQ(counts(), "Clients 2: front 0, back 2");
        ASSERT_TRUE(send_all(a, ws_frame(1, "{\"display\":1}")));
        EXPECT_EQ(ws_text(a), "Same screen ignore");
        EXPECT_EQ(counts(), "Clients 2: front 0, back 2");
        /* A chosen client's ping keeps it streaming where it was. */
        ASSERT_TRUE(send_all(a, ws_frame(9, "")));
        EXPECT_TRUE(ws_frames(a, 2));
        EXPECT_EQ(counts(), "Clients 2: front 0, back 2");

        const int c = open_stream();
        ASSERT_TRUE(wait_for([] { return counts() == "Clients 3: front 0, back 2"; })) << counts();
        ASSERT_TRUE(send_all(c, ws_frame(9, "")));
        ASSERT_TRUE(send_all(c, ws_frame(1, "{\"display\":5}")));
        EXPECT_EQ(ws_text(c), "Wrong display value");
        ASSERT_TRUE(send_all(c, ws_frame(1, "{\"display\":0}")));
        EXPECT_EQ(ws_text(c), "Start streaming...");
        EXPECT_EQ(counts(), "Clients 3: front 1, back 2");

        lwip_close(c);
        EXPECT_TRUE(wait_for([] { return counts() == "Clients 2: front 0, back 2"; })) << counts();
        lwip_close(a);
        EXPECT_TRUE(wait_for([] { return counts() == "Clients 1: front 0, back 1"; })) << counts();
        lwip_close(b);
        EXPECT_TRUE(wait_for([] { return counts() == "Clients 0: front 0, back 0"; })) << counts();
    });
}

TEST_F(Streaming, TheFrameThreadEndsAfterTheLastCloseAndStartsAgainAtTheNextOpen) {
    const size_t started = log_count("Frame thread started"), stopped = log_count("Frame thread stopped");
    run_client([&] {
        for (size_t round = 1; round <= 3; round++) {
            SCOPED_TRACE(round);
            const int a = open_stream();
            EXPECT_TRUE(wait_for([&] { return log_count("Frame thread started") == started + round; }));
            const int b = open_stream();
            ASSERT_TRUE(send_all(a, ws_frame(1, round == 2 ? "{\"display\":1}" : "{\"display\":0}")));
            EXPECT_EQ(ws_text(a), "Start streaming...");
            EXPECT_TRUE(ws_frames(a, 3));
            /* One of two leaving keeps the thread. */
            lwip_close(b);
            EXPECT_TRUE(wait_for([] { return counts().rfind("Clients 1:", 0) == 0; })) << counts();
            EXPECT_TRUE(ws_frames(a, 2));
            EXPECT_EQ(log_count("Frame thread stopped"), stopped + round - 1);
            lwip_close(a);
            EXPECT_TRUE(wait_for([&] { return log_count("Frame thread stopped") == stopped + round; }));
            EXPECT_EQ(log_count("Frame thread started"), started + round);
        }
    });
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    harness::start_kernel();
    const int result = RUN_ALL_TESTS();
    harness::reap_finished_threads();
    return result;
}
