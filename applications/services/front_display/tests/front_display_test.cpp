/* The front display service on its thread over the real LED-matrix driver, the chip models and
 * the board's LED matrix model, with the storage service for its settings file and stand-ins
 * for the power record and the light-level hub. Manual kernel time; the scan timer is stepped
 * along with the tick (56 scan lines a millisecond), frame transfers run on the fine clock. */

#include "front_display_i.h"

#include "storage_test_service.h"

#include <front_display_driver_i.h>
#include <light_sensor.h>
#include <power.h>
#include <settings/json_config.h>
#include <sim_led_matrix.h>

#include "core/log.h"
#include "core/pubsub.h"
#include "core/record.h"

#include <ruvo_hal_bus.h>
#include <ruvo_hal_clock.h>
#include <ruvo_hal_cortex.h>
#include <ruvo_hal_dma.h>
#include <ruvo_hal_resources.h>

#include <sim_chip.h>
#include <sim_octospi.h>
#include <sim_tim.h>

#include <gtest/gtest.h>

#include <stdio.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace storage_test;

namespace {

std::atomic<bool> battery_ready{false};

} // namespace

/* Stand-in for the power service's answer. */
extern "C" bool power_is_battery_ready(Power* power) {
    (void)power;
    return battery_ready.load();
}

namespace {

using Bytes = std::vector<uint8_t>;

TEST(FrontDisplayBrightness, LevelAndOverrideToPercent) {
    const uint8_t by_level[11] = {25, 25, 28, 31, 37, 43, 52, 61, 73, 85, 100};
    for (uint32_t level = 0; level <= 10; level++)
        EXPECT_EQ(front_display_brightness_percent(255, level), by_level[level]) << level;
    EXPECT_EQ(front_display_brightness_percent(255, 11), 100);
    EXPECT_EQ(front_display_brightness_percent(255, 1000), 100);
    const std::pair<uint8_t, uint8_t> overrides[] = {
        {0, 0}, {1, 1}, {40, 40}, {100, 100}, {101, 100}, {254, 100}};
    for (const auto& [value, percent] : overrides) {
        EXPECT_EQ(front_display_brightness_percent(value, 0), percent) << (int)value;
        EXPECT_EQ(front_display_brightness_percent(value, 9), percent) << (int)value;
    }
}

/* ---- the service ---- */

RuvoPubSub* light_hub = nullptr;
FrontDisplaySrv* srv = nullptr;
int power_stand_in = 0;

SimLedMatrixState matrix() {
    SimLedMatrixState s;
    sim_led_matrix_state(&s);
    return s;
}

/* One millisecond of the board: 56 scan lines, the frame transfer in flight finished, a tick. */
void run_ms(uint32_t ms) {
    for (uint32_t i = 0; i < ms; i++) {
        sim_tim_step(56);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!sim_octospi_idle() && std::chrono::steady_clock::now() < until)
            sim_gpdma_wait_idle(5);
        sim_nvic_wait_idle(1000);
        harness::advance(1);
    }
    harness::settle();
}

/* Runs `fn` on a RuvoThread without moving the tick (calls that need no time). */
void run_now(std::function<void()> fn) {
    struct Ctx {
        std::function<void()> fn;
        std::atomic<bool> done{false};
    } ctx;
    ctx.fn = std::move(fn);
    RuvoThread* thread = ruvo_thread_alloc_ex(
        "FrontTest",
        8192,
        [](void* c) -> int32_t {
            ((Ctx*)c)->fn();
            ((Ctx*)c)->done = true;
            return 0;
        },
        &ctx
    );
    ruvo_thread_start(thread);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ctx.done && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    ASSERT_TRUE(ctx.done);
    while (ruvo_thread_get_state(thread) != RuvoThreadStateStopped)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    ruvo_thread_free(thread);
    harness::settle();
}

/* Once per process: storage with a stored brightness of 40, the chip and LED matrix models, the
 * stand-in records, then the service with the battery not ready. */
void start_service() {
    if (srv)
        return;
    ruvo_log_add_handler({[](const uint8_t* d, size_t n, void*) { (void)!write(2, d, n); }, nullptr}
    );
    run_as("front_display", [] {
        ASSERT_EQ(
            json_config_write_single_int("/data/config.json", "brightness", 40), JsonConfigStatusOk
        );
    });
    ruvo_hal_bus_init_early();
    ruvo_hal_cortex_init_early();
    ruvo_hal_clock_init_early();
    ruvo_hal_dma_init_early();
    ruvo_hal_resources_init_early();
    ruvo_hal_clock_init();
    sim_led_matrix_attach();
    sim_tim_set_stepped(true);

    ruvo_record_create(RECORD_POWER, &power_stand_in);
    light_hub = ruvo_pubsub_alloc();
    ruvo_record_create(RECORD_LIGHT_SENSOR_EVENTS, light_hub);

    RuvoThread* thread =
        ruvo_thread_alloc_service("FrontDisplaySrv", 4096, front_display_srv, nullptr);
    ruvo_thread_set_appid(thread, "front_display");
    ruvo_thread_start(thread);
    for (int i = 0; i < 1000 && !ruvo_record_exists(RECORD_FRONT_DISPLAY); i++)
        run_ms(1);
    ASSERT_TRUE(ruvo_record_exists(RECORD_FRONT_DISPLAY));
    run_now([] { srv = (FrontDisplaySrv*)ruvo_record_open(RECORD_FRONT_DISPLAY); });
}

