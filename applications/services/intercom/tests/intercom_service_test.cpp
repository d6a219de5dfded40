/* The intercom service against the co-processor simulator over the USART1 model and the three
 * co-processor lines, on manual time: the handshake and its retries, frames both ways, splitting,
 * bad frames with error handling off and on, a held CTS, re-syncs asked for by the request line
 * (also while a frame is in flight), the co-processor's reset and bootloader start, and an
 * independent frame checker (Python) reading what crossed the wire. */

#include "intercom_test_board.h"

#include <intercom.h>

#include <pubsub.h>
#include <record.h>
#include <thread.h>

#include <ruvo_hal_power.h>

#include <coproc_sim.h>

#include <atomic>
#include <fstream>
#include <sstream>

using link_test::advance;
using link_test::advance_until;
using link_test::log_count;
using link_test::log_text;
using link_test::log_ticks;
using link_test::run_in_thread;
using link_test::wait_real;

namespace {

/* What one side received: one entry per frame (or callback). */
struct Received {
    // Callbacks add entries from another thread while the test thread counts and reads them, so
    // the methods take this lock.
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> payloads;
    std::vector<std::string> threads;

    // Copies the bytes, because a payload handed to a receive callback is valid only until that
    // callback returns. A null thread name is stored as an empty string, which keeps both vectors
    // the same length.
    void add(const uint8_t* data, size_t size, const char* thread) {
        std::lock_guard<std::mutex> guard(mutex);
        payloads.emplace_back(data, data + size);
        threads.push_back(thread ? thread : "");
    }
    size_t count() {
        std::lock_guard<std::mutex> guard(mutex);
        return payloads.size();
    }
    // Returns a copy, so the caller can walk the payloads without holding the lock.
    std::vector<std::vector<uint8_t>> get() {
        std::lock_guard<std::mutex> guard(mutex);
        return payloads;
    }
};

void device_rx(const uint8_t* data, size_t size, void* context) {
    ((Received*)context)->add(data, size, ruvo_thread_get_name(ruvo_thread_get_current_id()));
}

void coproc_rx(void* context, const uint8_t* data, size_t size) {
    ((Received*)context)->add(data, size, nullptr);
}

// Error events in order of arrival: messages[i] was published at ticks[i], and both are guarded by
// the mutex.
struct Events {
    std::mutex mutex;
    std::vector<std::string> messages;
    std::vector<uint32_t> ticks;
};

void on_event(const void* message, void* context) {
    const IntercomEvent* event = (const IntercomEvent*)message;
    Events* events = (Events*)context;
    std::lock_guard<std::mutex> guard(events->mutex);
    EXPECT_EQ(event->type, IntercomEventTypeError);
    // The text is copied into a string and stamped with the current tick, so that tests can
    // measure the gap between two events.
    events->messages.push_back(event->message);
    events->ticks.push_back((uint32_t)host_time_tick64());
}

size_t event_count(Events& events) {
    std::lock_guard<std::mutex> guard(events.mutex);
    return events.messages.size();
}

// Without the i >> 8 term the bytes would repeat every 256, since 7 * 256 is a multiple of 256.
// With seed 3, byte 0 is 3 and byte 256 is 4, so a block that is lost or moved shows up in a
// comparison.
std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; i++)
        data[i] = (uint8_t)(seed + i * 7 + (i >> 8));
    return data;
}

// Runs the real service thread against the simulator. A test calls start() first, then synced()
// when it needs a working link; there is no teardown, because the service never returns and each
// test has a process of its own.
class IntercomLink : public testing::Test {
  protected:
    /* `coproc`: start the simulator first (a test may want the peer absent or silent). */
    void start(bool coproc = true, bool silent = false) {
        if (coproc) {
            // Boot time and silence are set before the simulator starts, so they already hold for
            // its first handshake.
            coproc_sim_set_boot_time(0);
            coproc_sim_set_silent(silent);
            char error[128];
            ASSERT_TRUE(coproc_sim_start(error, sizeof(error))) << error;
        }
        RuvoThread* thread = ruvo_thread_alloc_service("IntercomSrv", 2048, intercom_srv, nullptr);
        ruvo_thread_set_appid(thread, "intercom");
        ruvo_thread_start(thread);
        // The record is the sign that the service is there to be used, so it is opened only after
        // it exists.
        ASSERT_TRUE(wait_real([] { return ruvo_record_exists("intercom"); }));
        intercom = (Intercom*)ruvo_record_open("intercom");
    }

