/* The back display service on its thread over the real driver, the SPI1 and pin models and the
 * back panel model, with the storage service for its settings file and a stand-in hub for the
 * light level; manual kernel time. */

#include "back_display_i.h"

#include "storage_test_service.h"

#include <back_display_panel.h>
#include <light_sensor.h>
#include <settings/json_config.h>

#include "core/check.h"
#include "core/kernel.h"
#include "core/pubsub.h"
#include "core/record.h"

#include <ruvo_hal_bus.h>
#include <ruvo_hal_clock.h>
#include <ruvo_hal_cortex.h>
#include <ruvo_hal_gpio.h>
#include <ruvo_hal_resources.h>
#include <ruvo_hal_spi.h>

#include <sim_chip.h>

#include <gtest/gtest.h>

#include <stdio.h>

#include <atomic>
#include <random>
#include <string>
#include <vector>

using namespace storage_test;

namespace {

using Bytes = std::vector<uint8_t>;

// The first pair pins the nibble order by hand: 0x12 leaves 1 in the low half and 0xAB leaves A in
// the high half. The random frame then checks every pixel position.
TEST(BackDisplayPack, HighNibblesWithTheEvenPixelLow) {
    Bytes frame(12800, 0);
    frame[0] = 0x12;
    frame[1] = 0xAB;
    Bytes packed(6400);
    back_display_pack(packed.data(), frame.data());
    EXPECT_EQ(packed[0], 0xA1);

    // A fixed seed makes a failure repeatable.
    std::mt19937 random(7);
    for (uint8_t& v : frame)
        v = (uint8_t)random();
    back_display_pack(packed.data(), frame.data());
    for (int y = 0; y < 80; y++)
        for (int x = 0; x < 160; x++) {
            // A packed row is 80 bytes, so pixel x = 3 of row 1 sits in byte 81, in the high
            // nibble because x is odd.
            const uint8_t b = packed[y * 80 + x / 2];
            ASSERT_EQ((x & 1) ? b >> 4 : b & 0x0F, frame[y * 160 + x] >> 4) << x << "," << y;
        }
}

TEST(BackDisplayContrast, FromBrightnessAndFromLightLevel) {
    // Covers both ends, the truncation (99 * 117 / 100 = 115, plus 1 is 116) and the clamps. 254
    // is the largest byte value that does not mean automatic.
    const std::vector<std::pair<int, int>> brightness = {
        {0, 1}, {1, 2}, {40, 47}, {50, 59}, {99, 116}, {100, 118}, {101, 118}, {254, 118}, {-5, 1}};
    for (const auto& [b, contrast] : brightness)
        EXPECT_EQ(back_display_contrast_from_brightness(b), contrast) << b;
    // These are the curve's values cut to whole numbers, not rounded: level 1 is about 9.46 and
    // gives 9.
    const int levels[11] = {7, 9, 12, 16, 21, 29, 38, 51, 67, 89, 118};
    for (int level = 0; level <= 10; level++)
        EXPECT_EQ(back_display_contrast_from_light_level((uint8_t)level), levels[level]) << level;
    EXPECT_EQ(back_display_contrast_from_light_level(11), 118);
    EXPECT_EQ(back_display_contrast_from_light_level(255), 118);
}

/* ---- the service ---- */

RuvoPubSub* light_hub = nullptr;
// One service lives for the whole process, so its settings and the panel's state carry over from
// test to test.
BackDisplaySrv* service_object = nullptr;
// Sampled once in start_service, since later tests change the panel's contrast.
uint8_t contrast_at_start = 0;
bool lit_at_start = false;

BackPanelState panel() {
    BackPanelState s;
    back_display_panel_state(&s);
    return s;
}

/* Once per process: storage with a stored brightness of 40, the bus and pins, the panel, the
 * stand-in hub, then the service; waits until its record exists. */
BackDisplaySrv* start_service() {
    if (service_object)
        return service_object;
    // The file has to exist before the service thread starts, because the service reads it only
    // once, in back_display_alloc.
    run_as("back_display", [] {
        ASSERT_EQ(
            json_config_write_single_int("/data/config.json", "brightness", 40), JsonConfigStatusOk
        );
    });

    ruvo_hal_bus_init_early();
    ruvo_hal_cortex_init_early();
    ruvo_hal_clock_init_early();
    ruvo_hal_resources_init_early();
    ruvo_hal_spi_config_init_early();
    char error[128];
    EXPECT_TRUE(back_display_panel_start(error, sizeof(error))) << error;
    // From here on, frame-sync edges come from edge() alone, which the tests that count writes
    // rely on.
    back_display_panel_fr_stop();

    light_hub = ruvo_pubsub_alloc();
    ruvo_record_create(RECORD_LIGHT_SENSOR_EVENTS, light_hub);

    RuvoThread* thread =
        ruvo_thread_alloc_service("BackDisplaySrv", 4096, back_display_srv, nullptr);
    // The same id as in run_as above, so that both reach the same settings file through /data.
    ruvo_thread_set_appid(thread, "back_display");
    ruvo_thread_start(thread);
    // Kernel time is manual, so the wait has to advance it; the bound turns a service that never
    // starts into a failed expectation instead of a hang.
    for (int i = 0; i < 1000 && !ruvo_record_exists(RECORD_BACK_DISPLAY); i++)
        harness::advance(1);
    EXPECT_TRUE(ruvo_record_exists(RECORD_BACK_DISPLAY));
    harness::settle();
    contrast_at_start = panel().contrast;
    lit_at_start = panel().lit;
    run([] { service_object = (BackDisplaySrv*)ruvo_record_open(RECORD_BACK_DISPLAY); });
    return service_object;
}

// Steps one edge, waits for its interrupt to be handled, then lets the service thread act on the
// event bit. A failed assertion here leaves only this helper, not the calling test.
void edge() {
    back_display_panel_fr_step(1);
    ASSERT_TRUE(sim_nvic_wait_idle(2000));
    harness::settle();
}

void publish_level(
    uint8_t level, LightSensorEventType type = LightSensorEventTypeLightLevelChanged
) {
    run([&] {
        LightSensorEvent event = {type, level};
        ruvo_pubsub_publish(light_hub, &event);
    });
    harness::settle();
}

// The controller's RAM is larger than the picture; only the first 6400 bytes, one packed frame,
// are compared.
Bytes panel_ram_frame() {
    Bytes ram(BACK_PANEL_RAM_ROWS * BACK_PANEL_RAM_BYTES);
    back_display_panel_ram(ram.data());
    ram.resize(6400);
    return ram;
}

/* Commands the panel received since recording started. */
Bytes recorded_commands() {
    // The first call only asks for the count, which sizes the vector for the second.
    std::vector<BackPanelByte> bytes(back_display_panel_recorded(nullptr, 0));
    back_display_panel_recorded(bytes.data(), bytes.size());
    Bytes out;
    for (const BackPanelByte& b : bytes)
        if (!b.data)
            out.push_back(b.byte);
    return out;
}

// A fatal failure in SetUp makes the framework skip the test body, so the tests can use srv
// without checking it.
class BackDisplayService : public testing::Test {
  protected:
    void SetUp() override {
        srv = start_service();
        ASSERT_NE(srv, nullptr);
    }
    BackDisplaySrv* srv = nullptr;
};

// Brightness 40 must show as 40 * 117 / 100 + 1 = 47. The getter returns the live setting, so this
// test has to run before those that set a brightness.
TEST_F(BackDisplayService, StartsLitWithTheStoredBrightness) {
    EXPECT_TRUE(lit_at_start);
    EXPECT_EQ(contrast_at_start, 47) << "brightness 40 read from the settings file";
    uint8_t brightness = 0;
    run([&] { brightness = back_display_get_brightness(srv); });
    EXPECT_EQ(brightness, 40);
    EXPECT_EQ(back_display_get_width(), 160u);
    EXPECT_EQ(back_display_get_height(), 80u);
}

Bytes random_frame(unsigned seed) {
    std::mt19937 random(seed);
    Bytes frame(12800);
    for (uint8_t& v : frame)
        v = (uint8_t)random();
    return frame;
}

Bytes packed(const Bytes& frame) {
    Bytes p(6400);
    back_display_pack(p.data(), frame.data());
    return p;
}

TEST_F(BackDisplayService, FramesReachThePanelOnlyOnAFrameSyncEdge) {
    edge(); /* nothing pending from earlier tests */
    const Bytes first = random_frame(1), second = random_frame(2), third = random_frame(3);
    const Bytes shown_before = panel_ram_frame();
    // The counter runs on across tests, so the checks compare differences; one frame adds 6400
    // bytes.
    const uint64_t data_before = panel().data_bytes;

    run([&] { back_display_draw(srv, first.data()); });
    harness::settle();
    EXPECT_EQ(panel().data_bytes, data_before) << "no edge, no write";
    EXPECT_EQ(panel_ram_frame(), shown_before);

    // Both frames come before any edge, so each replaces the one waiting and only the third may be
    // written.
    run([&] {
        back_display_draw(srv, second.data());
        back_display_draw(srv, third.data());
    });
    harness::settle();
    EXPECT_EQ(panel().data_bytes, data_before);

    edge();
    EXPECT_EQ(panel().data_bytes, data_before + 6400) << "one frame written, the newest";
    EXPECT_EQ(panel_ram_frame(), packed(third));

    /* What a person sees: the L8 frame's top four bits, pixel for pixel. */
    Bytes picture(160 * 80);
    back_display_panel_picture(picture.data());
    // Multiplying by 17 spreads four bits over the full byte range: 15 becomes 255, and a pixel of
    // 0xAB shows as 10 * 17 = 170.
    for (size_t i = 0; i < picture.size(); i++)
        ASSERT_EQ(picture[i], (third[i] >> 4) * 17) << i;

    edge();
    EXPECT_EQ(panel().data_bytes, data_before + 6400)
        << "an edge without a new frame writes nothing";

    // Draws once more after a completed write, to show that the buffers still change places
    // correctly.
    run([&] { back_display_draw(srv, first.data()); });
    harness::settle();
    edge();
    EXPECT_EQ(panel_ram_frame(), packed(first));
}

TEST_F(BackDisplayService, ADrawArrivingWithAnEdgeIsWrittenOnThatEdge) {
    edge();
    const Bytes older = random_frame(4), newer = random_frame(5);
    /* Holding the property mutex stalls the service inside its event handling, so the next
     * Draw and the edge meet in one batch of event bits. */
    std::atomic<bool> held{false}, release{false};
    // One thread both takes and releases the mutex, as its owner must. The delay in the loop lets
    // it notice the release flag once time advances.
    harness::TestThread holder([&] {
        ruvo_check(ruvo_mutex_acquire(srv->property_mutex, RuvoWaitForever) == RuvoStatusOk);
        held = true;
        while (!release)
            ruvo_delay_tick(1);
        ruvo_check(ruvo_mutex_release(srv->property_mutex) == RuvoStatusOk);
    });
    ASSERT_TRUE(held);
    // The service swaps this frame in, then blocks on the property mutex with the frame still
    // unsent.
    run([&] { back_display_draw(srv, older.data()); });
    harness::settle();
    edge();
    // Packing needs only buffers_mutex, which the stalled service has already released, so this
    // call does not block.
    run([&] { back_display_draw(srv, newer.data()); });
    const uint64_t data_before = panel().data_bytes;
    release = true;
    harness::advance(2);
    holder.wait();
    harness::settle();
    // A single write holding the newer frame proves that the swap came before the edge was served;
    // the other order would have sent the older one.
    EXPECT_EQ(panel().data_bytes, data_before + 6400);
    EXPECT_EQ(panel_ram_frame(), packed(newer));
}

TEST_F(BackDisplayService, ContrastFromTheOverrideOrTheLightLevel) {
    struct Step {
        const char* name;
        int brightness;   /* -1: none set */
        int light_level;  /* -1: none published */
        uint8_t contrast; /* then on the panel */
    };
    // The steps build on each other. Level 9 arrives during the override and leaves 59 on the
    // panel, yet the next step shows 89 without a new event, because the sensor contrast was
    // stored meanwhile.
    const std::vector<Step> steps = {
        {"automatic at level 0", 255, -1, 7},
        {"level 6", -1, 6, 38},
        {"override 50", 50, -1, 59},
        {"level while overridden", -1, 9, 59},
        {"automatic again", 255, -1, 89},
        {"override 0", 0, -1, 1},
        {"override above 100", 180, -1, 118},
    };
    // Sets a known start, whatever brightness and level earlier tests left behind.
    run([&] { back_display_set_brightness(srv, 255); });
    publish_level(0);
    for (const Step& s : steps) {
        if (s.brightness >= 0)
            run([&] { back_display_set_brightness(srv, (uint8_t)s.brightness); });
        if (s.light_level >= 0)
            publish_level((uint8_t)s.light_level);
        harness::settle();
        EXPECT_EQ(panel().contrast, s.contrast) << s.name;
    }
    /* Other event types are ignored. */
    run([&] { back_display_set_brightness(srv, 255); });
    harness::settle();
    // If this event were taken as a light level, level 3 would bring the contrast to 16.
    publish_level(3, (LightSensorEventType)1);
    EXPECT_EQ(panel().contrast, 89);

    run([&] { back_display_set_brightness(srv, 50); });
    harness::settle();
    EXPECT_EQ(python_view("/ext/apps_data/back_display/config.json"), "{\"brightness\": 50}");
    uint8_t brightness = 0;
    run([&] { brightness = back_display_get_brightness(srv); });
    EXPECT_EQ(brightness, 50);
}

TEST_F(BackDisplayService, SleepsWhileAnyHolderRemains) {
    struct Step {
        bool sleep;
        bool asleep_after;
        const char* sent; /* command the step sends, "" for none */
    };
    // The holder count runs 1, 2, 1, 0, 0, 1, 0. Each accepted call sends a command even if the
    // panel's state stays the same, so the third step repeats 0xAE while one holder remains.
    const std::vector<Step> steps = {
        {true, true, "\xAE"},
        {true, true, "\xAE"},
        {false, true, "\xAE"},
        {false, false, "\xAF"},
        /* A wake without a holder is refused: had the count wrapped, the next sleep would wake. */
        {false, false, ""},
        {true, true, "\xAE"},
        {false, false, "\xAF"},
    };
    for (size_t i = 0; i < steps.size(); i++) {
        const Step& s = steps[i];
        // Recording restarts for each step, so the bytes compared belong to that step alone.
        back_display_panel_record(true);
        run([&] { back_display_sleep_mode(srv, s.sleep); });
        harness::settle();
        const Bytes sent = recorded_commands();
        back_display_panel_record(false);
        // None of the commands is a zero byte, so strlen gives the right length, and "" becomes an
        // empty list for the refused wake.
        EXPECT_EQ(sent, Bytes(s.sent, s.sent + strlen(s.sent))) << "step " << i;
        EXPECT_EQ(!panel().display_on, s.asleep_after) << "step " << i;
        EXPECT_EQ(panel().lit, !s.asleep_after) << "step " << i;
    }
}

} // namespace
