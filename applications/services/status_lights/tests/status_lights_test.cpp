/* The status lights service over the intercom service, the USART1 model and the co-processor
 * simulator, on manual time: the bytes that reach the co-processor, their order, and a link that
 * was given up. Each test runs in a process of its own (the services are never freed). */

#include "intercom_test_board.h"

#include <intercom.h>
#include <status_lights.h>

#include <coproc_sim.h>

#include <core/kernel.h>
#include <core/record.h>

using namespace link_test;

namespace {

std::mutex& raw_mutex = *new std::mutex;
std::vector<std::vector<uint8_t>>& raw = *new std::vector<std::vector<uint8_t>>;

void record_raw(void*, const uint8_t* data, size_t size) {
    std::lock_guard<std::mutex> guard(raw_mutex);
    raw.emplace_back(data, data + size);
}

size_t raw_count() {
    std::lock_guard<std::mutex> guard(raw_mutex);
    return raw.size();
}

class StatusLightsService : public testing::Test {
  protected:
    void SetUp() override {
        coproc_sim_set_boot_time(0);
        coproc_sim_set_channel_handler(IntercomChannelStatusLights, record_raw, nullptr);
        char error[128];
        ASSERT_TRUE(coproc_sim_start(error, sizeof(error))) << error;
        RuvoThread* link = ruvo_thread_alloc_service("IntercomSrv", 2048, intercom_srv, nullptr);
        ruvo_thread_set_appid(link, "intercom");
        ruvo_thread_start(link);
        RuvoThread* thread =
            ruvo_thread_alloc_service("StatusLightsSrv", 1024, status_lights_srv, nullptr);
        ruvo_thread_set_appid(thread, "status_lights");
        ruvo_thread_start(thread);
        ASSERT_TRUE(wait_real([] { return ruvo_record_exists(RECORD_STATUS_LIGHTS); }));
        lights = (StatusLights*)ruvo_record_open(RECORD_STATUS_LIGHTS);
        intercom = (Intercom*)ruvo_record_open("intercom");
        ASSERT_TRUE(advance_until([] { return coproc_sim_status().syncs >= 1; }, 5000));
        advance(200);
    }

    void send(const std::vector<StatusLightsCommand>& commands) {
        run_in_thread([&] {
            for (const StatusLightsCommand& c : commands)
                status_lights_send_command(lights, &c);
        });
    }

    StatusLights* lights = nullptr;
    Intercom* intercom = nullptr;
};

TEST_F(StatusLightsService, ACommandReachesTheCoprocessorByteForByte) {
    const struct {
        StatusLightsCommand command;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {{StatusLightsPresetFade, {0, 0, 255}}, {0x02, 0x00, 0x00, 0xFF}},
        {{StatusLightsPresetStaticColor, {0x12, 0x34, 0x56}}, {0x01, 0x12, 0x34, 0x56}},
        {{StatusLightsPresetOff, {0, 0, 0}}, {0x00, 0x00, 0x00, 0x00}},
        {{StatusLightsPresetRainbowGradient, {255, 128, 1}}, {0x03, 0xFF, 0x80, 0x01}},
    };
    for (const auto& c : cases) {
        const size_t before = raw_count();
        send({c.command});
        ASSERT_TRUE(advance_until([&] { return raw_count() == before + 1; }, 2000));
        std::lock_guard<std::mutex> guard(raw_mutex);
        EXPECT_EQ(raw.back(), c.bytes);
        CoprocSimLightsCommand last;
        ASSERT_TRUE(coproc_sim_lights_last(&last));
        EXPECT_EQ(last.preset, c.bytes[0]);
        EXPECT_EQ(last.b, c.bytes[1]);
        EXPECT_EQ(last.g, c.bytes[2]);
        EXPECT_EQ(last.r, c.bytes[3]);
    }
    EXPECT_EQ(coproc_sim_lights_count(), 4u);
}

TEST_F(StatusLightsService, EightQueuedCommandsArriveInOrder) {
    std::vector<StatusLightsCommand> commands;
    for (uint8_t i = 0; i < 8; i++)
        commands.push_back(
            {(StatusLightsPreset)(i % 4), {(uint8_t)(i * 30), (uint8_t)(255 - i), (uint8_t)(i + 1)}}
        );
    /* All eight are queued before the service takes the first: the caller does not wait. */
    send(commands);
    ASSERT_TRUE(advance_until([] { return coproc_sim_lights_count() == 8; }, 5000));
    CoprocSimLightsCommand got[8];
    ASSERT_EQ(coproc_sim_lights_history(got, 8), 8u);
    for (size_t i = 0; i < 8; i++) {
        EXPECT_EQ(got[i].preset, commands[i].preset) << i;
        EXPECT_EQ(got[i].b, commands[i].color.b) << i;
        EXPECT_EQ(got[i].g, commands[i].color.g) << i;
        EXPECT_EQ(got[i].r, commands[i].color.r) << i;
    }
    EXPECT_EQ(log_count("[E]"), 0u) << log_text();
}

TEST_F(StatusLightsService, OnALinkGivenUpCommandsAreDroppedAfterTheBoundAndCallersGoOn) {
    /* The co-processor stops answering and asks for a sync, which fails: the link is given up
     * and the transmit token never comes back. */
    coproc_sim_set_silent(true);
    coproc_sim_request_sync();
    ASSERT_TRUE(advance_until([] { return log_count("Externally requested sync failed") >= 1; }, 2000));

    /* One command: dropped with the error line once the 1000 ms bound has passed. */
    const uint32_t start = ruvo_get_tick();
    send({{StatusLightsPresetFade, {1, 2, 3}}});
    ASSERT_TRUE(advance_until([] { return log_count("Failed to send data") == 1; }, 1100));
    const std::vector<uint32_t> ticks = log_ticks("Failed to send data");
    ASSERT_EQ(ticks.size(), 1u);
    EXPECT_GE(ticks[0] - start, 1000u);
    EXPECT_LE(ticks[0] - start, 1010u);

    /* Nine more from one caller: eight fill the queue behind the one being dropped, so the last
     * call returns once a slot frees, within nine bounds; nothing ever reached the other side. */
    struct Body {
        std::atomic<bool> done{false};
        StatusLights* lights;
    } body;
    body.lights = lights;
    RuvoThread* caller = ruvo_thread_alloc_ex(
        "LightsCaller",
        4096,
        [](void* context) -> int32_t {
            Body* b = (Body*)context;
            for (uint8_t i = 0; i < 10; i++) {
                const StatusLightsCommand c = {StatusLightsPresetStaticColor, {i, i, i}};
                status_lights_send_command(b->lights, &c);
            }
            b->done = true;
            return 0;
        },
        &body
    );
    const uint32_t calls = ruvo_get_tick();
    ruvo_thread_start(caller);
    ASSERT_TRUE(advance_until([&] { return body.done.load(); }, 9 * 1000 + 100));
    EXPECT_LE(ruvo_get_tick() - calls, 9u * 1000u + 100u);
    ASSERT_TRUE(advance_until([] { return log_count("Failed to send data") == 11; }, 11 * 1000 + 100));
    EXPECT_EQ(coproc_sim_lights_count(), 0u);
    ASSERT_TRUE(wait_real([&] { return ruvo_thread_get_state(caller) == RuvoThreadStateStopped; }));
    ruvo_thread_free(caller);
}

} // namespace

int main(int argc, char** argv) {
    return run_each_test_in_own_process(argc, argv);
}
