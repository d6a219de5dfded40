/* The SNTP client against a time server of the test's own on the host's loopback: the checks on
 * its answers, the time-out and the one request per connection. */

#include "host_server.h"
#include "mg_internal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Runs the SNTP client against a small UDP server on loopback that answers one request, either
// correctly or with one chosen defect. The server works on its own thread while the test thread
// polls the connection manager, and on_event gathers the result in an Outcome reached through
// fn_data. That Outcome therefore has to outlive the manager. The time-out test replaces the clock
// so that three seconds pass without waiting, and the last test calls the parser directly with a
// hand-made packet. The constant is the distance between the NTP epoch of 1900 and the Unix epoch,
// in seconds.
constexpr uint64_t kSecondsTo1970 = 2208988800ULL;

enum class Answer { Good, Stratum0, Stratum16, Leap3, WrongOriginate, Mode3, Version2, Short40, OtherPort, None };

// Writes the most significant byte first, as NTP fields require, whatever the host's byte order:
// 0x01020304 becomes 1, 2, 3, 4.
void put32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

/* Answers the first request it receives as `answer` says, with the time `ms`. */
class TimeServer {
  public:
    TimeServer(Answer answer, uint64_t ms) : answer_(answer), ms_(ms) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        other_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 in the address lets the system choose, so the two sockets get different ports and
        // parallel runs do not collide.
        bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
        bind(other_, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
        socklen_t n = sizeof(sin);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &n);
        port_ = ntohs(sin.sin_port);
        // Started last, because serve uses the sockets set up above.
        thread_ = std::thread([this] { serve(); });
    }
    ~TimeServer() {
        // The join comes before the closes so that the thread never polls a closed descriptor. It
        // can take up to about 5 s if no request arrived.
        thread_.join();
        close(fd_);
        close(other_);
    }
    std::string url() const {
        return "udp://127.0.0.1:" + std::to_string(port_);
    }
    int requests() const {
        return requests_;
    }
    uint8_t first_byte() const {
        return first_byte_;
    }

  private:
    void serve() {
        /* Bounded: a client that never asks leaves the thread after 5 s. */
        for (int i = 0; i < 50; i++) {
            pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            uint8_t req[512];
            sockaddr_in from = {};
            socklen_t n = sizeof(from);
            ssize_t got = recvfrom(fd_, req, sizeof(req), 0, reinterpret_cast<sockaddr*>(&from), &n);
            if (got < 48)
                continue;
            requests_++;
            first_byte_ = req[0];
            if (answer_ == Answer::None)
                return;
            uint8_t r[48] = {0};
            // Leap 0, version 4, mode 4 (server), which makes 0x24.
            r[0] = (0 << 6) | (4 << 3) | 4;
            r[1] = 2;
            const uint32_t secs = (uint32_t)(ms_ / 1000 + kSecondsTo1970);
            // Milliseconds become a 32-bit binary fraction: 123 gives 528280977, rounded down.
            // Converting that back with another rounding down would yield 122, so the exact 123
            // expected by the good-answer test also checks the client's rounding.
            const uint32_t frac = (uint32_t)(((ms_ % 1000) << 32) / 1000);
            // Echoes the client's transmit timestamp as the originate timestamp, which is how a
            // client matches an answer to its request.
            memcpy(r + 24, req + 40, 8);
            put32(r + 32, secs);
            put32(r + 40, secs);
            put32(r + 44, frac);
            size_t size = sizeof(r);
            // Each defect starts from the valid packet and spoils one property, so the resulting
            // error can be tied to one check. Leap3 turns 0x24 into 0xE4, Mode3 gives 0x23 and
            // Version2 gives 0x14; Short40 cuts the packet just before the transmit time.
            switch (answer_) {
            case Answer::Stratum0: r[1] = 0; break;
            case Answer::Stratum16: r[1] = 16; break;
            case Answer::Leap3: r[0] |= 3 << 6; break;
            case Answer::WrongOriginate: r[24] ^= 1; break;
            case Answer::Mode3: r[0] = (4 << 3) | 3; break;
            case Answer::Version2: r[0] = (2 << 3) | 4; break;
            case Answer::Short40: size = 40; break;
            default: break;
            }
            // For OtherPort the packet itself is valid and only its source port differs.
            const int out = answer_ == Answer::OtherPort ? other_ : fd_;
            sendto(out, r, size, 0, reinterpret_cast<sockaddr*>(&from), n);
            return;
        }
    }

    Answer answer_;
    uint64_t ms_;
    int fd_ = -1, other_ = -1;
    uint16_t port_ = 0;
    // Atomic because the server thread writes these while the test thread reads them.
    std::atomic<int> requests_{0};
    std::atomic<uint8_t> first_byte_{0};
    std::thread thread_;
};

struct Outcome {
    bool closed = false;
    bool got_time = false;
    int64_t ms = 0;
    std::string error;
};

void on_event(mg_connection* c, int ev, void* ev_data) {
    Outcome* o = static_cast<Outcome*>(c->fn_data);
    if (ev == MG_EV_SNTP_TIME) {
        o->got_time = true;
        o->ms = *static_cast<int64_t*>(ev_data);
    } else if (ev == MG_EV_ERROR) {
        o->error = static_cast<const char*>(ev_data);
    } else if (ev == MG_EV_CLOSE) {
        o->closed = true;
    }
}

