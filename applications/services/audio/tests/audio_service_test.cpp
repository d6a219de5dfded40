/* The audio service on its thread over the audio interface, the SAI1, GPDMA1 and interrupt models
 * and the amplifier model, with the storage service on a test medium. Manual kernel time; the
 * block plays only the frames the test steps, so every captured sample is known. */

#include <audio.h>

#include "kernel_test_log.h"
#include "storage_test_service.h"

#include <settings/json_config.h>

#include "core/log.h"
#include "core/pubsub.h"
#include "core/record.h"
#include "core/semaphore.h"

#include <ruvo_hal_bus.h>
#include <ruvo_hal_clock.h>
#include <ruvo_hal_cortex.h>
#include <ruvo_hal_dma.h>
#include <ruvo_hal_resources.h>
#include <ruvo_hal_sai.h>

#include <amplifier.h>
#include <sim_chip.h>
#include <sim_sai.h>
#include <stm32u5xx.h>

#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace storage_test;

namespace {

using kernel_test::log_count;

constexpr size_t kHalf = 2048;
constexpr size_t kBuffer = 2 * kHalf;
/* Words the DMA runs ahead of the block: a stop that follows the last half's DMA event may
 * leave that many of its samples unplayed. */
constexpr size_t kFifo = SAI_FIFO_DEPTH;

Audio* audio = nullptr;
std::atomic<int> volume_events{0};

/* Once per process: the storage service (with `stored` as the settings file's text, when
 * given), the board's audio interface, then the service as the service table starts it. */
void start_service(const char* stored = nullptr) {
    if (audio)
        return;
    kernel_test::keep_log();
    if (stored) {
        run_as("audio", [] {
            storage_simply_mkdir("/ext/apps_data");
            storage_simply_mkdir("/ext/apps_data/audio");
        });
        put("/ext/apps_data/audio/audio.json", stored);
    } else {
        service();
    }
    ruvo_hal_bus_init_early();
    ruvo_hal_cortex_init_early();
    ruvo_hal_clock_init_early();
    ruvo_hal_dma_init_early();
    ruvo_hal_resources_init_early();
    ruvo_hal_clock_init();
    sim_amplifier_start();
    sim_sai_set_pace(SimSaiPaceManual);
    ASSERT_TRUE(ruvo_hal_sai_init());

    RuvoThread* thread = ruvo_thread_alloc_service("AudioSrv", 2048, audio_srv, nullptr);
    ruvo_thread_set_appid(thread, "audio");
    ruvo_thread_start(thread);
    for (int i = 0; i < 2000 && !ruvo_record_exists(RECORD_AUDIO); i++)
        harness::advance(1);
    ASSERT_TRUE(ruvo_record_exists(RECORD_AUDIO));
    run([] {
        audio = (Audio*)ruvo_record_open(RECORD_AUDIO);
        ruvo_pubsub_subscribe(
            audio_get_pubsub(audio),
            [](const void* message, void*) {
                if (((const AudioEvent*)message)->type == AudioEventVolumeUpdate)
                    volume_events++;
            },
            nullptr
        );
    });
}

/* The DMA's events handled and the service's refills done. */
void settle_board() {
    EXPECT_TRUE(sim_gpdma_wait_idle(2000));
    EXPECT_TRUE(sim_nvic_wait_idle(2000));
    harness::settle();
}

/* Plays up to `frames` frames in small steps, letting the service refill between them; stops
 * early when the block is switched off. Answers the frames played. */
uint64_t play_frames(uint64_t frames, uint64_t step = 256) {
    uint64_t played = 0;
    while (played < frames && sim_sai_enabled()) {
        played += sim_sai_step(std::min(step, frames - played), 5000);
        settle_board();
    }
    return played;
}

/* Plays until the service switches the block off (bounded); answers the frames played. */
uint64_t play_until_stopped(uint64_t limit) {
    uint64_t played = play_frames(limit, 64);
    for (int i = 0; i < 200 && sim_sai_enabled(); i++)
        settle_board();
    return played;
}

std::vector<int16_t> captured_since(size_t from) {
    std::vector<int16_t> out(sim_sai_capture_count() - from);
    out.resize(sim_sai_capture(out.data(), from, out.size()));
    return out;
}

bool play(const char* path) {
    bool result = false;
    run([&] { result = audio_play_file(audio, path); });
    settle_board();
    return result;
}

void set_volume(float volume) {
    run([&] { audio_set_volume(audio, volume); });
    settle_board();
}

float get_volume() {
    float volume = -1;
    run([&] { volume = audio_get_volume(audio); });
    return volume;
}

/* A body on a RuvoThread of its own that the test does not wait for at once. */
class Async {
  public:
    explicit Async(std::function<void()> body) : body_(std::move(body)) {
        thread_ = ruvo_thread_alloc_ex("AudioTestAsync", 16384, trampoline, this);
        ruvo_thread_start(thread_);
        harness::settle();
    }
    ~Async() {
        join();
        ruvo_thread_free(thread_);
        harness::settle();
    }
    /* Moves the tick until `condition` holds (bounded). */
    void wait_until(const std::function<bool()>& condition) {
        for (int i = 0; i < 20000 && !condition(); i++)
            harness::advance(1);
        ASSERT_TRUE(condition()) << "the test body did not get there";
    }
    void join() {
        wait_until([this] { return ruvo_thread_get_state(thread_) == RuvoThreadStateStopped; });
    }

