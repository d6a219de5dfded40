#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <containers/pipe.h>
#include <intercom.h>

#include "cli_intercom.h"
#include "event_loop_test_harness.h"
#include "record.h"

/* The intercom as the bridge sees it: what it sends is recorded, what the co-processor sends
 * is handed to the channel-4 callback by the test. */
namespace {
// Guards link_sent, which the service thread appends to while the test thread reads or clears it.
std::mutex link_mutex;
std::vector<std::vector<uint8_t>> link_sent;
IntercomRxCallback link_rx = nullptr;
void* link_rx_context = nullptr;
std::atomic<bool> link_refuses{false};
} // namespace

// The bridge compares the returned count with the message length, so data_size means sent and 0
// means the link gave up.
extern "C" size_t intercom_tx(
    Intercom* instance, uint8_t channel, const uint8_t* data, size_t data_size, uint32_t timeout
) {
    (void)instance;
    EXPECT_EQ(channel, IntercomChannelCli);
    if (link_refuses) {
        // Uses up the caller's timeout on the service thread, so the refusal comes back only while
        // the test keeps moving the tick.
        ruvo_delay_tick(timeout);
        return 0;
    }
    std::lock_guard<std::mutex> guard(link_mutex);
    // Copies the bytes, because the bridge builds its messages in stack buffers that are gone once
    // the handler returns.
    link_sent.emplace_back(data, data + data_size);
    return data_size;
}

extern "C" void intercom_set_rx_callback(
    Intercom* instance, uint8_t channel, IntercomRxCallback callback, void* context
) {
    (void)instance;
    EXPECT_EQ(channel, IntercomChannelCli);
    link_rx = callback;
    link_rx_context = context;
}

namespace {

using Bytes = std::vector<uint8_t>;

// Returns a copy taken under the lock, so a caller can index it while the service goes on sending.
std::vector<Bytes> messages() {
    std::lock_guard<std::mutex> guard(link_mutex);
    return link_sent;
}

void clear_messages() {
    std::lock_guard<std::mutex> guard(link_mutex);
    link_sent.clear();
}

/* The co-processor sends a message, on a firmware thread as the intercom's receive thread. */
void from_coprocessor(const Bytes& message, uint32_t limit = 500) {
    harness::TestThread rx([&] { link_rx(message.data(), message.size(), link_rx_context); },
                           "IntercomRxSrv");
    rx.advance_until_done(limit);
}

Bytes data_message(const std::string& text) {
    Bytes m(1 + text.size());
    // 0x80 is type Data (2) shifted left by 6, so "still" gives 0x85. The text must stay within 63
    // bytes: 64 would spill into the type bits and give 0xC0, which the parser rejects.
    m[0] = (uint8_t)(0x80 | text.size());
    for (size_t i = 0; i < text.size(); i++)
        m[1 + i] = (uint8_t)text[i];
    return m;
}

class CliIntercomTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        harness::start_kernel();
        // Created before the service thread starts, because opening them is the first thing it
        // does. Only the addresses matter: the link functions here ignore the instance, and the
        // bridge just stores the registry.
        static int intercom = 0, registry = 0;
        ruvo_record_create("intercom", &intercom);
        ruvo_record_create("cli", &registry);
        // Left allocated for the life of the process, since nothing here stops the service's event
        // loop.
        static harness::TestThread* service =
            new harness::TestThread([] { cli_intercom_srv(nullptr); }, "CliIntercomSrv");
        (void)service;
        // The service creates its record after registering the receive callback, so once the
        // record exists link_rx can be called.
        for (int i = 0; i < 200 && !ruvo_record_exists(RECORD_CLI_INTERCOM); i++)
            harness::advance(1);
        ASSERT_TRUE(ruvo_record_exists(RECORD_CLI_INTERCOM));
        bridge = (CliIntercom*)ruvo_record_open(RECORD_CLI_INTERCOM);
    }
    void SetUp() override {
        // Resets the link only; a connection held by the bridge is not touched here.
        link_refuses = false;
        clear_messages();
    }

    /* Runs `body` on a firmware thread, moving the tick until it returns. */
    static void on_thread(std::function<void()> body, uint32_t limit = 3000) {
        harness::TestThread thread(std::move(body), "TestBody");
        thread.advance_until_done(limit);
    }

    // `local` plays the party at the shell; `given` is attached by the bridge and must stay
    // allocated until the bridge has let go of it.
    struct Connection {
        PipeSide* local = nullptr;
        PipeSide* given = nullptr;
    };
    Connection spawn(CliIntercomSpawnStatus expected = CliIntercomSpawnStatusOk) {
        // The capacity of 128 bytes is what the tests with a stalled reader overfill.
        PipeSideBundle bundle = pipe_alloc(128, 1);
        Connection c{bundle.alices_side, bundle.bobs_side};
        CliIntercomSpawnStatus status = CliIntercomSpawnStatusTimeout;
        on_thread([&] { status = cli_intercom_spawn(bridge, c.given); });
        EXPECT_EQ(status, expected);
        return c;
    }
    std::string read_local(PipeSide* local) {
        // Output crosses from the stream buffer to the pipe on the service thread, which needs its
        // turn before the bytes are counted.
        harness::settle();
        std::string text(pipe_bytes_available(local), '\0');
        if (!text.empty())
            pipe_receive(local, text.data(), text.size());
        return text;
    }
    // Counts from the last clear, so the Spawn byte of a connection is message 1. Gives up
    // silently after 500 steps; the caller has to check the count.
    void wait_messages(size_t count) {
        for (int i = 0; i < 500 && messages().size() < count; i++)
            harness::advance(1);
    }
    static CliIntercom* bridge;
};

