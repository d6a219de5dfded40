/* The co-processor simulator against a scripted device: the hardware layer's USART1 driven by
 * hand and the request, reset and boot-select lines. Handshake and echoes, the quiet time after a
 * sync, reassembly of frames sent in chunks, bad frames, re-syncs from either side, CTS hold,
 * silence, restarts on the reset line with and without boot-select, the status-light recorder and
 * the control commands. Time is manual; bytes move on the fine clock. */

#include "intercom_test_board.h"

#include <intercom.h>
#include <intercom_sync.h>

#include <ruvo_hal_power.h>
#include <ruvo_hal_resources.h>
#include <ruvo_hal_serial.h>

#include <coproc_sim.h>
#include <coproc_sim_control.h>

#include <atomic>

using link_test::advance;
using link_test::advance_until;
using link_test::run_in_thread;
using link_test::wait_real;

namespace {

// Atomic because the listener may run on another thread than the test. It is not set back between
// tests: they compare with an earlier value or rely on main giving each test its own process.
std::atomic<int> coproc_pulses{0};

// The `mcu < 0` condition leaves out lows driven from the device's side, so that only the chip's
// own requests are counted.
void count_coproc_pulses(uint32_t port, uint32_t pin, SimLine line, int mcu, uint64_t, void*) {
    if (port == 0 && pin == 0 && line == SimLineLow && mcu < 0)
        coproc_pulses++;
}

// Collects what a channel handler receives. The handler may run on another thread than the test,
// so the list is filled and counted under the mutex.
struct Frames {
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> got;
    size_t count() {
        std::lock_guard<std::mutex> guard(mutex);
        return got.size();
    }
};

// Copies the bytes, so the list does not depend on the caller's buffer after the handler returns.
void record_frame(void* context, const uint8_t* data, size_t size) {
    Frames* frames = (Frames*)context;
    std::lock_guard<std::mutex> guard(frames->mutex);
    frames->got.emplace_back(data, data + size);
}

// Builds a whole frame of 1024 bytes: channel 1, length 2, data 1019, check 2. The payload must
// not exceed 1019 bytes, as the copy has no bound of its own. The 0xEE filling makes bytes past
// the payload stand out if they are ever delivered, and the check comes last because it depends on
// the fields before it.
std::vector<uint8_t> frame_bytes(uint8_t channel, const std::vector<uint8_t>& payload) {
    IntercomFrame f;
    memset(&f, 0xEE, sizeof(f));
    f.channel = channel;
    f.data_size = (uint16_t)payload.size();
    if (!payload.empty())
        memcpy(f.data, payload.data(), payload.size());
    f.check = intercom_frame_compute_check(&f);
    const uint8_t* raw = (const uint8_t*)&f;
    return std::vector<uint8_t>(raw, raw + sizeof(f));
}

// Gives each test a started chip that waits for a handshake, with the test itself playing the
// device on USART1. A test that needs frames calls handshake() first and then moves the clock past
// the quiet time if the chip is to send.
class Coproc : public testing::Test {
  protected:
    void SetUp() override {
        // Added before the chip starts, so that its first request pulse is counted too.
        sim_gpio_add_listener(count_coproc_pulses, nullptr);
        // Without a boot time the chip gets to its sync request although the manual clock stands
        // still.
        coproc_sim_set_boot_time(0);
        char error[128];
        ASSERT_TRUE(coproc_sim_start(error, sizeof(error))) << error;
        ruvo_hal_serial_init(&port, 11250000);
        ruvo_hal_serial_set_hw_flow_control(&port, RuvoHalSerialHwFlowControlRtsCts);
        ruvo_hal_gpio_init(&gpio_917_irq, GpioModeInput, GpioPullNo, GpioSpeedLow);
        ASSERT_TRUE(coproc_sim_wait_state(CoprocSimLinkSyncing, 2000));
    }