  private:
    static int32_t trampoline(void* context) {
        ((Async*)context)->body_();
        return 0;
    }
    std::function<void()> body_;
    RuvoThread* thread_ = nullptr;
};

std::string bytes_of(const std::vector<int16_t>& samples) {
    std::string out;
    for (int16_t s : samples) {
        out.push_back((char)(s & 0xFF));
        out.push_back((char)((uint16_t)s >> 8));
    }
    return out;
}

/* What a file's bytes become in the buffer: little-endian samples, an odd last byte as a low
 * byte over a zero high byte, each × volume rounded half away from zero (std::round) below 1. */
std::vector<int16_t> expected_samples(const std::string& bytes, float volume) {
    std::vector<int16_t> out;
    for (size_t i = 0; i < bytes.size(); i += 2) {
        const uint8_t lo = (uint8_t)bytes[i];
        const uint8_t hi = i + 1 < bytes.size() ? (uint8_t)bytes[i + 1] : 0;
        int16_t s = (int16_t)(uint16_t)(lo | (hi << 8));
        if (volume < 1.0f)
            s = (int16_t)std::round((double)s * (double)volume);
        out.push_back(s);
    }
    return out;
}

/* Samples that tell their place. */
std::vector<int16_t> ramp(size_t count, int seed) {
    std::vector<int16_t> out(count);
    for (size_t i = 0; i < count; i++)
        out[i] = (int16_t)((int)(i * 13) % 30000 - 15000 + seed);
    return out;
}

class AudioService : public testing::Test {
  protected:
    void SetUp() override {
        start_service();
        ASSERT_NE(audio, nullptr);
        /* Whatever a test left playing ends before the next starts. */
        if (sim_sai_enabled()) {
            run([] { audio_stop(audio); });
            play_until_stopped(3 * kBuffer);
        }
        set_volume(1.0f);
    }
};

TEST_F(AudioService, FilesPlayTheirSamplesThenSilenceToTheEndOfTheSecondHalfThenStop) {
    struct Case {
        const char* name;
        std::string bytes;
        float volume;
    };
    std::string odd = bytes_of(ramp(7, 3));
    odd.push_back((char)0x9C);
    const Case cases[] = {
        {"/ext/ten.snd", bytes_of({100, -200, 300, -32768, 32767}), 1.0f},
        {"/ext/full.snd", bytes_of(ramp(kBuffer, 0)), 1.0f},
        {"/ext/odd.snd", odd, 1.0f},
        {"/ext/odd_half.snd", odd, 0.5f},
        {"/ext/half.snd", bytes_of({3, -3, 1, 32767, -32768, 0, -1, 2}), 0.5f},
        {"/ext/quiet.snd", bytes_of(ramp(kHalf + 100, 7)), 0.3f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put(c.name, c.bytes);
        set_volume(c.volume);
        const size_t from = sim_sai_capture_count();
        ASSERT_TRUE(play(c.name));
        EXPECT_EQ(sim_amplifier_state(), SimAmplifierState::On);
        EXPECT_EQ(sim_amplifier_pulses(), 4u); /* 65 Hz */
        play_until_stopped(3 * kBuffer);
        EXPECT_FALSE(sim_sai_enabled());
        EXPECT_EQ(sim_amplifier_state(), SimAmplifierState::Off);
        const std::vector<int16_t> got = captured_since(from);
        /* The stop follows the DMA's end-of-buffer event, so the block is off within a FIFO of
         * the buffer's end and never plays into a third half. */
        ASSERT_GE(got.size(), kBuffer - kFifo);
        ASSERT_LE(got.size(), kBuffer + kFifo);
        std::vector<int16_t> want = expected_samples(c.bytes, c.volume);
        want.resize(got.size(), 0);
        if (c.bytes.size() > 2 * kBuffer)
            want = expected_samples(c.bytes.substr(0, 2 * got.size()), c.volume);
        EXPECT_EQ(got, want);
    }
}

TEST(AudioRounding, HalfVolumeRoundsHalvesAwayFromZero) {
    const std::pair<int16_t, int16_t> table[] = {
        {3, 2}, {-3, -2}, {1, 1}, {-1, -1}, {32767, 16384}, {-32768, -16384}, {2, 1}, {0, 0}};
    std::vector<int16_t> in;
    for (const auto& [from, to] : table)
        in.push_back(from);
    const std::vector<int16_t> out = expected_samples(bytes_of(in), 0.5f);
    for (size_t i = 0; i < out.size(); i++)
        EXPECT_EQ(out[i], table[i].second) << table[i].first;
}

TEST_F(AudioService, AFileLongerThanTheBufferIsRefilledHalfByHalf) {
    const std::vector<int16_t> samples = ramp(3 * kBuffer + 500, 11);
    put("/ext/long.snd", bytes_of(samples));
    set_volume(0.75f);
    const size_t from = sim_sai_capture_count();
    ASSERT_TRUE(play("/ext/long.snd"));
    play_until_stopped(6 * kBuffer);
    const std::vector<int16_t> got = captured_since(from);
    /* Data fills six halves and a seventh in part, padded with silence; the refill after the
     * sixth finds nothing, so the stop comes at the end of the seventh. */
    const size_t halves_with_data = (samples.size() + kHalf - 1) / kHalf;
    ASSERT_EQ(halves_with_data, 7u);
    ASSERT_GE(got.size(), halves_with_data * kHalf - kFifo);
    ASSERT_LE(got.size(), halves_with_data * kHalf + kFifo);
    std::vector<int16_t> want = expected_samples(bytes_of(samples), 0.75f);
    want.resize(got.size(), 0);
    EXPECT_EQ(got, want);
}

TEST_F(AudioService, AMissingOrEmptyFileAnswersFalseAndLogsItsError) {
    put("/ext/empty.snd", "");
    const size_t open_errors = log_count("Failed to open file: /ext/nothing.snd");
    const size_t load_errors = log_count("Failed to load file data: /ext/empty.snd");
    EXPECT_FALSE(play("/ext/nothing.snd"));
    EXPECT_FALSE(play("/ext/empty.snd"));
    EXPECT_EQ(log_count("Failed to open file: /ext/nothing.snd"), open_errors + 1);
    EXPECT_EQ(log_count("Failed to load file data: /ext/empty.snd"), load_errors + 1);
    EXPECT_FALSE(sim_sai_enabled());
    EXPECT_EQ(sim_amplifier_state(), SimAmplifierState::Off);
    /* Both handles were closed: the files can be opened again at once. */
    put("/ext/empty.snd", bytes_of({1, 2}));
    EXPECT_TRUE(play("/ext/empty.snd"));
    play_until_stopped(3 * kBuffer);
}

TEST_F(AudioService, StopWhileIdleOnlySetsTheFlagAndTheNextPlayPlays) {
    put("/ext/after_stop.snd", bytes_of(ramp(kHalf + 10, 5)));
    run([] { audio_stop(audio); });
    settle_board();
    const size_t from = sim_sai_capture_count();
    ASSERT_TRUE(play("/ext/after_stop.snd"));
    play_until_stopped(4 * kBuffer);
    const std::vector<int16_t> got = captured_since(from);
    /* Both halves play: a flag left from the stop would have ended it after the first. */
    ASSERT_GE(got.size(), kBuffer - kFifo);
    ASSERT_LE(got.size(), kBuffer + kFifo);
    std::vector<int16_t> want = ramp(kHalf + 10, 5);
    want.resize(got.size(), 0);
    EXPECT_EQ(got, want);
}

TEST_F(AudioService, StopDuringPlaybackEndsItWithinAHalf) {
    put("/ext/long_stop.snd", bytes_of(ramp(4 * kBuffer, 9)));
    const size_t from = sim_sai_capture_count();
    ASSERT_TRUE(play("/ext/long_stop.snd"));
    play_frames(kHalf + 512);
    run([] { audio_stop(audio); });
    play_until_stopped(3 * kBuffer);
    const std::vector<int16_t> got = captured_since(from);
    /* Stopped at the end of the second half: the next event after the request. */
    ASSERT_GE(got.size(), kBuffer - kFifo);
    ASSERT_LE(got.size(), kBuffer + kFifo);
    const std::vector<int16_t> samples = ramp(4 * kBuffer, 9);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), samples.begin()));
}