CliIntercom* CliIntercomTest::bridge = nullptr;

TEST(CliIntercomMessage, StatusBytesAndParsing) {
    EXPECT_EQ(cli_intercom_status_byte(CliIntercomMessageTypeSpawn, 0), 0x00);
    EXPECT_EQ(cli_intercom_status_byte(CliIntercomMessageTypeDisconnect, 0), 0x40);
    EXPECT_EQ(cli_intercom_status_byte(CliIntercomMessageTypeData, 5), 0x85);
    EXPECT_EQ(cli_intercom_status_byte(CliIntercomMessageTypeData, 63), 0xBF);
    // For rejected rows only `ok` is compared; their type and length are fillers.
    struct Case {
        Bytes bytes;
        bool ok;
        CliIntercomMessageType type;
        uint8_t length;
    } cases[] = {
        {{0x00}, true, CliIntercomMessageTypeSpawn, 0},
        {{0x40}, true, CliIntercomMessageTypeDisconnect, 0},
        {{0x80}, true, CliIntercomMessageTypeData, 0},
        {{0x82, 'o', 'k'}, true, CliIntercomMessageTypeData, 2},
        {{}, false, CliIntercomMessageTypeMAX, 0},
        {{0x82, 'o'}, false, CliIntercomMessageTypeMAX, 0},       /* shorter than its status */
        {{0x81, 'o', 'k'}, false, CliIntercomMessageTypeMAX, 0},  /* longer */
        {{0x41}, false, CliIntercomMessageTypeMAX, 0},            /* a length on Disconnect */
        {{0x01, 'x'}, false, CliIntercomMessageTypeMAX, 0},       /* a length on Spawn */
        {{0xC0}, false, CliIntercomMessageTypeMAX, 0},            /* type 3 */
    };
    for (const Case& c : cases) {
        CliIntercomMessage m = {};
        EXPECT_EQ(cli_intercom_message_parse(c.bytes.data(), c.bytes.size(), &m), c.ok);
        if (c.ok) {
            EXPECT_EQ(m.type, c.type);
            EXPECT_EQ(m.length, c.length);
        }
    }
}

// Each call breaks one precondition: a type above Data, a length above 63, a length on a message
// other than Data.
TEST(CliIntercomMessageDeath, BadStatusBytesStop) {
    EXPECT_DEATH(cli_intercom_status_byte(CliIntercomMessageTypeMAX, 0), "");
    EXPECT_DEATH(cli_intercom_status_byte(CliIntercomMessageTypeData, 64), "");
    EXPECT_DEATH(cli_intercom_status_byte(CliIntercomMessageTypeSpawn, 1), "");
}