    void TearDown() override {
        // The chip stops first, so that it is no longer at work on the port and the line while
        // these are taken down.
        coproc_sim_stop();
        ruvo_hal_serial_deinit(&port);
        sim_gpio_remove_listener(count_coproc_pulses, nullptr);
    }

    // Returns once the last byte has left the transmitter, not merely once it is queued. A failed
    // assertion ends only this helper, and the test goes on.
    void send(const std::vector<uint8_t>& bytes) {
        ASSERT_EQ(ruvo_hal_serial_tx(&port, bytes.data(), bytes.size(), 2000), bytes.size());
        ASSERT_TRUE(ruvo_hal_serial_tx_wait_complete(&port, 2000));
    }

    /* What comes back within `max_real_ms`, up to `want` bytes. */
    std::vector<uint8_t> receive(size_t want, uint32_t max_real_ms = 50) {
        // The limit is real time, not the manual clock. Bytes beyond `want` stay in the port for
        // the next call, and `receive(1).empty()` is how the tests check that the chip keeps
        // quiet.
        std::vector<uint8_t> got;
        wait_real(
            [&] {
                while (got.size() < want && ruvo_hal_serial_rx_available(&port))
                    got.push_back(ruvo_hal_serial_rx(&port));
                return got.size() >= want;
            },
            max_real_ms
        );
        return got;
    }

    // The chip must be in its syncing state. Each byte is sent only after the previous echo, and
    // the final wait is needed because the last echo can be seen before the state has changed.
    void handshake() {
        send({0x55});
        ASSERT_EQ(receive(1, 2000), std::vector<uint8_t>{0x55});
        send({0xAA});
        ASSERT_EQ(receive(1, 2000), std::vector<uint8_t>{0xAA});
        ASSERT_TRUE(coproc_sim_wait_state(CoprocSimLinkFrames, 2000));
    }