    /* Until the co-processor has completed `syncs` handshakes and the device has given its token
     * back (the 100 ms after the sync), with the co-processor's quiet time over too. */
    void synced(uint32_t syncs = 1) {
        // The count runs on over the whole test, so a caller passes the total it expects: 1 after
        // the start, 2 after the first re-sync.
        ASSERT_TRUE(advance_until([&] { return coproc_sim_status().syncs >= syncs; }, 5000));
        advance(200);
    }

    // Sends from a separate thread and returns when that call is over, with up to 1000 ms to
    // obtain the token. A caller that passes `sent` judges the count itself; otherwise anything
    // short of the full size fails the test.
    void device_send(uint8_t channel, const std::vector<uint8_t>& data, size_t* sent = nullptr) {
        size_t n = 0;
        run_in_thread([&] { n = intercom_tx(intercom, channel, data.data(), data.size(), 1000); });
        if (sent)
            *sent = n;
        else
            EXPECT_EQ(n, data.size());
    }

    Intercom* intercom = nullptr;
};

TEST_F(IntercomLink, SyncsThenFramesFlowBothWaysOnTheReceiveThread) {
    start();
    synced();
    EXPECT_EQ(log_count("Initial sync failed"), 0u) << log_text();
    EXPECT_EQ(coproc_sim_status().state, CoprocSimLinkFrames);

    Received at_device, at_coproc;
    // Both receivers are registered before anything is sent, because a frame for a channel without
    // a callback is dropped and not kept for later.
    intercom_set_rx_callback(intercom, IntercomChannelBle, device_rx, &at_device);
    coproc_sim_set_channel_handler(IntercomChannelMatter, coproc_rx, &at_coproc);

    const std::vector<uint8_t> up = {1, 2, 3};
    ASSERT_TRUE(coproc_sim_channel_send(IntercomChannelBle, up.data(), up.size()));
    ASSERT_TRUE(wait_real([&] { return at_device.count() == 1; }));
    EXPECT_EQ(at_device.get()[0], up);
    // The vector is read without the lock because the one frame sent so far has already been
    // counted.
    EXPECT_EQ(at_device.threads[0], "IntercomRxSrv");

    const std::vector<uint8_t> down = pattern(40, 9);
    device_send(IntercomChannelMatter, down);
    ASSERT_TRUE(wait_real([&] { return at_coproc.count() == 1; }));
    EXPECT_EQ(at_coproc.get()[0], down);

    /* A second registration replaces the first; null removes it. */
    Received second;
    intercom_set_rx_callback(intercom, IntercomChannelBle, device_rx, &second);
    ASSERT_TRUE(coproc_sim_channel_send(IntercomChannelBle, up.data(), up.size()));
    ASSERT_TRUE(wait_real([&] { return second.count() == 1; }));
    // The first receiver still holds only its earlier frame, so the new registration took its
    // place and was not added beside it.
    EXPECT_EQ(at_device.count(), 1u);
    intercom_set_rx_callback(intercom, IntercomChannelBle, nullptr, nullptr);
    ASSERT_TRUE(coproc_sim_channel_send(IntercomChannelBle, up.data(), up.size()));
    // With the callback removed there is no count to wait for, so the test waits until the
    // simulator has got rid of the frame.
    ASSERT_TRUE(coproc_sim_wait_sent(2000));
    EXPECT_EQ(second.count(), 1u);
}