TEST_F(AudioService, PlayDuringPlaybackStartsTheNewSoundAtItsFirstSample) {
    const std::vector<int16_t> first = ramp(4 * kBuffer, 1);
    const std::vector<int16_t> second = ramp(3 * kBuffer, 2000);
    put("/ext/first.snd", bytes_of(first));
    put("/ext/second.snd", bytes_of(second));
    ASSERT_TRUE(play("/ext/first.snd"));
    play_frames(kHalf - 300);

    /* The service is kept busy with a volume request whose settings file the test holds open,
     * while the block passes the end of the first half: that half's event is still pending when
     * the service takes the play request queued behind it, in the same pass of its loop. */
    RuvoSemaphore* release = nullptr;
    std::atomic<bool> holding{false};
    run([&] { release = ruvo_semaphore_alloc(1, 0); });
    Async holder([&] {
        File* f = storage_file_alloc(service());
        EXPECT_TRUE(storage_file_open(
            f, "/ext/apps_data/audio/audio.json", FSAM_READ, FSOM_OPEN_EXISTING
        ));
        holding = true;
        ruvo_semaphore_acquire(release, RuvoWaitForever);
        storage_file_free(f);
    });
    holder.wait_until([&] { return holding.load(); });
    run([] { audio_set_volume(audio, 1.0f); });
    harness::settle();
    ASSERT_EQ(sim_sai_step(600, 5000), 600u);
    settle_board();
    const size_t from = sim_sai_capture_count();
    bool result = false;
    Async player([&] { result = audio_play_file(audio, "/ext/second.snd"); });
    run([&] { ruvo_semaphore_release(release); });
    holder.join();
    player.join();
    settle_board();
    ASSERT_TRUE(result);

    /* Four halves of the new sound, whole and in order, from its first sample. */
    play_frames(2 * kBuffer);
    const std::vector<int16_t> got = captured_since(from);
    ASSERT_EQ(got.size(), 2 * kBuffer);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), second.begin()));
    run([] { audio_stop(audio); });
    play_until_stopped(3 * kBuffer);
}