    RuvoHalSerialHandle port{RuvoHalSerialIdUsart1, true};
};

TEST_F(Coproc, EchoesSyncBytesAndSendsFramesOnlyAfterItsQuietTime) {
    /* After its start the chip asked for a sync on the request line. */
    EXPECT_TRUE(wait_real([] { return coproc_pulses.load() == 1; }));
    EXPECT_EQ(coproc_sim_status().sync_requests, 1u);
    // The 0x33 is no sync byte and gets no echo, so four bytes bring back three.
    send({0x55, 0x55, 0x33, 0x55});
    EXPECT_EQ(receive(3, 2000), (std::vector<uint8_t>{0x55, 0x55, 0x55}));
    EXPECT_TRUE(receive(1).empty());
    EXPECT_EQ(coproc_sim_status().state, CoprocSimLinkSyncing);
    send({0xAA});
    EXPECT_EQ(receive(1, 2000), std::vector<uint8_t>{0xAA});
    ASSERT_TRUE(coproc_sim_wait_state(CoprocSimLinkFrames, 2000));
    EXPECT_EQ(coproc_sim_status().syncs, 1u);

    /* Synchronised: sync bytes are frame bytes now and are not echoed. */
    const std::vector<uint8_t> payload = {'a', 'b', 'c'};
    // Accepted during the quiet time but held back: nothing comes at 149, and one more step to 150
    // lets it go.
    ASSERT_TRUE(coproc_sim_channel_send(5, payload.data(), payload.size()));
    advance(149);
    EXPECT_TRUE(receive(1).empty());
    advance(1);
    const std::vector<uint8_t> frame = receive(1024, 2000);
    ASSERT_EQ(frame.size(), 1024u);
    EXPECT_EQ(frame[0], 5);
    // The length is sent low byte first: 3, 0 is 3.
    EXPECT_EQ(frame[1], 3);
    EXPECT_EQ(frame[2], 0);
    EXPECT_EQ(std::vector<uint8_t>(frame.begin() + 3, frame.begin() + 6), payload);
    EXPECT_TRUE(intercom_frame_is_valid((const IntercomFrame*)frame.data()));
    EXPECT_EQ(coproc_sim_status().frames_sent, 1u);
}

TEST_F(Coproc, WithoutQuietTimeAWaitingFrameFollowsTheEchoWhole) {
    // The quiet time is removed and the frame queued before the handshake, so the frame is ready
    // to go the moment the link is up.
    coproc_sim_set_post_sync_quiet(0);
    const std::vector<uint8_t> payload = {0x42};
    ASSERT_TRUE(coproc_sim_channel_send(1, payload.data(), payload.size()));
    send({0x55});
    ASSERT_EQ(receive(1, 2000), std::vector<uint8_t>{0x55});
    send({0xAA});
    // One echo byte and a frame of 1024. A frame that overtook the echo or lost its first byte
    // would fail the checks below.
    const std::vector<uint8_t> got = receive(1025, 2000);
    ASSERT_EQ(got.size(), 1025u);
    EXPECT_EQ(got[0], 0xAA);
    EXPECT_TRUE(intercom_frame_is_valid((const IntercomFrame*)(got.data() + 1)));
    // Index 4 is the first payload byte: one echo byte and three header bytes come before it.
    EXPECT_EQ(got[4], 0x42);
}

TEST_F(Coproc, LongPayloadsLeaveAsFullFramesAndTheLastOne) {
    handshake();
    advance(150);
    std::vector<uint8_t> payload(2500);
    // The pattern makes frames in the wrong order show: the three parts begin with 0, 241 and 226.
    for (size_t i = 0; i < payload.size(); i++)
        payload[i] = (uint8_t)(i * 3);
    ASSERT_TRUE(coproc_sim_channel_send(2, payload.data(), payload.size()));
    std::vector<uint8_t> joined;
    // 2500 bytes are two full frames of 1019 and a last one of 462. The last still takes 1024
    // bytes on the wire.
    for (uint16_t size : {1019, 1019, 462}) {
        const std::vector<uint8_t> frame = receive(1024, 2000);
        ASSERT_EQ(frame.size(), 1024u);
        const IntercomFrame* f = (const IntercomFrame*)frame.data();
        EXPECT_EQ(f->channel, 2);
        EXPECT_EQ(f->data_size, size);
        EXPECT_TRUE(intercom_frame_is_valid(f));
        joined.insert(joined.end(), frame.begin() + 3, frame.begin() + 3 + size);
    }
    EXPECT_EQ(joined, payload);
    /* Refused: no channel 16, nothing to send. */
    EXPECT_FALSE(coproc_sim_channel_send(16, payload.data(), 1));
    EXPECT_FALSE(coproc_sim_channel_send(1, payload.data(), 0));
}

TEST_F(Coproc, FramesFromTheDeviceAreReassembledWhateverTheirChunks) {
    handshake();
    Frames frames;
    coproc_sim_set_channel_handler(6, record_frame, &frames);
    const std::vector<uint8_t> first = {1, 2, 3, 4}, second(1019, 0x42), third = {};
    const std::vector<uint8_t> a = frame_bytes(6, first);
    // One frame in pieces of 1, 500 and 523 bytes. The first cut falls inside the header, between
    // the channel and the length.
    send({a.begin(), a.begin() + 1});
    send({a.begin() + 1, a.begin() + 501});
    // 501 bytes are not yet a frame, so the handler must not have been called.
    EXPECT_FALSE(wait_real([&] { return frames.count() > 0; }, 20));
    send({a.begin() + 501, a.end()});
    // A full frame and an empty one go out in a single send of 2048 bytes, so the end of one and
    // the start of the next arrive in the same run. The empty payload must reach the handler as
    // well.
    std::vector<uint8_t> both = frame_bytes(6, second);
    const std::vector<uint8_t> c = frame_bytes(6, third);
    both.insert(both.end(), c.begin(), c.end());
    send(both);
    ASSERT_TRUE(wait_real([&] { return frames.count() == 3; }));
    std::lock_guard<std::mutex> guard(frames.mutex);
    EXPECT_EQ(frames.got[0], first);
    EXPECT_EQ(frames.got[1], second);
    EXPECT_EQ(frames.got[2], third);
    EXPECT_EQ(coproc_sim_status().frames_received, 3u);
}

TEST_F(Coproc, BadFramesAreCountedAndNotRouted) {
    handshake();
    Frames frames;
    coproc_sim_set_channel_handler(1, record_frame, &frames);
    // The length 0x03FC is 1020, one more than the data field holds. With the 3 header bytes that
    // makes 1023, which would reach into the first check byte at 1022.
    std::vector<uint8_t> too_long = frame_bytes(1, std::vector<uint8_t>(1019, 7));
    too_long[1] = 0xFC; /* 1020, with the check over 1023 bytes */
    too_long[2] = 0x03;
    const uint16_t over_all = intercom_frame_get_checksum(too_long.data(), 1023);
    too_long[1022] = (uint8_t)over_all;
    too_long[1023] = (uint8_t)(over_all >> 8);
    std::vector<uint8_t> bad_check = frame_bytes(1, {9, 9});
    bad_check[1023] ^= 0x01;
    std::vector<uint8_t> tail_changed = frame_bytes(1, {8});
    tail_changed[900] ^= 0xFF; /* outside the payload: still good */
    for (const auto& f : {too_long, bad_check, tail_changed})
        send(f);
    // The good frame is sent last, so its arrival means the two bad ones have been dealt with and
    // the counters can be read at once.
    ASSERT_TRUE(wait_real([&] { return frames.count() == 1; }));
    EXPECT_EQ(frames.got[0], std::vector<uint8_t>{8});
    const CoprocSimStatus s = coproc_sim_status();
    EXPECT_EQ(s.frames_corrupted, 2u);
    EXPECT_EQ(s.frames_received, 1u);
    /* No handler: dropped and counted. */
    send(frame_bytes(12, {1}));
    EXPECT_TRUE(wait_real([] { return coproc_sim_status().frames_dropped == 1; }));
}

TEST_F(Coproc, ADevicePulseRestartsTheHandshakeAndQueuedFramesWait) {
    handshake();
    const std::vector<uint8_t> payload = {0x10, 0x20};
    // The manual clock has not moved since the handshake, so the quiet time still holds this frame
    // when the device's pulse comes.
    ASSERT_TRUE(coproc_sim_channel_send(7, payload.data(), payload.size()));
    intercom_sync_request(&gpio_917_irq);
    ASSERT_TRUE(coproc_sim_wait_state(CoprocSimLinkSyncing, 2000));
    // 200 is longer than the quiet time of 150, so the silence shows that the frame waits for a
    // handshake and not just for time to pass.
    advance(200);
    EXPECT_TRUE(receive(1).empty());
    handshake();
    EXPECT_EQ(coproc_sim_status().syncs, 2u);
    advance(150);
    const std::vector<uint8_t> frame = receive(1024, 2000);
    ASSERT_EQ(frame.size(), 1024u);
    EXPECT_EQ(frame[0], 7);
    EXPECT_TRUE(intercom_frame_is_valid((const IntercomFrame*)frame.data()));
}

TEST_F(Coproc, ItsOwnRequestPullsTheLineAndWaitsForTheHandshake) {
    handshake();
    // The chip already pulsed once after its start, so the test looks for one more than before.
    const int before = coproc_pulses.load();
    coproc_sim_request_sync();
    ASSERT_TRUE(coproc_sim_wait_state(CoprocSimLinkSyncing, 2000));
    EXPECT_TRUE(wait_real([&] { return coproc_pulses.load() == before + 1; }));
    // One request from the start and one from this call.
    EXPECT_EQ(coproc_sim_status().sync_requests, 2u);
    /* The line is back high: the board's pull-up. */
    EXPECT_TRUE(wait_real([] { return sim_gpio_line(0, 0) == SimLineHigh; }));
    handshake();
}

TEST_F(Coproc, HoldingCtsStopsTheDevicesTransmitter) {
    handshake();
    coproc_sim_hold_cts(true);
    EXPECT_FALSE(sim_usart_cts_asserted(SimUsart1));
    EXPECT_TRUE(coproc_sim_status().cts_held);
    // A whole frame is far more than the transmit FIFO takes, so the send has to come up short
    // while CTS is held.
    const std::vector<uint8_t> frame = frame_bytes(3, {0, 1, 2, 3});
    /* Only what the transmit FIFO holds is taken. */
    EXPECT_LT(ruvo_hal_serial_tx(&port, frame.data(), frame.size(), 20), frame.size());
    EXPECT_FALSE(ruvo_hal_serial_tx_wait_complete(&port, 20));
    EXPECT_EQ(coproc_sim_status().frames_received, 0u);
    coproc_sim_hold_cts(false);
    EXPECT_TRUE(sim_usart_cts_asserted(SimUsart1));
    // With CTS back, the bytes left in the FIFO go out, and the same wait that timed out above
    // succeeds.
    EXPECT_TRUE(ruvo_hal_serial_tx_wait_complete(&port, 2000));
}

TEST_F(Coproc, ASilentChipAnswersNothingUntilItTalksAgain) {
    coproc_sim_set_silent(true);
    send({0x55});
    EXPECT_TRUE(receive(1).empty());
    coproc_sim_set_silent(false);
    // This also shows that the byte sent during the silence is not echoed late: an extra 0x55
    // would be read in place of the 0xAA.
    handshake();
}

// One reset and what must follow it. `entered` is the running total of bootloader entries, not the
// number for this reset.
struct ResetCase {
    bool to_dfu;
    CoprocSimLinkState after;
    int entered;
};

// At file scope because the persona's handlers capture nothing and need somewhere to count.
std::atomic<int> entered{0}, left{0};

TEST_F(Coproc, TheResetLineRestartsTheChipAsBootSelectSays) {
    const CoprocSimBootloader persona = {[](void*) { entered++; }, [](void*) { left++; }, nullptr};
    coproc_sim_set_bootloader(&persona);
    // Set after the fixture has started the chip with no boot time, so it counts for the resets
    // below.
    coproc_sim_set_boot_time(50);
    handshake();
    // The order matters: the second reset enters the bootloader and the third has to leave it,
    // which gives the single `left` at the end.
    const ResetCase cases[] = {
        {false, CoprocSimLinkBooting, 0},
        {true, CoprocSimLinkBootloader, 1},
        {false, CoprocSimLinkBooting, 1},
    };
    uint32_t resets = 0;
    for (const ResetCase& c : cases) {
        SCOPED_TRACE(c.to_dfu);
        // Taken before the reset, so that a request sent too early, while the chip still boots, is
        // noticed.
        const int pulses = coproc_pulses.load();
        run_in_thread([&] { ruvo_hal_power_reset_917(c.to_dfu); });
        resets++;
        ASSERT_TRUE(wait_real([&] { return coproc_sim_status().resets == resets; }));
        EXPECT_EQ(coproc_sim_status().state, c.after);
        EXPECT_EQ(entered.load(), c.entered);
        if (c.after == CoprocSimLinkBooting) {
            /* Asks for a sync once booted. */
            advance(40);
            EXPECT_EQ(coproc_sim_status().state, CoprocSimLinkBooting);
            EXPECT_EQ(coproc_pulses.load(), pulses);
            // 40 and 15 make 55, just past the boot time of 50, so the request is due now and not
            // before.
            advance(15);
            ASSERT_TRUE(coproc_sim_wait_state(CoprocSimLinkSyncing, 2000));
            EXPECT_TRUE(wait_real([&] { return coproc_pulses.load() == pulses + 1; }));
            handshake();
        } else {
            /* The bootloader leaves the link alone. */
            send({0x55});
            EXPECT_TRUE(receive(1).empty());
        }
    }
    EXPECT_EQ(left.load(), 1);
}

TEST_F(Coproc, StatusLightsAreRecordedAndShownByTheLightsCommand) {
    EXPECT_EQ(coproc_lights_control({}).text, "none");
    handshake();
    // The payload is preset, blue, green, red, so the 0xFF at the end is red.
    send(frame_bytes(IntercomChannelStatusLights, {0x02, 0x00, 0x00, 0xFF}));
    /* A handler on the channel watches it too; the recording goes on. */
    Frames watched;
    ASSERT_TRUE(wait_real([] { return coproc_sim_lights_count() == 1; }));
    coproc_sim_set_channel_handler(IntercomChannelStatusLights, record_frame, &watched);
    send(frame_bytes(IntercomChannelStatusLights, {0x01, 0x10, 0x20, 0x30}));
    ASSERT_TRUE(wait_real([] { return coproc_sim_lights_count() == 2; }));
    /* The handler runs after the recording: wait for it too. */
    ASSERT_TRUE(wait_real([&watched] { return watched.count() == 1u; }));
    CoprocSimLightsCommand history[4];
    // There is room for four, but only the two commands recorded so far are returned, the older
    // one first.
    ASSERT_EQ(coproc_sim_lights_history(history, 4), 2u);
    EXPECT_EQ(history[0].preset, 2);
    EXPECT_EQ(history[0].r, 0xFF);
    EXPECT_EQ(history[0].b, 0x00);
    EXPECT_EQ(history[1].b, 0x10);
    EXPECT_EQ(history[1].g, 0x20);
    EXPECT_EQ(history[1].r, 0x30);
    const ControlReply reply = coproc_lights_control({});
    EXPECT_TRUE(reply.ok);
    // The reply shows the latest command in decimal, 0x30, 0x20 and 0x10 as 48, 32 and 16, and the
    // count of both.
    EXPECT_EQ(reply.text, "static_color r 48 g 32 b 16 count 2");
    EXPECT_EQ(watched.count(), 1u);
    // The first lights frame came before a handler was set, yet it does not count as dropped,
    // because the recorder took it.
    EXPECT_EQ(coproc_sim_status().frames_dropped, 0u);
    EXPECT_FALSE(coproc_lights_control({"x"}).ok);
    coproc_sim_lights_clear();
    EXPECT_EQ(coproc_lights_control({}).text, "none");
}

TEST_F(Coproc, LightsHistoryListsTheLastCommandsWithTheirTicksOldestFirst) {
    coproc_sim_lights_clear();
    EXPECT_EQ(coproc_lights_control({"history"}).text, "none");
    handshake();
    const std::vector<std::vector<uint8_t>> sent = {
        {0x00, 0x00, 0x00, 0x00}, {0x01, 0x00, 0x00, 0x96}, {0x01, 0x05, 0x96, 0x0A}};
    for (size_t i = 0; i < sent.size(); i++) {
        send(frame_bytes(IntercomChannelStatusLights, sent[i]));
        // Waiting for each command before sending the next keeps the records in step with `sent`.
        ASSERT_TRUE(wait_real([&] { return coproc_sim_lights_count() == i + 1; }));
    }
    CoprocSimLightsCommand kept[3];
    ASSERT_EQ(coproc_sim_lights_history(kept, 3), 3u);
    // The ticks come from the record itself, so the expected text does not depend on when the
    // frames arrived.
    auto entry = [&](size_t i, const char* command) {
        return "tick " + std::to_string(kept[i].tick) + " " + command;
    };
    // In the third command 0x05, 0x96, 0x0A are blue 5, green 150, red 10, while the text names
    // red first.
    const std::string all = entry(0, "off r 0 g 0 b 0") + "; " +
                            entry(1, "static_color r 150 g 0 b 0") + "; " +
                            entry(2, "static_color r 10 g 150 b 5");
    EXPECT_EQ(coproc_lights_control({"history"}).text, all);
    EXPECT_EQ(coproc_lights_control({"history", "3"}).text, all);
    EXPECT_EQ(
        coproc_lights_control({"history", "2"}).text,
        entry(1, "static_color r 150 g 0 b 0") + "; " + entry(2, "static_color r 10 g 150 b 5")
    );
    // Zero, a sign, a letter, a number above the limit and one too large for 64 bits are all
    // refused.
    for (const char* bad : {"0", "-1", "x", "257", "99999999999999999999"})
        EXPECT_FALSE(coproc_lights_control({"history", bad}).ok) << bad;
    EXPECT_FALSE(coproc_lights_control({"history", "1", "2"}).ok);
    EXPECT_FALSE(coproc_lights_control({"story"}).ok);
    coproc_sim_lights_clear();
}

// `effect` checks the chip's status after the command. It is null for refused commands, where only
// the reply is looked at.
struct LinkCommandCase {
    std::vector<std::string> args;
    bool ok;
    bool (*effect)(const CoprocSimStatus&);
};

TEST_F(Coproc, TheLinkCommandInjectsItsFaults) {
    handshake();
    // The rows run in order on one chip, and each fault is followed by the row that lifts it, so
    // the link works again for the steps below.
    const LinkCommandCase cases[] = {
        {{"cts", "hold"}, true, [](const CoprocSimStatus& s) { return s.cts_held; }},
        {{"cts", "release"}, true, [](const CoprocSimStatus& s) { return !s.cts_held; }},
        {{"silent"}, true, [](const CoprocSimStatus& s) { return s.silent; }},
        {{"silent", "off"}, true, [](const CoprocSimStatus& s) { return !s.silent; }},
        {{"cts"}, false, nullptr},
        {{"silent", "maybe"}, false, nullptr},
        {{"reboot"}, false, nullptr},
    };
    for (const LinkCommandCase& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "" : c.args[0]);
        const ControlReply reply = coproc_link_control(c.args);
        EXPECT_EQ(reply.ok, c.ok) << reply.text;
        if (!c.ok) {
            // rfind from position 0 finds a match only at the very start, so this tests the
            // beginning of the text.
            EXPECT_EQ(reply.text.rfind("usage: link", 0), 0u);
        }
        if (c.effect) {
            EXPECT_TRUE(c.effect(coproc_sim_status()));
        }
    }
    EXPECT_EQ(sim_usart_cts_asserted(SimUsart1), true);