TEST_F(IntercomLink, LongPayloadsLeaveAsConsecutiveFramesBothWays) {
    start();
    synced();
    Received at_device, at_coproc;
    intercom_set_rx_callback(intercom, IntercomChannelWifiData, device_rx, &at_device);
    coproc_sim_set_channel_handler(IntercomChannelWifiData, coproc_rx, &at_coproc);
    // 2500 bytes need three frames: 1019 + 1019 + 462.
    const std::vector<uint8_t> data = pattern(2500, 3);

    device_send(IntercomChannelWifiData, data);
    ASSERT_TRUE(wait_real([&] { return at_coproc.count() == 3; }));
    // The way back starts after the first direction has finished, so each receiver's three frames
    // belong to one transfer.
    coproc_sim_channel_send(IntercomChannelWifiData, data.data(), data.size());
    ASSERT_TRUE(wait_real([&] { return at_device.count() == 3; }));

    for (Received* side : {&at_coproc, &at_device}) {
        const auto frames = side->get();
        ASSERT_EQ(frames.size(), 3u);
        EXPECT_EQ(frames[0].size(), 1019u);
        EXPECT_EQ(frames[1].size(), 1019u);
        EXPECT_EQ(frames[2].size(), 462u);
        std::vector<uint8_t> joined;
        for (const auto& f : frames)
            joined.insert(joined.end(), f.begin(), f.end());
        // Joining the payloads in order of arrival and comparing them catches lost, doubled and
        // swapped frames, which the sizes alone would not.
        EXPECT_EQ(joined, data);
    }
}

TEST_F(IntercomLink, SendBeforeTheFirstSyncTimesOutEmptyHanded) {
    // A silent peer never completes the handshake, so the service keeps the transmit token and the
    // send can only run into its timeout.
    start(true, true);
    uint32_t elapsed = 0;
    // Starts at 1 so that the expected 0 has to come from the call.
    size_t sent = 1;
    run_in_thread([&] {
        const uint8_t byte = 7;
        const uint32_t t0 = (uint32_t)host_time_tick64();
        sent = intercom_tx(intercom, IntercomChannelCli, &byte, 1, 100);
        elapsed = (uint32_t)host_time_tick64() - t0;
    });
    EXPECT_EQ(sent, 0u);
    // The wait must last the full 100 ms; two more ticks are allowed for the threads to take their
    // turns on manual time.
    EXPECT_GE(elapsed, 100u);
    EXPECT_LE(elapsed, 102u);
}

struct RetryCase {
    const char* what;
    bool coproc; /* the simulator runs, silent */
    bool wrong;  /* a raw peer answers other bytes */
};

// googletest finds this overload by its name and uses it to print the parameter in failure
// messages.
void PrintTo(const RetryCase& c, std::ostream* os) {
    *os << c.what;
}

class IntercomRetry : public IntercomLink, public testing::WithParamInterface<RetryCase> {};