/* A frame in the service's layout (blue, green, red) from a function of x, y. */
Bytes frame_of(std::function<void(uint32_t, uint32_t, uint8_t*)> fill) {
    Bytes frame(FRONT_DISPLAY_SRV_FRAME_SIZE, 0);
    for (uint32_t y = 0; y < 16; y++)
        for (uint32_t x = 0; x < 72; x++)
            fill(x, y, &frame[3 * (y * 72 + x)]);
    return frame;
}

Bytes pattern(uint8_t seed) {
    return frame_of([seed](uint32_t x, uint32_t y, uint8_t* bgr) {
        bgr[0] = (uint8_t)(20 + (x * 3 + seed) % 200);
        bgr[1] = (uint8_t)(20 + (y * 11 + seed * 7) % 200);
        bgr[2] = (uint8_t)(20 + (x + y + seed * 13) % 200);
    });
}

void draw(const Bytes& frame) {
    run_now([&] { front_display_draw(srv, frame.data()); });
}

/* Every grey-scale word on the matrix is the frame's value at `percent`. */
void expect_words(const Bytes& frame, uint8_t percent) {
    uint16_t gamma[FRONT_DISPLAY_GAMMA_SIZE];
    front_display_driver_build_gamma(gamma, percent);
    for (uint32_t y = 0; y < 16; y++)
        for (uint32_t x = 0; x < 72; x++)
            for (uint32_t c = 0; c < 3; c++)
                ASSERT_EQ(sim_led_matrix_word(x, y, c), gamma[frame[3 * (y * 72 + x) + c]])
                    << "pixel " << x << "," << y << " colour " << c << " at " << (int)percent;
}

/* The lit picture is the frame, exactly (values of 12 and up come back exactly at 100%). */
void expect_shown(const Bytes& frame) {
    Bytes rgb(SIM_LED_MATRIX_RGB_SIZE);
    sim_led_matrix_capture_rgb(rgb.data());
    for (uint32_t p = 0; p < 72 * 16; p++)
        for (uint32_t c = 0; c < 3; c++)
            ASSERT_EQ(rgb[3 * p + c], frame[3 * p + 2 - c]) << "pixel " << p;
}

void line_low() {
    sim_gpio_drive(1, 12, 0);
}
void line_released() {
    sim_gpio_drive(1, 12, -1);
}

const char* kConfig = "/ext/apps_data/front_display/config.json";

/* The display running at `brightness`: brought up by a power-line cycle if the service still
 * waits for it (each test also runs alone, in a process of its own). */
void prepare(uint8_t brightness) {
    if (!srv->enabled) {
        battery_ready = true;
        line_low();
        run_ms(5);
        line_released();
        run_ms(300);
    }
    ASSERT_TRUE(srv->enabled);
    if (front_display_get_brightness_setting(srv) != brightness) {
        run_now([brightness] { front_display_set_brightness(srv, brightness); });
        run_ms(10);
    }
}

/* The tests run in this order on the one service. */
class FrontDisplayService : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        start_service();
    }
};

TEST_F(FrontDisplayService, BootWithoutBatteryKeepsFramesUntilThePowerLineSaysOn) {
    ASSERT_FALSE(srv->enabled) << "runs first on a fresh service";
    EXPECT_EQ(front_display_get_brightness_setting(srv), 40);
    EXPECT_TRUE(matrix().powered);
    const Bytes first = pattern(1);
    draw(first);
    run_ms(20);
    EXPECT_FALSE(matrix().operating);
    EXPECT_EQ(matrix().frames, 0u);
    EXPECT_EQ(matrix().lit_lines, 0u);

    battery_ready = true;
    line_low();
    run_ms(5);
    line_released();
    run_ms(300);
    ASSERT_TRUE(srv->enabled);
    const SimLedMatrixState s = matrix();
    EXPECT_TRUE(s.operating);
    EXPECT_EQ(s.vsyncs, 10u);
    EXPECT_EQ(s.frames, 12u); /* eleven blank frames, then the kept one */
    EXPECT_EQ(s.lit_lines, 0xFFFFFFu);
    expect_words(first, 40);
}

TEST_F(FrontDisplayService, AutomaticBrightnessFollowsTheLightLevelAndResends) {
    prepare(40);
    const Bytes frame = pattern(2);
    draw(frame);
    run_ms(10);
    expect_words(frame, 40);
    const uint64_t frames = matrix().frames;

    run_now([] { front_display_set_brightness(srv, 255); });
    run_ms(10);
    EXPECT_EQ(front_display_get_brightness_setting(srv), 255);
    EXPECT_EQ(matrix().frames, frames + 1);
    expect_words(frame, 25);

    run_now([] {
        const LightSensorEvent other = {(LightSensorEventType)1, 9};
        ruvo_pubsub_publish(light_hub, (void*)&other);
        const LightSensorEvent event = {LightSensorEventTypeLightLevelChanged, 7};
        ruvo_pubsub_publish(light_hub, (void*)&event);
    });
    run_ms(10);
    EXPECT_EQ(srv->sensor_level, 7u);
    EXPECT_EQ(matrix().frames, frames + 2);
    expect_words(frame, 61);
    EXPECT_EQ(python_view(kConfig), "{\"brightness\": 255}");
}