    /* corrupt: the next frame to the device fails its check, the one after is good. */
    advance(150);
    ASSERT_TRUE(coproc_link_control({"corrupt"}).ok);
    const uint8_t byte = 1;
    coproc_sim_channel_send(4, &byte, 1);
    coproc_sim_channel_send(4, &byte, 1);
    const std::vector<uint8_t> two = receive(2048, 2000);
    ASSERT_EQ(two.size(), 2048u);
    EXPECT_FALSE(intercom_frame_is_valid((const IntercomFrame*)two.data()));
    EXPECT_TRUE(intercom_frame_is_valid((const IntercomFrame*)(two.data() + 1024)));

    /* sync: the chip asks for a new handshake. */
    ASSERT_TRUE(coproc_link_control({"sync"}).ok);
    ASSERT_TRUE(coproc_sim_wait_state(CoprocSimLinkSyncing, 2000));
    // The damaged frame counts as sent, hence "tx 2". "syncs" is still 1 because the new handshake
    // has been asked for but not done.
    EXPECT_EQ(
        coproc_link_control({}).text.rfind("syncing syncs 1 resets 0 rx 0 corrupted 0 tx 2", 0), 0u
    ) << coproc_link_control({}).text;
}

} // namespace

// A process for each test lets the counters at file scope and the simulator's state start afresh.
int main(int argc, char** argv) {
    return link_test::run_each_test_in_own_process(argc, argv);
}