// A failed attempt takes the 1000 ms of its first step, and the service then waits 500 ms, so two
// log lines lie 1500 ticks apart with up to 10 of leeway.
TEST_P(IntercomRetry, InitialSyncRetriesAboutEveryOneAndAHalfSeconds) {
    const RetryCase c = GetParam();
    if (c.wrong) {
        /* One attempt's worth at a byte per 5 ms poll; the receive DMA armed between attempts takes
         * the rest, short of a frame. */
        std::vector<uint8_t> junk(1000, 0x33);
        // Written before the service starts, so the first poll already finds a byte. At 5 ms a
        // poll one attempt reads about 200 bytes, which leaves some 800, fewer than the 1024 of a
        // frame.
        ASSERT_EQ(sim_usart_peer_write(SimUsart1, junk.data(), junk.size(), 1000), junk.size());
    }
    start(c.coproc, true);
    // Failures are due at about 1000, 2500 and 4000 ms, so 4700 ms shows three and stops ahead of
    // the fourth.
    advance(4700);
    const std::vector<uint32_t> ticks = log_ticks("Initial sync failed, retrying in 500 ms");
    ASSERT_GE(ticks.size(), 3u) << log_text();
    for (size_t i = 1; i < ticks.size(); i++) {
        EXPECT_GE(ticks[i] - ticks[i - 1], 1500u);
        EXPECT_LE(ticks[i] - ticks[i - 1], 1510u);
    }
    EXPECT_NE(log_text().find("[E][IntercomSrv]"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Peers,
    IntercomRetry,
    testing::Values(RetryCase{"silent", true, false}, RetryCase{"other bytes", false, true}),
    [](const testing::TestParamInfo<RetryCase>& info) {
        // googletest accepts only letters, digits and underscores in a test name, so the
        // descriptive text with its space cannot be used here.
        return std::string(info.param.coproc ? "SilentPeer" : "PeerSendingOtherBytes");
    }
);

TEST_F(IntercomLink, ACorruptedFrameWithErrorHandlingOffIsLoggedAndReceptionGoesOn) {
    start();
    synced();
    // Has to precede the corrupted frame: with handling on, that frame would end reception and the
    // good one would not arrive.
    intercom_error_handling_disable(intercom);
    Events events;
    ruvo_pubsub_subscribe(intercom_get_pubsub(intercom), on_event, &events);
    Received at_device;
    intercom_set_rx_callback(intercom, IntercomChannelWifi, device_rx, &at_device);

    const std::vector<uint8_t> bad = {0xBA, 0xD0}, good = {0x60, 0x0D};
    // Only the next frame is damaged, so the second one arrives whole and proves that reception
    // goes on.
    coproc_sim_corrupt_next_frame();
    coproc_sim_channel_send(IntercomChannelWifi, bad.data(), bad.size());
    coproc_sim_channel_send(IntercomChannelWifi, good.data(), good.size());
    ASSERT_TRUE(wait_real([&] { return at_device.count() == 1; }));
    EXPECT_EQ(at_device.get()[0], good);
    // The number is the error code, and 1 is IntercomErrorFraming.
    EXPECT_TRUE(wait_real([] { return log_count("Intercom error in disabled state: 1") == 1; }));
    // Longer than the 5 s between repeated error events, so a link that had been given up would
    // have published by now.
    advance(6000);
    EXPECT_EQ(event_count(events), 0u);
    EXPECT_EQ(log_count("chan : "), 0u);
}

TEST_F(IntercomLink, ACorruptedFrameWithErrorHandlingOnGivesTheLinkUp) {
    start();
    synced();
    Events events;
    ruvo_pubsub_subscribe(intercom_get_pubsub(intercom), on_event, &events);
    Received at_device;
    intercom_set_rx_callback(intercom, IntercomChannelWifi, device_rx, &at_device);

    const std::vector<uint8_t> bad = {0xBA, 0xD0, 0x01}, later = {0x60, 0x0D};
    coproc_sim_corrupt_next_frame();
    coproc_sim_channel_send(IntercomChannelWifi, bad.data(), bad.size());
    // The first event needs no time to pass, as the bad frame itself triggers it; the two repeats
    // after it need the clock moved.
    ASSERT_TRUE(wait_real([&] { return event_count(events) == 1; }));
    /* Published again every 5 s, and logged each time. */
    ASSERT_TRUE(advance_until([&] { return event_count(events) == 3; }, 10100));
    {
        // The inner block gives the lock back before the rest of the test, during which on_event
        // may need it again.
        std::lock_guard<std::mutex> guard(events.mutex);
        for (const std::string& m : events.messages)
            EXPECT_EQ(m, "Corrupted frame received");
        EXPECT_EQ(events.ticks[1] - events.ticks[0], 5000u);
        EXPECT_EQ(events.ticks[2] - events.ticks[1], 5000u);
    }
    // Includes the thread's tag and the terminal reset code, so only the log line itself is
    // counted and not the same text elsewhere.
    EXPECT_EQ(log_count("[IntercomSrv] \x1b[0mCorrupted frame received"), 3u) << log_text();
    /* The frame as it arrived, dumped once. */
    const std::string text = log_text();
    // The header shows size 3 and the payload reads as it was sent, although the frame failed its
    // check.
    EXPECT_NE(text.find("chan : 1\r\nsize : 3\r\ndata : \r\nBA D0 01 "), std::string::npos);
    EXPECT_EQ(log_count("chan : "), 1u);
    EXPECT_NE(text.find("\r\ncheck: 0x"), std::string::npos);
    /* 32 bytes to a row: 1019 bytes make 32 rows. */
    const size_t dump = text.find("data : \r\n") + 9;
    const size_t end = text.find("\r\ncheck: ", dump);
    // Counting starts at one because line breaks separate the rows: 31 full rows hold 992 bytes
    // and the last row the other 27. The break in front of "check" lies at `end` and is not
    // counted.
    size_t rows = 1;
    for (size_t at = text.find("\r\n", dump); at < end; at = text.find("\r\n", at + 2))
        rows++;
    EXPECT_EQ(rows, 32u);

    /* Nothing is received any more: the port's RTS holds the co-processor back. */
    coproc_sim_channel_send(IntercomChannelWifi, later.data(), later.size());
    EXPECT_TRUE(wait_real([] { return !sim_usart_rts_asserted(SimUsart1); }));
    advance(10);
    EXPECT_EQ(at_device.count(), 0u);
    // The later frame is still stuck on the simulator's side.
    EXPECT_FALSE(coproc_sim_wait_sent(50));
}

TEST_F(IntercomLink, AHeldCtsGivesOtherSideHasDied) {
    start();
    synced();
    Events events;
    ruvo_pubsub_subscribe(intercom_get_pubsub(intercom), on_event, &events);
    // From here on the device may queue a frame, but its port cannot send it.
    coproc_sim_hold_cts(true);
    /* The call returns once the frame is queued, not when it has left. */
    uint32_t queued_at = 0;
    run_in_thread([&] {
        const std::vector<uint8_t> data = pattern(10, 1);
        // A timeout of 0 is enough because synced() has seen the token given back.
        EXPECT_EQ(intercom_tx(intercom, IntercomChannelCli, data.data(), data.size(), 0), 10u);
        queued_at = (uint32_t)host_time_tick64();
    });
    // Stops about 10 ms short of the 1000 ms the service allows a frame to leave, to show that it
    // does not give up early. The next wait of 20 ms covers the moment itself.
    advance_until([&] { return host_time_tick64() >= queued_at + 990; }, 1000);
    EXPECT_EQ(event_count(events), 0u);
    ASSERT_TRUE(advance_until([&] { return event_count(events) == 1; }, 20));
    ASSERT_TRUE(advance_until([&] { return event_count(events) == 2; }, 5001));
    std::lock_guard<std::mutex> guard(events.mutex);
    EXPECT_EQ(events.messages[0], "Other side has died");
    EXPECT_GE(events.ticks[0] - queued_at, 1000u);
    EXPECT_LE(events.ticks[0] - queued_at, 1002u);
    EXPECT_EQ(events.ticks[1] - events.ticks[0], 5000u);
}

TEST_F(IntercomLink, ARequestPulseResyncsAndFramesFlowAfter) {
    start();
    synced();
    Received at_device, at_coproc;
    intercom_set_rx_callback(intercom, IntercomChannelCli, device_rx, &at_device);
    coproc_sim_set_channel_handler(IntercomChannelCli, coproc_rx, &at_coproc);
    // Starts at 2 because the handshake at the start was the first, so `round` is also the total
    // number of syncs expected.
    for (uint32_t round = 2; round <= 3; round++) {
        SCOPED_TRACE(round);
        coproc_sim_request_sync();
        synced(round);
        // One request had already been counted before the loop, and each round adds one more.
        EXPECT_EQ(coproc_sim_status().sync_requests, round);
        const std::vector<uint8_t> down = pattern(5, (uint8_t)round), up = pattern(6, 40);
        device_send(IntercomChannelCli, down);
        coproc_sim_channel_send(IntercomChannelCli, up.data(), up.size());
        // The receivers were set up after the first sync, so they hold one frame fewer than there
        // have been syncs.
        ASSERT_TRUE(wait_real([&] { return at_coproc.count() == round - 1; }));
        ASSERT_TRUE(wait_real([&] { return at_device.count() == round - 1; }));
        EXPECT_EQ(at_coproc.get().back(), down);
        EXPECT_EQ(at_device.get().back(), up);
    }
    EXPECT_EQ(log_count("sync failed"), 0u) << log_text();
}

TEST_F(IntercomLink, ARequestWhileAFrameIsInFlightWaitsForIt) {
    start();
    synced();
    Received at_coproc;
    coproc_sim_set_channel_handler(IntercomChannelCli, coproc_rx, &at_coproc);
    /* A frame that holds no sync byte, so the co-processor, already syncing, ignores it. */
    std::vector<uint8_t> held(8, 0x11);
    // Tries fill values until the frame is free of 0x55 and 0xAA. Its header bytes 04 08 00 and
    // its zero padding hold neither, so only the fill and the two check bytes, which change with
    // it, need testing.
    for (uint8_t fill = 0x11;; fill++) {
        held.assign(8, fill);
        IntercomFrame f = {};
        f.channel = IntercomChannelCli;
        f.data_size = (uint16_t)held.size();
        memcpy(f.data, held.data(), held.size());
        const uint16_t check = intercom_frame_compute_check(&f);
        const uint8_t bytes[] = {fill, (uint8_t)check, (uint8_t)(check >> 8)};
        if (std::none_of(std::begin(bytes), std::end(bytes), [](uint8_t b) {
                return b == 0x55 || b == 0xAA;
            }))
            break;
    }
    // The order matters: with CTS held first, the frame is queued but cannot leave, so the request
    // below surely finds it in flight.
    coproc_sim_hold_cts(true);
    device_send(IntercomChannelCli, held);
    coproc_sim_request_sync();
    // Long enough for a sync that did not wait to show itself, yet well below the 1000 ms after
    // which a stuck frame counts as a dead peer.
    advance(300);
    EXPECT_EQ(coproc_sim_status().syncs, 1u);
    coproc_sim_hold_cts(false);
    synced(2);
    const std::vector<uint8_t> after = pattern(12, 5);
    device_send(IntercomChannelCli, after);
    // One frame in all: the held one went out while the co-processor was looking for sync bytes
    // and did not reach the handler.
    ASSERT_TRUE(wait_real([&] { return at_coproc.count() == 1; }));
    EXPECT_EQ(at_coproc.get()[0], after);
    EXPECT_EQ(log_count("[E]"), 0u) << log_text();
}

TEST_F(IntercomLink, AFailedRequestedSyncWithHandlingOnGivesTheLinkUp) {
    start();
    synced();
    Events events;
    ruvo_pubsub_subscribe(intercom_get_pubsub(intercom), on_event, &events);
    // Silenced before the request, so the sync that follows gets no answer.
    coproc_sim_set_silent(true);
    coproc_sim_request_sync();
    // The first step runs out after 1000 ms; the remaining 200 are margin.
    ASSERT_TRUE(advance_until([&] { return event_count(events) == 1; }, 1200));
    ASSERT_TRUE(advance_until([&] { return event_count(events) == 2; }, 5001));
    std::lock_guard<std::mutex> guard(events.mutex);
    EXPECT_EQ(events.messages[0], "Externally requested sync failed");
    EXPECT_EQ(events.ticks[1] - events.ticks[0], 5000u);
    // The text is logged again with each repeated event, hence two lines for two events.
    EXPECT_EQ(log_count("Externally requested sync failed"), 2u);
}

TEST_F(IntercomLink, AFailedRequestedSyncWithHandlingOffRecoversOnTheNextRequest) {
    start();
    synced();
    intercom_error_handling_disable(intercom);
    Events events;
    ruvo_pubsub_subscribe(intercom_get_pubsub(intercom), on_event, &events);
    /* The co-processor asks, then answers nothing: the sync fails after its first step's second. */
    coproc_sim_set_silent(true);
    coproc_sim_request_sync();
    // The 0 in the text is IntercomErrorSync.
    ASSERT_TRUE(
        advance_until([] { return log_count("Intercom error in disabled state: 0") == 1; }, 1200)
    ) << log_text();
    EXPECT_EQ(event_count(events), 0u);
    /* Meanwhile nothing can be sent. */
    size_t sent = 1;
    const uint8_t byte = 3;
    // After the failed sync the service does not give the token back, so the send waits out its 50
    // ms and answers 0.
    run_in_thread([&] { sent = intercom_tx(intercom, IntercomChannelCli, &byte, 1, 50); });
    EXPECT_EQ(sent, 0u);
    /* The next request is heard and the link comes back. */
    coproc_sim_set_silent(false);
    // The peer answers again before it asks, so this request leads to a complete handshake, the
    // second of the test.
    coproc_sim_request_sync();
    synced(2);
    intercom_error_handling_enable(intercom);
    Received at_coproc;
    coproc_sim_set_channel_handler(IntercomChannelCli, coproc_rx, &at_coproc);
    device_send(IntercomChannelCli, pattern(3, 1));
    ASSERT_TRUE(wait_real([&] { return at_coproc.count() == 1; }));
    // The failed attempt accounts for the one error line; neither the recovery nor the frame after
    // it adds another.
    EXPECT_EQ(log_count("[E]"), 1u) << log_text();
}

/* As around the co-processor updater: a requested sync is under way when error handling goes
 * off and the co-processor restarts (it asks for a sync while the attempt still runs); handling
 * is on again before the attempt fails. That failure does not give the link up, and the request
 * the co-processor made meanwhile is served. */
TEST_F(IntercomLink, ASyncFailingAcrossARestartWithHandlingOffMeanwhileRecovers) {
    start();
    synced();
    Events events;
    ruvo_pubsub_subscribe(intercom_get_pubsub(intercom), on_event, &events);
    coproc_sim_set_silent(true);
    coproc_sim_request_sync();
    // Lets the requested sync get under way, while staying well inside the 1000 ms of its first
    // step.
    advance(100);
    intercom_error_handling_disable(intercom);
    // Remembered before the reset, so that the wait below sees only a request made after it.
    const uint32_t requests = coproc_sim_status().sync_requests;
    run_in_thread([] { ruvo_hal_power_reset_917(false); });
    ASSERT_TRUE(wait_real([] { return coproc_sim_status().resets == 1; }));
    // At most 600 ms of the attempt are used up by now, so the restarted co-processor asks while
    // that attempt is still running.
    ASSERT_TRUE(advance_until([&] { return coproc_sim_status().sync_requests > requests; }, 500));
    // Handling comes back on before the attempt fails. The failure is still logged as one in the
    // disabled state, because handling was off at some point during the attempt.
    intercom_error_handling_enable(intercom);
    ASSERT_TRUE(
        advance_until([] { return log_count("Intercom error in disabled state: 0") == 1; }, 1200)
    ) << log_text();
    coproc_sim_set_silent(false);
    // Two and not three, as the failed attempt in between was never completed by the co-processor.
    synced(2);
    EXPECT_EQ(event_count(events), 0u);
    Received at_coproc;
    coproc_sim_set_channel_handler(IntercomChannelCli, coproc_rx, &at_coproc);
    device_send(IntercomChannelCli, pattern(3, 1));
    ASSERT_TRUE(wait_real([&] { return at_coproc.count() == 1; }));
}

TEST_F(IntercomLink, TheCoprocessorRestartsOnItsResetLineAndAsksForASync) {
    start();
    synced();
    Received at_device;
    intercom_set_rx_callback(intercom, IntercomChannelInput, device_rx, &at_device);
    run_in_thread([] { ruvo_hal_power_reset_917(false); });
    EXPECT_TRUE(wait_real([] { return coproc_sim_status().resets == 1; }));
    // The simulator's count of syncs carries on across the reset, so the handshake after the
    // restart is number 2.
    synced(2);
    const std::vector<uint8_t> record = {1, 0, 0, 0};
    coproc_sim_channel_send(IntercomChannelInput, record.data(), record.size());
    ASSERT_TRUE(wait_real([&] { return at_device.count() == 1; }));
    EXPECT_EQ(at_device.get()[0], record);
}

// At namespace scope because the two callbacks are plain function pointers made from lambdas that
// capture nothing; atomic so that they can be counted on whichever thread calls them.
std::atomic<int> bootloader_entered{0}, bootloader_left{0};

TEST_F(IntercomLink, BootSelectLowStartsTheBootloaderAndANormalResetComesBack) {
    start();
    synced();
    CoprocSimBootloader persona = {
        [](void*) { bootloader_entered++; }, [](void*) { bootloader_left++; }, nullptr};
    coproc_sim_set_bootloader(&persona);
    /* As the co-processor updater does. */
    intercom_error_handling_disable(intercom);
    // The argument selects the start: true enters the bootloader, false starts the co-processor
    // normally.
    run_in_thread([] { ruvo_hal_power_reset_917(true); });
    ASSERT_TRUE(coproc_sim_wait_state(CoprocSimLinkBootloader, 2000));
    EXPECT_EQ(bootloader_entered.load(), 1);
    /* The link carries nothing meanwhile; a send waits for the link. */
    run_in_thread([] { ruvo_hal_power_reset_917(false); });
    // Leaving the bootloader has already been reported when the reset call is over, so no wait is
    // needed.
    EXPECT_EQ(bootloader_left.load(), 1);
    intercom_error_handling_enable(intercom);
    // Only the normal start leads to a handshake; the stay in the bootloader added none.
    synced(2);
    Received at_coproc;
    coproc_sim_set_channel_handler(IntercomChannelCryptoBackup, coproc_rx, &at_coproc);
    device_send(IntercomChannelCryptoBackup, pattern(524, 2));
    ASSERT_TRUE(wait_real([&] { return at_coproc.count() == 1; }));
    EXPECT_EQ(at_coproc.get()[0].size(), 524u);
}

TEST_F(IntercomLink, FramesForNoCallbackOrNoChannelAreDroppedSilently) {
    start();
    synced();
    Received at_device;
    intercom_set_rx_callback(intercom, IntercomChannelBle, device_rx, &at_device);
    const std::vector<uint8_t> a = {0xA}, b = {0xB};
    // Channel 9 is a valid slot that simply has no callback.
    coproc_sim_channel_send(9, a.data(), a.size());
    ASSERT_TRUE(coproc_sim_wait_sent(2000));
    // These have no slot at all: 16 is the first value past the sixteen slots and 255 the largest
    // the byte can hold.
    for (unsigned channel : {16u, 200u, 255u}) {
        /* Straight onto the wire: the simulator only sends real channels. */
        uint8_t raw[1024] = {};
        raw[0] = (uint8_t)channel;
        raw[1] = 1;
        raw[3] = 0x77;
        // Covers the three header bytes and the one payload byte, and is stored low byte first at
        // the very end. The frame is thus valid, and the channel number alone is the reason to
        // drop it.
        const uint16_t check = intercom_frame_get_checksum(raw, 4);
        raw[1022] = (uint8_t)check;
        raw[1023] = (uint8_t)(check >> 8);
        ASSERT_EQ(sim_usart_peer_write(SimUsart1, raw, sizeof(raw), 1000), sizeof(raw));
        ASSERT_TRUE(sim_usart_peer_wait_sent(SimUsart1, 2000));
    }
    coproc_sim_channel_send(IntercomChannelBle, b.data(), b.size());
    // The one delivery is the frame sent last, so the four before it were dropped without stopping
    // reception.
    ASSERT_TRUE(wait_real([&] { return at_device.count() == 1; }));
    EXPECT_EQ(at_device.get()[0], b);
    EXPECT_EQ(log_count("[E]"), 0u) << log_text();
}

TEST_F(IntercomLink, AnIndependentCheckerAgreesWithWhatTheDeviceSent) {
    const std::string tap = testing::TempDir() + "intercom_wire.bin";
    // Clears what an earlier run may have left. The tap is opened before the service starts, so
    // the file also holds the first handshake.
    unlink(tap.c_str());
    ASSERT_TRUE(sim_usart_tap_file(SimUsart1, tap.c_str()));
    start();
    synced();
    Received at_coproc;
    // The four channels share one receiver, since the test only needs the total.
    for (uint8_t ch : {0, 4, 7, 15})
        coproc_sim_set_channel_handler(ch, coproc_rx, &at_coproc);
    device_send(4, pattern(1, 1));
    device_send(7, pattern(2500, 2));
    device_send(15, pattern(1019, 3));
    device_send(0, pattern(17, 4));
    // Six frames in all: the 2500 bytes on channel 7 make three, and the other sends one each.
    ASSERT_TRUE(wait_real([&] { return at_coproc.count() == 6; }));
    // The checker reads the file only once the port has nothing more to send.
    ASSERT_TRUE(sim_usart_wait_tx_idle(SimUsart1, 2000));

    const std::string cmd =
        std::string("/usr/bin/python3 '") + INTERCOM_FRAME_CHECKER + "' '" + tap + "'";
    FILE* out = popen(cmd.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string report;
    char line[256];
    while (fgets(line, sizeof(line), out))
        report += line;
    // The checker's exit status must be 0; if not, the report it printed is shown.
    ASSERT_EQ(pclose(out), 0) << report;
    // Expects frames in the order of the sends. The 0x55 count is left open as "one or more",
    // because that byte is repeated until it comes back.
    EXPECT_EQ(
        report,
        "sync 0x55 x1+ 0xaa\n"
        "frame 4 1 ok\n"
        "frame 7 1019 ok\n"
        "frame 7 1019 ok\n"
        "frame 7 462 ok\n"
        "frame 15 1019 ok\n"
        "frame 0 17 ok\n"
    );
}

} // namespace

// The service thread never ends, so a process for each test is what gives the next one a fresh
// service, clock, log and simulator.
int main(int argc, char** argv) {
    return link_test::run_each_test_in_own_process(argc, argv);
}