/* Polls until the connection closed (bounded by real time). */
void poll_until_closed(mg_mgr* mgr, Outcome* o, int max_ms = 5000) {
    // At the default limit this is 250 polls of up to 20 ms. Running out is not reported here, so
    // callers check closed themselves.
    for (int i = 0; i < max_ms / 20 && !o->closed; i++)
        mg_mgr_poll(mgr, 20);
}

TEST(Sntp, AGoodAnswerGivesItsTimeOnceAndCloses) {
    TimeServer server(Answer::Good, 1700000000123ULL);
    mg_mgr mgr;
    mg_mgr_init(&mgr);
    Outcome o;
    ASSERT_NE(mg_sntp_connect(&mgr, server.url().c_str(), on_event, &o), nullptr);
    poll_until_closed(&mgr, &o);
    mg_mgr_free(&mgr);
    EXPECT_TRUE(o.closed);
    EXPECT_TRUE(o.got_time);
    EXPECT_EQ(o.ms, 1700000000123LL);
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(server.requests(), 1);
    /* Version 4, client. */
    EXPECT_EQ(server.first_byte(), 0x23);
}

TEST(Sntp, AnswersThatFailACheckCloseWithAnErrorAndNoTime) {
    const struct {
        Answer answer;
        const char* error;
    } cases[] = {
        {Answer::Stratum0, "SNTP: kiss-o'-death"},
        {Answer::Stratum16, "SNTP: bad stratum"},
        {Answer::Leap3, "SNTP: server not synchronised"},
        {Answer::WrongOriginate, "SNTP: not an answer to our request"},
        {Answer::Mode3, "SNTP: not a server's answer"},
        {Answer::Version2, "SNTP: unknown version"},
        {Answer::Short40, "SNTP: short answer"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.error);
        // A fresh server for each case, since serve returns after its first answer.
        TimeServer server(tc.answer, 1700000000000ULL);
        mg_mgr mgr;
        mg_mgr_init(&mgr);
        Outcome o;
        ASSERT_NE(mg_sntp_connect(&mgr, server.url().c_str(), on_event, &o), nullptr);
        poll_until_closed(&mgr, &o);
        mg_mgr_free(&mgr);
        EXPECT_TRUE(o.closed);
        EXPECT_FALSE(o.got_time);
        EXPECT_EQ(o.error, tc.error);
    }
}

TEST(Sntp, AnAnswerFromAnotherPortIsIgnoredAndTheRequestTimesOutAfterThreeSeconds) {
    for (Answer answer : {Answer::OtherPort, Answer::None}) {
        TimeServer server(answer, 1700000000000ULL);
        // Set before connecting, so the request is timed from 1000 on the manual clock and the
        // real polling below uses up none of its three seconds.
        mg_test::use_manual_clock(1000);
        mg_mgr mgr;
        mg_mgr_init(&mgr);
        Outcome o;
        ASSERT_NE(mg_sntp_connect(&mgr, server.url().c_str(), on_event, &o), nullptr);
        // Waits up to about a second of real time for the request to reach the server thread.
        for (int i = 0; i < 50 && server.requests() == 0; i++)
            mg_mgr_poll(&mgr, 20);
        /* Whatever came back has been read by now. */
        for (int i = 0; i < 10; i++)
            mg_mgr_poll(&mgr, 10);
        // The clock reads 3999, one millisecond short of the limit; the next step makes it exactly
        // 3000 ms after the start.
        mg_test::advance_clock(2999);
        mg_mgr_poll(&mgr, 0);
        EXPECT_FALSE(o.closed);
        mg_test::advance_clock(1);
        mg_mgr_poll(&mgr, 0);
        mg_mgr_poll(&mgr, 0);
        mg_test::use_real_clock();
        mg_mgr_free(&mgr);
        EXPECT_TRUE(o.closed);
        EXPECT_FALSE(o.got_time);
        EXPECT_EQ(o.error, "SNTP timeout");
    }
}

TEST(Sntp, ParserTakesTheSecondEraAndRefusesAZeroTime) {
    uint8_t tx[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t p[48] = {0};
    p[0] = 0x24;
    p[1] = 1;
    memcpy(p + 24, tx, 8);
    int64_t ms = 0;
    const char* reason = nullptr;
    // Header and originate field are acceptable here, so the all-zero transmit time is what causes
    // the refusal.
    EXPECT_FALSE(mg_sntp_parse(p, sizeof(p), tx, &ms, &reason));
    EXPECT_STREQ(reason, "no time");
    /* 2036-02-07 06:28:16 UTC starts era 1: 0x00000001 seconds in it is one second later. */
    put32(p + 40, 1);
    ASSERT_TRUE(mg_sntp_parse(p, sizeof(p), tx, &ms, &reason));
    // The seconds field holds 1, counted from the wrap at 2^32: 4294967297 - 2208988800 =
    // 2085978497 s after 1970, then scaled to milliseconds.
    EXPECT_EQ(ms, (int64_t)(0x100000001ULL - kSecondsTo1970) * 1000);
}

} // namespace