TEST_F(AudioService, SetVolumePublishesOnceAndRewritesTheSettingsFile) {
    const struct {
        float volume;
        double stored;
    } cases[] = {{0.25f, 0.25}, {0.0f, 0.0}, {1.0f, 1.0}, {0.5f, 0.5}};
    for (const auto& c : cases) {
        const int before = volume_events.load();
        set_volume(c.volume);
        EXPECT_EQ(volume_events.load(), before + 1) << c.volume;
        EXPECT_EQ(get_volume(), c.volume);
        /* Read back by an independent JSON reader. */
        const std::string command =
            "/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[\"volume\"])' " +
            host_path("/ext/apps_data/audio/audio.json");
        FILE* p = popen(command.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char line[64] = "";
        ASSERT_NE(fgets(line, sizeof(line), p), nullptr);
        pclose(p);
        EXPECT_DOUBLE_EQ(strtod(line, nullptr), c.stored) << line;
    }
    EXPECT_EQ(get_volume(), 0.5f);
}

TEST_F(AudioService, AnUnderrunEndsThePlaybackWithAnErrorAndTheNextPlayPlays) {
    put("/ext/under.snd", bytes_of(ramp(4 * kBuffer, 4)));
    const size_t errors = log_count("Possible SAI underrun");
    ASSERT_TRUE(play("/ext/under.snd"));
    play_frames(500);
    /* Both the half and the complete flag arrive in one run of the DMA's handler. */
    const int32_t irqn = ruvo_hal_sai.dma_channel < 8
                             ? GPDMA1_Channel0_IRQn + (int32_t)ruvo_hal_sai.dma_channel
                             : GPDMA1_Channel8_IRQn + (int32_t)ruvo_hal_sai.dma_channel - 8;
    sim_nvic_hold(irqn, true);
    ASSERT_EQ(sim_sai_step(kBuffer, 5000), kBuffer);
    sim_nvic_hold(irqn, false);
    settle_board();
    for (int i = 0; i < 200 && sim_sai_enabled(); i++)
        settle_board();
    EXPECT_EQ(log_count("Possible SAI underrun"), errors + 1);
    EXPECT_FALSE(sim_sai_enabled());
    EXPECT_EQ(sim_amplifier_state(), SimAmplifierState::Off);

    const std::vector<int16_t> next = ramp(300, 77);
    put("/ext/under.snd", bytes_of(next)); /* the handle was closed: the path is free */
    const size_t from = sim_sai_capture_count();
    ASSERT_TRUE(play("/ext/under.snd"));
    play_until_stopped(3 * kBuffer);
    const std::vector<int16_t> got = captured_since(from);
    ASSERT_GE(got.size(), kBuffer - kFifo);
    std::vector<int16_t> want = next;
    want.resize(got.size(), 0);
    EXPECT_EQ(got, want);
}

TEST(AudioServiceMisuse, OutOfRangeVolumesAndNullNamesStopTheSystem) {
    EXPECT_EXIT(
        {
            start_service();
            run([] { audio_set_volume(audio, 1.5f); });
        },
        testing::ExitedWithCode(70),
        "ruvo_check failed"
    );
    EXPECT_EXIT(
        {
            start_service();
            run([] { audio_set_volume(audio, -0.1f); });
        },
        testing::ExitedWithCode(70),
        "ruvo_check failed"
    );
    EXPECT_EXIT(
        {
            start_service();
            run([] { audio_play_file(audio, nullptr); });
        },
        testing::ExitedWithCode(70),
        "ruvo_check failed"
    );
}

/* Each in a process of its own: the service reads its setting once, at start. */
TEST(AudioServiceStart, StoredVolumesAreHeldToTheRange) {
    const struct {
        const char* text;
        float volume;
        const char* after;
    } cases[] = {
        {"{\"volume\": 1.7}", 1.0f, "1.7"},
        {"{\"volume\": -0.2}", 0.0f, "-0.2"},
        {"{\"volume\": \"x\"}", 1.0f, "1"},
        {"{\"volume\": 0.4}", 0.4f, "0.4"},
        {"{", 1.0f, "1"},
    };
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                start_service(c.text);
                const float volume = get_volume();
                /* The file keeps its value: only a set volume rewrites it. */
                const std::string text = host_read(host_path("/ext/apps_data/audio/audio.json"));
                const bool kept = text.find(c.after) != std::string::npos;
                fprintf(stderr, "volume %g file %s\n", (double)volume, text.c_str());
                exit(volume == c.volume && kept ? 0 : 1);
            },
            testing::ExitedWithCode(0),
            ""
        ) << c.text;
    }
}

} // namespace

ZOLT_TEST_MAIN()
