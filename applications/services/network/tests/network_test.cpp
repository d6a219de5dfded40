/*
 * These tests run the real network start hook and the lwIP stack on the host and drive them
 * through the same calls a user thread makes. start_network runs the hook at most once per
 * process, and the tests share the stack it leaves running. The first test checks what happens
 * while the record is still missing, so it must run before the others. The socket tests open the
 * record and set up their thread through as_network_user, then exchange data over loopback
 * addresses.
 */
#include <lwip_test_harness.h>

#include <gmock/gmock.h>

#include <record.h>

#include <network.h>

#include <array>
#include <vector>

#include <lwip/sys.h>
/* Last: the socket calls are macros. */
#include <lwip/sockets.h>

using lwip_test::LogCapture;
using lwip_test::run_in_thread;
using lwip_test::Runner;

namespace {

/* The hook runs once per process, as at boot. */
void start_network() {
    // Static, so it outlives a single test. A second run of the hook would initialise the stack
    // and create the record again.
    static bool started = false;
    if (!started) {
        started = true;
        run_in_thread(network_on_system_start, "Hook thread");
    }
}

// Holds only while the hook has not run in this process: after an earlier start_network the opener
// would not block, and no start line would be logged for the capture.
TEST(NetworkRecord, OpenersWaitUntilTheHookHasRun) {
    std::atomic<bool> opened{false};
    // Starts as a non-null marker, so the later check for nullptr proves that the open returned
    // and gave NULL, not that the variable was left untouched.
    std::atomic<void*> value{reinterpret_cast<void*>(0x1)};
    Runner opener(
        [&] {
            value = ruvo_record_open(RECORD_NETWORK);
            opened = true;
            ruvo_record_close(RECORD_NETWORK);
        },
        "Opener"
    );
    // Half a second passes with no hook started; the opener must still be blocked in
    // ruvo_record_open.
    host_time_advance(500);
    EXPECT_FALSE(opened.load());

    // Created before the hook runs, since the line it looks for is logged at the hook's end. The
    // expected text contains the stack's version, so it changes with lwIP.
    LogCapture capture;
    start_network();
    ASSERT_TRUE(opener.wait(10));
    EXPECT_EQ(value.load(), nullptr);
    EXPECT_THAT(capture.text(), testing::HasSubstr("[Network] \033[0mTCP/IP stack 2.1.3 is up"));
}

// Uses a thread of its own, which begins without a netconn semaphore. Two set-ups in a row must
// keep the same one, and a single clean-up must remove it: calls are not counted.
TEST(NetworkThread, InitKeepsItsSemaphoreUntilDeinit) {
    start_network();
    run_in_thread([] {
        EXPECT_EQ(sys_arch_netconn_sem_get(), nullptr);
        network_init_current_thread();
        sys_sem_t* first = sys_arch_netconn_sem_get();
        ASSERT_NE(first, nullptr);
        // The inner object is remembered too. Comparing the outer pointer alone would miss a
        // second init that put a new kernel semaphore into the same slot.
        struct RuvoSemaphore* kernel_object = first->sem;
        network_init_current_thread();
        EXPECT_EQ(sys_arch_netconn_sem_get(), first);
        EXPECT_EQ(first->sem, kernel_object);

        network_deinit_current_thread();
        EXPECT_EQ(sys_arch_netconn_sem_get(), nullptr);

        // After a clean-up the thread can be set up afresh and gets a valid semaphore again.
        network_init_current_thread();
        ASSERT_NE(sys_arch_netconn_sem_get(), nullptr);
        EXPECT_TRUE(sys_sem_valid(sys_arch_netconn_sem_get()));
        network_deinit_current_thread();
    });
}

struct sockaddr_in loopback(uint16_t port) {
    // Port and address are stored in network byte order: 7007 is 0x1B5F and goes out as the bytes
    // 1B 5F. Fields not set below stay zero.
    struct sockaddr_in address = {};
    address.sin_len = sizeof(address);
    address.sin_family = AF_INET;
    address.sin_port = lwip_htons(port);
    address.sin_addr.s_addr = lwip_htonl(INADDR_LOOPBACK);
    return address;
}

/* A user thread as the system has them: record, per-thread set-up, work, clean-up. */
void as_network_user(const std::function<void()>& body) {
    // The clean-up mirrors the set-up in reverse. A failed ASSERT inside the body returns from
    // that lambda only, so the thread's semaphore and the record are still given back.
    ruvo_record_open(RECORD_NETWORK);
    network_init_current_thread();
    body();
    network_deinit_current_thread();
    ruvo_record_close(RECORD_NETWORK);
}

bool send_all(int s, const uint8_t* data, size_t size) {
    // One send may take fewer bytes than offered, so the rest is offered again from where it
    // stopped. A size of zero succeeds without a call.
    while (size > 0) {
        ssize_t sent = send(s, data, size, 0);
        if (sent <= 0) {
            return false;
        }
        data += sent;
        size -= (size_t)sent;
    }
    return true;
}

bool recv_all(int s, uint8_t* data, size_t size) {
    // TCP keeps no message borders, so an answer can arrive in pieces. A result of 0 means the
    // peer closed before all the bytes came, and counts as failure.
    while (size > 0) {
        ssize_t got = recv(s, data, size, 0);
        if (got <= 0) {
            return false;
        }
        data += got;
        size -= (size_t)got;
    }
    return true;
}

class Sockets : public testing::Test {
  protected:
    // Lets a socket test also run by itself; when the hook has already run this does nothing.
    void SetUp() override {
        start_network();
    }
};

TEST_F(Sockets, TcpEchoOverLoopback) {
    constexpr uint16_t kPort = 7007;
    std::atomic<bool> listening{false};
    std::atomic<size_t> echoed{0};

    Runner server(
        [&] {
            as_network_user([&] {
                int listener = socket(AF_INET, SOCK_STREAM, 0);
                ASSERT_GE(listener, 0);
                int one = 1;
                ASSERT_EQ(setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)), 0);
                struct sockaddr_in address = loopback(kPort);
                ASSERT_EQ(bind(listener, (struct sockaddr*)&address, sizeof(address)), 0);
                ASSERT_EQ(listen(listener, 1), 0);
                // Set only after listen has succeeded. The client is created once this is seen, so
                // its connect cannot come too early and be refused.
                listening = true;
                struct sockaddr_in peer = {};
                socklen_t peer_size = sizeof(peer);
                int s = accept(listener, (struct sockaddr*)&peer, &peer_size);
                ASSERT_GE(s, 0);
                EXPECT_EQ(peer.sin_addr.s_addr, lwip_htonl(INADDR_LOOPBACK));
                std::array<uint8_t, 1500> buffer;
                for (;;) {
                    ssize_t got = recv(s, buffer.data(), buffer.size(), 0);
                    // The client closing its socket ends the loop, and with it the server thread.
                    if (got <= 0) {
                        break;
                    }
                    ASSERT_TRUE(send_all(s, buffer.data(), (size_t)got));
                    echoed += (size_t)got;
                }
                closesocket(s);
                closesocket(listener);
            });
        },
        "EchoServer"
    );
    ASSERT_TRUE(lwip_test::advance_until([&] { return listening.load(); }));

    /* One message larger than a segment, then many small round trips. */
    std::vector<uint8_t> big(5000);
    for (size_t i = 0; i < big.size(); i++) {
        // Gives a pattern of distinct neighbours: byte 0 is 3, byte 36 is 255, byte 37 wraps to 6.
        // Lost or shifted pieces therefore show in the comparison.
        big[i] = (uint8_t)(i * 7 + 3);
    }
    Runner client(
        [&] {
            as_network_user([&] {
                int s = socket(AF_INET, SOCK_STREAM, 0);
                ASSERT_GE(s, 0);
                struct sockaddr_in address = loopback(kPort);
                ASSERT_EQ(connect(s, (struct sockaddr*)&address, sizeof(address)), 0);

                ASSERT_TRUE(send_all(s, big.data(), big.size()));
                std::vector<uint8_t> back(big.size());
                ASSERT_TRUE(recv_all(s, back.data(), back.size()));
                EXPECT_EQ(back, big);

                for (int round = 0; round < 64; round++) {
                    char out[32];
                    int length = snprintf(out, sizeof(out), "round %d", round);
                    ASSERT_TRUE(send_all(s, (const uint8_t*)out, (size_t)length));
                    // The terminator is not sent; the zeroed buffer supplies it for the string
                    // comparison.
                    char in[32] = {};
                    ASSERT_TRUE(recv_all(s, (uint8_t*)in, (size_t)length));
                    EXPECT_STREQ(in, out);
                }
                closesocket(s);
            });
        },
        "EchoClient"
    );
    ASSERT_TRUE(client.wait(5000));
    ASSERT_TRUE(server.wait(5000));
    // Each round sends at least 7 characters, as in "round 0", which gives a lower bound of 5000 +
    // 448 = 5448. The 54 two-digit rounds send 8, so a full run echoes 5502.
    EXPECT_GE(echoed.load(), big.size() + 64 * 7);
}