TEST_F(CliIntercomTest, InputLeavesInDataMessagesOfAtMost63Bytes) {
    Connection c = spawn();
    wait_messages(1);
    ASSERT_EQ(messages().size(), 1u);
    EXPECT_EQ(messages()[0], Bytes{0x00});

    pipe_send(c.local, "help\r", 5);
    wait_messages(2);
    EXPECT_EQ(messages()[1], (Bytes{0x85, 'h', 'e', 'l', 'p', '\r'}));

    // The bridge takes at most 63 bytes per call, so 100 bytes leave as 63 and 37, or 64 and 38
    // with the status byte.
    std::string hundred(100, 'x');
    pipe_send(c.local, hundred.data(), hundred.size());
    wait_messages(4);
    ASSERT_EQ(messages().size(), 4u);
    EXPECT_EQ(messages()[2].size(), 64u);
    EXPECT_EQ(messages()[2][0], 0x80 | 63);
    EXPECT_EQ(messages()[3].size(), 38u);
    EXPECT_EQ(messages()[3][0], 0x80 | 37);

    /* Output comes back into the pipe; an empty Data message moves nothing. */
    from_coprocessor(data_message("\r\n917>: "));
    from_coprocessor({0x80});
    EXPECT_EQ(read_local(c.local), "\r\n917>: ");

    /* A second spawn finds the channel taken and the first goes on. */
    Connection other = spawn(CliIntercomSpawnStatusChannelTaken);
    // No join is needed before freeing these: a refused spawn never attaches the pipe.
    pipe_free(other.local);
    pipe_free(other.given);
    from_coprocessor(data_message("still"));
    EXPECT_EQ(read_local(c.local), "still");

    /* The local side frees: Disconnect goes out, join returns. */
    pipe_free(c.local);
    // The bridge sends Disconnect before it detaches and releases the join, so the 0x40 is already
    // recorded when this returns.
    on_thread([&] { cli_intercom_join(bridge); });
    EXPECT_EQ(messages().back(), Bytes{0x40});
    pipe_free(c.given);
}

TEST_F(CliIntercomTest, JoinReturnsAtOnceOrWhenTheCoprocessorDisconnects) {
    // With no pipe attached the request is answered at once, hence the short limit.
    on_thread([&] { cli_intercom_join(bridge); }, 100);

    Connection c = spawn();
    std::atomic<bool> joined{false};
    harness::TestThread joiner([&] {
        cli_intercom_join(bridge);
        joined = true;
    });
    for (int i = 0; i < 50; i++)
        harness::advance(1);
    EXPECT_FALSE(joined);
    from_coprocessor({0x40});
    joiner.advance_until_done(500);
    EXPECT_TRUE(joined);

    /* Output after the disconnect has no pipe to go to. */
    from_coprocessor(data_message("late"));
    EXPECT_EQ(read_local(c.local), "");
    pipe_free(c.local);
    pipe_free(c.given);

    /* The channel is free again. */
    Connection again = spawn();
    pipe_free(again.local);
    on_thread([&] { cli_intercom_join(bridge); });
    pipe_free(again.given);
}

/* Two callers that join one connection at once (two commands reaching the co-processor's shell
 * together): the second is refused at once, the first still waits for the end. */
TEST_F(CliIntercomTest, ASecondJoinWhileOneWaitsIsRefused) {
    Connection c = spawn();
    std::atomic<bool> first_done{false}, first_result{false};
    harness::TestThread first([&] {
        first_result = cli_intercom_join(bridge);
        first_done = true;
    });
    // Lets the service take the first join before the second is queued; otherwise either one could
    // be the refused one.
    for (int i = 0; i < 20; i++)
        harness::advance(1);
    bool second = true;
    on_thread([&] { second = cli_intercom_join(bridge); }, 100);
    EXPECT_FALSE(second);
    EXPECT_FALSE(first_done);
    /* The connection goes on for its owner. */
    from_coprocessor(data_message("on"));
    EXPECT_EQ(read_local(c.local), "on");
    pipe_free(c.local);
    first.advance_until_done(500);
    EXPECT_TRUE(first_done);
    EXPECT_TRUE(first_result);
    pipe_free(c.given);
}

