/* The audio interface over the SAI1 and GPDMA1 models with the amplifier model on its control
 * line: the divider table, the frames the block plays from the circular buffer with the half and
 * complete callbacks between them, the rate on the fine clock, and misuse. The kernel runs on
 * manual time; the block is paced by the test where the order of events matters. */

#include "board_test_start.h"
#include <gtest/gtest.h>

#include <log.h>
#include <kernel_test_log.h>
#include <ruvo.h>
#include <thread.h>

#include <ruvo_hal_bus.h>
#include <ruvo_hal_clock.h>
#include <ruvo_hal_cortex.h>
#include <ruvo_hal_dma.h>
#include <ruvo_hal_mpu.h>
#include <ruvo_hal_resources.h>
#include <ruvo_hal_sai.h>

#include <amplifier.h>
#include <sim_chip.h>
#include <sim_sai.h>
#include <stm32u5xx.h>

#include <freertos_host.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using kernel_test::log_text;

testing::ExitedWithCode crashes() {
    return testing::ExitedWithCode(70);
}

/* Manual time, the core runtime, the clocks at 160 MHz, buses, DMA and pins, the amplifier. */
void start_board() {
    static bool started = false;
    if (started)
        return;
    started = true;
    host_time_configure(HostTimeModeManual, 1);
    ruvo_init();
    kernel_test::keep_log();
    board_test_start_first_stage();
    sim_amplifier_start();
    sim_sai_set_pace(SimSaiPaceManual);
}

void start_audio() {
    start_board();
    static bool done = false;
    if (!done) {
        done = true;
        ASSERT_TRUE(ruvo_hal_sai_init());
    }
}

struct Event {
    RuvoHalSaiEvent event;
    uint64_t frames; /* frames played when the callback ran */
};

std::mutex& events_mutex = *new std::mutex;
std::vector<Event>& events = *new std::vector<Event>;

void record_event(RuvoHalSaiEvent event, void* context) {
    (void)context;
    std::lock_guard<std::mutex> guard(events_mutex);
    events.push_back({event, sim_sai_frames_played()});
}

std::vector<Event> take_events() {
    /* The DMA's last beat raises its flag after the word reached the FIFO. */
    EXPECT_TRUE(sim_gpdma_wait_idle(2000));
    EXPECT_TRUE(sim_nvic_wait_idle(2000));
    std::lock_guard<std::mutex> guard(events_mutex);
    std::vector<Event> out;
    out.swap(events);
    return out;
}

std::vector<int16_t> captured(size_t from, size_t count) {
    std::vector<int16_t> out(count);
    out.resize(sim_sai_capture(out.data(), from, count));
    return out;
}

/* A buffer whose samples tell their index (and the half they are in). */
int16_t* make_buffer(uint32_t depth) {
    int16_t* buffer = (int16_t*)malloc(depth * sizeof(int16_t));
    for (uint32_t i = 0; i < depth; i++)
        buffer[i] = (int16_t)(i * 7 - 12000);
    return buffer;
}

class Sai : public testing::Test {
  protected:
    void SetUp() override {
        start_audio();
        sim_sai_set_pace(SimSaiPaceManual);
        take_events();
    }
    void TearDown() override {
        /* A failed test leaves nothing running for the next one. */
        if (READ_BIT(GPDMA1_Channel(ruvo_hal_sai.dma_channel)->CCR, DMA_CCR_EN))
            ruvo_hal_sai_stop();
        sim_sai_set_pace(SimSaiPaceManual);
    }
};