TEST_F(Sockets, UdpDatagramBothWays) {
    run_in_thread([] {
        as_network_user([] {
            int a = socket(AF_INET, SOCK_DGRAM, 0);
            int b = socket(AF_INET, SOCK_DGRAM, 0);
            ASSERT_GE(a, 0);
            ASSERT_GE(b, 0);
            struct sockaddr_in address_a = loopback(7101);
            struct sockaddr_in address_b = loopback(7102);
            // Both sockets are bound before anything is sent: a datagram to a port nobody holds
            // would be dropped. One thread is enough, because a datagram waits in the receiver's
            // queue until it is read.
            ASSERT_EQ(bind(a, (struct sockaddr*)&address_a, sizeof(address_a)), 0);
            ASSERT_EQ(bind(b, (struct sockaddr*)&address_b, sizeof(address_b)), 0);

            // sizeof counts the terminator, so 12 bytes travel and the received text is already
            // terminated.
            const char ping[] = "ping from a";
            ASSERT_EQ(
                sendto(a, ping, sizeof(ping), 0, (struct sockaddr*)&address_b, sizeof(address_b)),
                (ssize_t)sizeof(ping)
            );
            char buffer[64] = {};
            struct sockaddr_in from = {};
            socklen_t from_size = sizeof(from);
            ASSERT_EQ(
                recvfrom(b, buffer, sizeof(buffer), 0, (struct sockaddr*)&from, &from_size),
                (ssize_t)sizeof(ping)
            );
            EXPECT_STREQ(buffer, ping);
            EXPECT_EQ(from.sin_port, lwip_htons(7101));
            EXPECT_EQ(from.sin_addr.s_addr, lwip_htonl(INADDR_LOOPBACK));

            const char pong[] = "pong from b";
            // Answers to the address that recvfrom reported, which proves that the reported sender
            // can be used for a reply.
            ASSERT_EQ(
                sendto(b, pong, sizeof(pong), 0, (struct sockaddr*)&from, from_size),
                (ssize_t)sizeof(pong)
            );
            // recvfrom reads this as the room available and overwrites it with the length used, so
            // it is set again before each call.
            from_size = sizeof(from);
            ASSERT_EQ(
                recvfrom(a, buffer, sizeof(buffer), 0, (struct sockaddr*)&from, &from_size),
                (ssize_t)sizeof(pong)
            );
            EXPECT_STREQ(buffer, pong);
            EXPECT_EQ(from.sin_port, lwip_htons(7102));

            closesocket(a);
            closesocket(b);
        });
    });
}

} // namespace

LWIP_TEST_MAIN()