TEST_F(CliIntercomTest, AStalledReaderHoldsTheReceiveThreadOnlyBriefly) {
    Connection c = spawn();
    /* Far more than the pipe and the stream buffer hold: every call still returns. */
    for (int i = 0; i < 20; i++)
        from_coprocessor(data_message(std::string(63, 'a' + i % 26)), 400);
    // 1260 bytes were sent against 128 in the pipe and 252 in the stream buffer, so part was
    // dropped after the bounded waits. The bounds are loose because one read takes only what the
    // pipe holds then.
    std::string got = read_local(c.local);
    EXPECT_GT(got.size(), 0u);
    EXPECT_LE(got.size(), 20u * 63u);
    pipe_free(c.local);
    on_thread([&] { cli_intercom_join(bridge); });
    pipe_free(c.given);
}

TEST_F(CliIntercomTest, AConnectionAfterOneThatEndedWithItsPipeFullGetsTheOutput) {
    /* The reader never reads: the pipe fills and the bridge waits for room when it ends. */
    Connection full = spawn();
    // 4 x 63 is 252 bytes: 128 fill the pipe and 124 stay in the stream buffer, with the bridge
    // now watching for pipe space instead of output.
    for (int i = 0; i < 4; i++)
        from_coprocessor(data_message(std::string(63, 'x')), 400);
    EXPECT_EQ(pipe_spaces_available(full.given), 0u);
    pipe_free(full.local);
    on_thread([&] { cli_intercom_join(bridge); });
    pipe_free(full.given);

    Connection next = spawn();
    // Arrives only if the detach put the output watch back, and matches exactly only if the 124
    // leftover bytes were discarded.
    from_coprocessor(data_message("\r\n917>: "));
    EXPECT_EQ(read_local(next.local), "\r\n917>: ");
    pipe_free(next.local);
    on_thread([&] { cli_intercom_join(bridge); });
    pipe_free(next.given);
}

TEST_F(CliIntercomTest, ACoprocessorFloodingSpawnsStillEndsTheConnection) {
    Connection c = spawn();
    std::atomic<bool> joined{false};
    harness::TestThread joiner([&] {
        cli_intercom_join(bridge);
        joined = true;
    });
    /* The queue overflows; the Disconnect behind it is not lost. */
    harness::TestThread rx(
        [&] {
            // Calls the callback directly in one thread, so the burst is not spaced out by tick
            // steps. The queue has 4 slots and puts do not wait; a Disconnect that finds it full
            // is passed on as an event flag.
            uint8_t spawn_byte = 0x00, disconnect = 0x40;
            for (int i = 0; i < 32; i++)
                link_rx(&spawn_byte, 1, link_rx_context);
            link_rx(&disconnect, 1, link_rx_context);
        },
        "IntercomRxSrv"
    );
    rx.advance_until_done(200);
    joiner.advance_until_done(1000);
    EXPECT_TRUE(joined);
    pipe_free(c.local);
    pipe_free(c.given);
}

TEST_F(CliIntercomTest, InputTheLinkDoesNotTakeEndsTheConnection) {
    Connection c = spawn();
    // Set after the spawn, whose own control message has to get through.
    link_refuses = true;
    pipe_send(c.local, "x", 1);
    // The local side is still open, so only the failed send, given up after its 1000 ms timeout,
    // can end the connection and let this return.
    on_thread([&] { cli_intercom_join(bridge); }, 3000);
    link_refuses = false;
    pipe_free(c.local);
    pipe_free(c.given);
}

TEST_F(CliIntercomTest, ASpawnTheLinkDoesNotTakeLeavesNothingAttached) {
    link_refuses = true;
    Connection c = spawn(CliIntercomSpawnStatusTimeout);
    link_refuses = false;
    // Returns at once because the failed spawn detached the pipe again, which also makes `given`
    // free to release.
    on_thread([&] { cli_intercom_join(bridge); }, 100);
    pipe_free(c.local);
    pipe_free(c.given);
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Makes each death test run in a freshly started copy of the binary instead of a plain fork,
    // which would carry over state from other threads. Set after InitGoogleTest, so it overrides a
    // command-line choice.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return RUN_ALL_TESTS();
}