TEST(SaiDivider, DividerAndRealRateFromTheKernelClock) {
    struct Case {
        uint32_t clock_hz;
        uint32_t mckdiv;
        uint32_t real_x10;
        double error_percent;
    };
    const Case cases[] = {
        {160000000, 14, 446428, 1.23}, /* the board: 141.7 tenths */
        {11289600, 1, 441000, 0.00},   /* exactly 256 x 44.1 kHz */
        {45158400, 4, 441000, 0.00},   /* four times that */
        {45000000, 4, 439453, -0.35},  /* 39.86 rounds up from .9 */
        {44000000, 3, 572916, 29.91},  /* 38.97 tenths: the .8 stays down */
        {48000000, 4, 468750, 6.29},   /* 42.5 tenths */
        {712000000, 63, 441468, 0.11}, /* the largest divider */
    };
    for (const Case& c : cases) {
        uint32_t real_x10 = 0;
        EXPECT_EQ(ruvo_hal_sai_mckdiv(c.clock_hz, &real_x10), c.mckdiv) << c.clock_hz;
        EXPECT_EQ(real_x10, c.real_x10) << c.clock_hz;
        const double error = (real_x10 / 10.0 - 44100.0) * 100.0 / 44100.0;
        EXPECT_NEAR(error, c.error_percent, 0.006) << c.clock_hz;
    }
    EXPECT_EQ(ruvo_hal_sai_mckdiv(740000000, nullptr), 65u);
}

TEST_F(Sai, InitLogsTheDividerAndLeavesTheAmplifierOff) {
    const std::string log = log_text();
    EXPECT_NE(log.find("mckdiv: 14, real_freq: 446428"), std::string::npos) << log;
    EXPECT_NE(log.find("error: 1.23%"), std::string::npos) << log;
    EXPECT_NE(log.find("ruvo_hal_sai_init done"), std::string::npos) << log;
    /* 160 MHz / (14 x 256): the rate the block plays at. */
    EXPECT_EQ(sim_sai_frame_rate_mhz(), 44642857u);
    EXPECT_EQ(sim_amplifier_state(), SimAmplifierState::Off);
    EXPECT_FALSE(sim_sai_enabled());
    EXPECT_STREQ(sim_gpio_mode_name(0, 8), "alternate");
    EXPECT_STREQ(sim_gpio_mode_name(0, 9), "alternate");
    EXPECT_STREQ(sim_gpio_mode_name(0, 10), "alternate");
}

TEST_F(Sai, BufferPlaysInACircleWithHalfAndCompleteEvery2048Samples) {
    const uint32_t depth = 4096;
    int16_t* buffer = make_buffer(depth);
    ruvo_hal_sai_set_buffer(buffer, depth);
    ruvo_hal_sai_set_callback(record_event, nullptr);
    const size_t capture_start = sim_sai_capture_count();
    const uint64_t frames_start = sim_sai_frames_played();
    ruvo_hal_sai_start();
    EXPECT_EQ(sim_amplifier_state(), SimAmplifierState::On);
    EXPECT_EQ(sim_amplifier_pulses(), 4u); /* 65 Hz */
    ASSERT_TRUE(sim_sai_enabled());

    /* Three rounds in steps of 512 frames: the DMA runs at most a FIFO ahead of the block. */
    const int cycles = 3;
    std::vector<Event> seen;
    for (uint32_t step = 0; step < cycles * depth / 512; step++) {
        ASSERT_EQ(sim_sai_step(512, 5000), 512u);
        for (const Event& e : take_events())
            seen.push_back(e);
    }
    ASSERT_EQ(seen.size(), 2u * cycles);
    for (size_t i = 0; i < seen.size(); i++) {
        EXPECT_EQ(
            seen[i].event,
            i % 2 == 0 ? RuvoHalSaiEventHalfTransfer : RuvoHalSaiEventTransferComplete
        ) << i;
        /* Half i ends after 2048 x (i + 1) samples moved; the block plays them a FIFO later. */
        const uint64_t moved = 2048u * (i + 1);
        const uint64_t played = seen[i].frames - frames_start;
        EXPECT_LE(played, moved) << i;
        EXPECT_GE(played + SAI_FIFO_DEPTH, moved) << i;
    }

    /* Every frame is the buffer's next sample, round after round. */
    const std::vector<int16_t> got = captured(capture_start, cycles * depth);
    ASSERT_EQ(got.size(), cycles * depth);
    for (size_t i = 0; i < got.size(); i++)
        ASSERT_EQ(got[i], buffer[i % depth]) << "sample " << i;
    EXPECT_EQ(sim_sai_underruns(), 0u);

    ruvo_hal_sai_stop();
    EXPECT_FALSE(sim_sai_enabled());
    EXPECT_EQ(sim_amplifier_state(), SimAmplifierState::Off);
    EXPECT_FALSE(READ_BIT(GPDMA1_Channel(ruvo_hal_sai.dma_channel)->CCR, DMA_CCR_EN));
    /* Stopped: no frames, no events. */
    EXPECT_EQ(sim_sai_step(100, 50), 0u);
    EXPECT_TRUE(take_events().empty());

    /* A second playback after the stop runs with its events again. */
    sim_sai_capture_clear();
    ruvo_hal_sai_start();
    /* The FIFO still holds the words the DMA moved before the stop. */
    const uint32_t stale = sim_sai_fifo_level();
    EXPECT_LE(stale, SAI_FIFO_DEPTH);
    /* In steps, so each interrupt runs before the next flag is due. */
    std::vector<Event> again;
    for (uint32_t played = 0; played < depth + 16; played += 16) {
        ASSERT_EQ(sim_sai_step(16, 5000), 16u);
        for (const Event& e : take_events())
            again.push_back(e);
    }
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].event, RuvoHalSaiEventHalfTransfer);
    EXPECT_EQ(again[1].event, RuvoHalSaiEventTransferComplete);
    ruvo_hal_sai_stop();
    free(buffer);
}