TEST_F(FrontDisplayService, BrightnessSettingIsStoredAndReadAtStart) {
    prepare(100);
    const Bytes frame = pattern(3);
    draw(frame);
    run_now([] { front_display_set_brightness(srv, 40); });
    run_ms(10);
    EXPECT_EQ(python_view(kConfig), "{\"brightness\": 40}");
    expect_words(frame, 40);
    /* What the next start reads. */
    run_as("front_display", [] {
        int32_t value = 0, fallback = 255;
        EXPECT_EQ(
            json_config_read_single_int("/data/config.json", "brightness", &value, &fallback),
            JsonConfigStatusOk
        );
        EXPECT_EQ(value, 40);
    });
    run_now([] { front_display_set_brightness(srv, 100); });
    run_ms(10);
    expect_shown(frame);
}

TEST_F(FrontDisplayService, ThreeDrawsDuringOneSendLeaveOnlyTheNewestSent) {
    prepare(100);
    draw(pattern(9));
    run_ms(10);
    const Bytes a = pattern(4), b = pattern(5), c = pattern(6);
    const uint64_t frames = matrix().frames;
    draw(a);
    draw(b);
    draw(c);
    EXPECT_TRUE(srv->send_in_progress);
    EXPECT_TRUE(srv->need_update);
    run_ms(20);
    EXPECT_EQ(matrix().frames, frames + 2);
    EXPECT_FALSE(srv->send_in_progress);
    EXPECT_FALSE(srv->need_update);
    expect_shown(c);
}

TEST_F(FrontDisplayService, PowerOffStopsAndPowerOnResendsTheLastFrame) {
    prepare(100);
    const Bytes frame = pattern(7);
    draw(frame);
    run_ms(10);
    expect_shown(frame);

    line_low();
    run_ms(10);
    EXPECT_FALSE(srv->enabled);
    EXPECT_FALSE(matrix().powered);
    EXPECT_EQ(matrix().lit_lines, 0u);
    /* Driver and scan stopped: their pins are inputs. */
    EXPECT_STREQ(sim_gpio_mode_name(1, 1), "input");
    EXPECT_STREQ(sim_gpio_mode_name(0, 1), "input");

    const uint64_t vsyncs = matrix().vsyncs;
    line_released();
    run_ms(30);
    /* The power reset: the service holds the line low for 50 ms. */
    EXPECT_FALSE(matrix().powered);
    run_ms(300);
    ASSERT_TRUE(srv->enabled);
    EXPECT_TRUE(matrix().powered);
    EXPECT_EQ(matrix().vsyncs, vsyncs + 10);
    expect_shown(frame);
}

TEST_F(FrontDisplayService, BouncingPowerLineWithAFullQueueIsCoalesced) {
    prepare(100);
    const Bytes frame = pattern(8);
    draw(frame);
    run_ms(10);
    expect_shown(frame);

    /* Power cycle, then stop the clock as soon as the restart has set up the LED drivers: the
     * service waits in its start sequence and takes no messages. */
    const uint64_t vsyncs = matrix().vsyncs;
    line_low();
    run_ms(5);
    ASSERT_FALSE(matrix().operating);
    line_released();
    for (int i = 0; i < 400 && !matrix().operating; i++)
        run_ms(1);
    ASSERT_TRUE(matrix().operating);
    ASSERT_LT(matrix().vsyncs, vsyncs + 10);

    /* Fill the queue (the edges of the restart's own power reset may have queued a power event
     * already), then, with no power event pending, let the line bounce: every edge finds the
     * queue full. */
    run_now([] {
        const uint32_t space = ruvo_message_queue_get_space(srv->message_queue);
        for (uint32_t i = 0; i < space; i++)
            front_display_set_brightness(srv, 100);
    });
    ASSERT_EQ(ruvo_message_queue_get_space(srv->message_queue), 0u);
    __atomic_store_n(&srv->power_event_pending, false, __ATOMIC_RELEASE);
    for (int i = 0; i < 10; i++) {
        line_low();
        sim_nvic_wait_idle(1000);
        line_released();
        sim_nvic_wait_idle(1000);
    }
    run_ms(600);
    /* Still running: the drop stopped the display once and the line's last level restarted it. */
    ASSERT_TRUE(srv->enabled);
    EXPECT_FALSE(__atomic_load_n(&srv->power_event_pending, __ATOMIC_ACQUIRE));
    EXPECT_TRUE(matrix().powered);
    EXPECT_TRUE(matrix().operating);
    /* Two starts: the power cycle's and the one after the coalesced drop. */
    EXPECT_EQ(matrix().vsyncs, vsyncs + 20);
    expect_shown(frame);
}

} // namespace