/* Waits until `done` holds or 30 s of real time have passed: a loaded machine only delays the
 * clocked pacer. */
void wait_real(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST_F(Sai, BlockPlaysAtItsRateOnTheFineClock) {
    const uint32_t depth = 1024;
    int16_t* buffer = make_buffer(depth);
    ruvo_hal_sai_set_buffer(buffer, depth);
    ruvo_hal_sai_set_callback(nullptr, nullptr);
    ruvo_hal_sai_start();
    /* Nothing plays on manual pacing: the clocked count starts from here. */
    const uint64_t frames0 = sim_sai_frames_played();
    const uint64_t t0 = host_time_fine_ns();
    sim_sai_set_pace(SimSaiPaceClock);
    while (host_time_fine_ns() - t0 < 300000000ull)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const uint64_t t1 = host_time_fine_ns();
    /* 44,642.857 frames a second. A loaded machine only delays the pacer, which then catches up
     * with the clock: wait for the frames due by t1, then check none ran ahead of the clock. */
    const double rate = 44642.857 / 1e9;
    const double due = (double)(t1 - t0) * rate * 0.99 - 2;
    wait_real([&] { return (double)(sim_sai_frames_played() - frames0) >= due; });
    const uint64_t frames = sim_sai_frames_played() - frames0;
    const uint64_t t2 = host_time_fine_ns();
    sim_sai_set_pace(SimSaiPaceManual);
    ruvo_hal_sai_stop();
    EXPECT_GE((double)frames, due);
    EXPECT_LE((double)frames, (double)(t2 - t0) * rate * 1.01 + 2);
    free(buffer);
}

/* The `count` frames played from `from` on, once they are there or the bound of wait_real
 * passed. */
std::vector<int16_t> wait_captured(size_t from, size_t count) {
    wait_real([&] { return sim_sai_capture_count() >= from + count; });
    return captured(from, count);
}

/* How many samples in `got` do not follow the one before in the circle of make_buffer(depth),
 * from the first sample on that is one of the buffer's (an underrun frame plays 0, which no
 * sample of the buffer is). */
size_t breaks_in_circle(const std::vector<int16_t>& got, uint32_t depth) {
    size_t breaks = 0;
    bool started = false;
    uint32_t next = 0;
    for (int16_t sample : got) {
        const int32_t index7 = (int32_t)sample + 12000;
        const bool ours = index7 >= 0 && index7 % 7 == 0 && (uint32_t)(index7 / 7) < depth;
        if (started && !(ours && (uint32_t)(index7 / 7) == next))
            breaks++;
        if (ours) {
            started = true;
            next = ((uint32_t)(index7 / 7) + 1) % depth;
        }
    }
    return breaks;
}

TEST_F(Sai, ALateDmaEngineDelaysTheFramesInsteadOfSilencingThem) {
    const uint32_t depth = 4096;
    int16_t* buffer = make_buffer(depth);
    ruvo_hal_sai_set_buffer(buffer, depth);
    ruvo_hal_sai_set_callback(nullptr, nullptr);
    ruvo_hal_sai_start();
    /* The FIFO may still hold words of a playback before. */
    const size_t from = sim_sai_capture_count() + SAI_FIFO_DEPTH;
    const uint64_t underruns = sim_sai_underruns();
    sim_sai_set_pace(SimSaiPaceClock);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    /* The engine's host thread misses 200 ms, ten times what a frame waits for its words
     * before it counts as an underrun: the chip's engine would have kept up. */
    sim_gpdma_hold(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    sim_gpdma_hold(false);
    const std::vector<int16_t> got = wait_captured(from, 3 * depth);
    ASSERT_EQ(got.size(), 3u * depth);
    EXPECT_EQ(sim_sai_underruns(), underruns);
    EXPECT_EQ(breaks_in_circle(got, depth), 0u);

    /* Without a channel to feed it the block underruns at its pace, as on the chip. */
    DMA_Channel_TypeDef* channel = GPDMA1_Channel(ruvo_hal_sai.dma_channel);
    CLEAR_BIT(channel->CCR, DMA_CCR_EN);
    const size_t unfed = sim_sai_capture_count();
    const std::vector<int16_t> silence = wait_captured(unfed + SAI_FIFO_DEPTH, 2000);
    ASSERT_EQ(silence.size(), 2000u);
    EXPECT_EQ(std::count(silence.begin(), silence.end(), 0), 2000);
    EXPECT_GE(sim_sai_underruns(), underruns + 2000);
    sim_sai_set_pace(SimSaiPaceManual);
    ruvo_hal_sai_stop();
    free(buffer);
}

TEST_F(Sai, MisuseStopsTheSystem) {
    EXPECT_EXIT(ruvo_hal_sai_set_buffer(nullptr, 16), crashes(), "ruvo_check failed");
    static int16_t samples[16];
    EXPECT_EXIT(ruvo_hal_sai_set_buffer(samples, 0), crashes(), "ruvo_check failed");
}

TEST_F(Sai, StartWithoutABufferStopsTheSystem) {
    EXPECT_EXIT(ruvo_hal_sai_start(), crashes(), "ruvo_check failed");
}

TEST_F(Sai, SecondStartWithoutStopStopsTheSystem) {
    static int16_t samples[256];
    EXPECT_EXIT(
        {
            ruvo_hal_sai_set_buffer(samples, 256);
            ruvo_hal_sai_start();
            ruvo_hal_sai_start();
        },
        crashes(),
        "ruvo_check failed"
    );
}

TEST(SaiInit, ABlockThatWillNotDisableFailsInit) {
    EXPECT_EXIT(
        {
            start_board();
            sim_sai_set_enable_stuck(1);
            const bool ok = ruvo_hal_sai_init();
            const bool logged = log_text().find("ruvo_hal_sai_disable failed") != std::string::npos;
            exit(!ok && logged ? 0 : 1);
        },
        testing::ExitedWithCode(0),
        ""
    );
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return RUN_ALL_TESTS();
}
