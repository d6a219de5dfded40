/* The light-sensor service on its thread over the driver, the I2C1 model and the sensor model,
 * on manual time: readings once a second, one event per level change, failed readings skipped,
 * and a sensor that does not answer. The power record is a stand-in. */

#include <gtest/gtest.h>

#include <light_sensor.h>

#include <ruvo_hal_bus.h>
#include <ruvo_hal_clock.h>
#include <ruvo_hal_cortex.h>
#include <ruvo_hal_i2c.h>
#include <ruvo_hal_resources.h>

#include <light_sensor_model.h>

#include <log.h>
#include <kernel_test_log.h>
#include <pubsub.h>
#include <record.h>

#include "event_loop_test_harness.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

namespace {

using kernel_test::log_text;

std::mutex& events_mutex = *new std::mutex;
std::vector<LightSensorEvent>& events = *new std::vector<LightSensorEvent>;

void on_event(const void* message, void*) {
    std::lock_guard<std::mutex> guard(events_mutex);
    events.push_back(*(const LightSensorEvent*)message);
}

std::vector<int> take_levels() {
    std::lock_guard<std::mutex> guard(events_mutex);
    std::vector<int> levels;
    for (const LightSensorEvent& e : events) {
        EXPECT_EQ(e.type, LightSensorEventTypeLightLevelChanged);
        levels.push_back(e.light_level);
    }
    events.clear();
    return levels;
}

int power_stand_in;

/* The board's bus and the sensor, then the service as the service table starts it. */
void start_service() {
    static bool started = false;
    if (started)
        return;
    started = true;
    kernel_test::keep_log();
    ruvo_hal_bus_init_early();
    ruvo_hal_cortex_init_early();
    ruvo_hal_clock_init_early();
    ruvo_hal_resources_init_early();
    ruvo_hal_clock_init();
    ruvo_hal_i2c_init_early();
    sim_light_sensor_start();
    RuvoThread* thread =
        ruvo_thread_alloc_service("LightSensorSrv", 1024, light_sensor_srv, nullptr);
    ruvo_thread_set_appid(thread, "light_sensor");
    ruvo_thread_start(thread);
    harness::settle();
    /* The service waits for the power service's record. */
    EXPECT_FALSE(ruvo_record_exists(RECORD_LIGHT_SENSOR_EVENTS));
    ruvo_record_create("power", &power_stand_in);
    RuvoPubSub* hub = (RuvoPubSub*)ruvo_record_open(RECORD_LIGHT_SENSOR_EVENTS);
    ruvo_pubsub_subscribe(hub, on_event, nullptr);
    harness::settle();
}

void seconds(uint32_t n) {
    for (uint32_t i = 0; i < n; i++)
        harness::advance(1000);
    harness::settle();
}

TEST(LightSensorService, SteadyLightReachesItsLevelWithOneEventPerChange) {
    sim_light_sensor_set_ir_ratio(0.1);
    sim_light_sensor_set_lux(1000);
    start_service();
    take_levels();
    /* The window starts at 10 lux: 208, 406, 604, 802, then 1000 lux. */
    seconds(5);
    EXPECT_EQ(take_levels(), std::vector<int>({4, 5, 6, 7}));
    EXPECT_EQ(light_sensor_get_light_level(), 7);
    EXPECT_NEAR(light_sensor_get_lux(), 1000.0f, 2.0f);
    EXPECT_NEAR(light_sensor_get_lux_instant(), 1000.0f, 2.0f);
    /* The level holds: nothing more. */
    seconds(5);
    EXPECT_TRUE(take_levels().empty());

    /* Below the range is level 0, above it level 10. */
    sim_light_sensor_set_lux(2);
    seconds(5);
    std::vector<int> levels = take_levels();
    ASSERT_FALSE(levels.empty());
    EXPECT_EQ(levels.back(), 0);
    EXPECT_EQ(light_sensor_get_light_level(), 0);
    sim_light_sensor_set_lux(20000);
    seconds(5);
    levels = take_levels();
    ASSERT_FALSE(levels.empty());
    EXPECT_EQ(levels.back(), 10);
    for (size_t i = 1; i < levels.size(); i++)
        EXPECT_NE(levels[i], levels[i - 1]);
}

TEST(LightSensorService, AFailedReadingIsLoggedAndSkipped) {
    sim_light_sensor_set_lux(100);
    start_service();
    seconds(6);
    take_levels();
    const float mean = light_sensor_get_lux();
    sim_light_sensor_set_lux(5000);
    sim_light_sensor_fail_reads(1);
    seconds(1);
    EXPECT_NE(log_text().find("Failed to read light sensor"), std::string::npos);
    /* The window kept its old values. */
    EXPECT_EQ(light_sensor_get_lux(), mean);
    EXPECT_TRUE(take_levels().empty());
    seconds(1);
    EXPECT_GT(light_sensor_get_lux(), mean);
}

TEST(LightSensorService, RawCountsComeStraightFromTheSensor) {
    start_service();
    sim_light_sensor_set_counts(1234, 321);
    /* One integration after the set-up. */
    seconds(1);
    uint16_t raw = 0;
    EXPECT_TRUE(light_sensor_get_raw_data(LightSensorLightWavelength600nm, &raw));
    EXPECT_EQ(raw, 1234);
    EXPECT_TRUE(light_sensor_get_raw_data(LightSensorLightWavelength840nm, &raw));
    EXPECT_EQ(raw, 321);
    raw = 5;
    EXPECT_FALSE(light_sensor_get_raw_data((LightSensorLightWavelength)2, &raw));
    EXPECT_EQ(raw, 5);
    sim_light_sensor_set_lux(300);
}

/* Another thread's getters while the service measures: they take whole readings of one
 * measurement or the next, never a torn one (ThreadSanitizer checks the accesses). */
TEST(LightSensorService, GettersOfAnotherThreadWhileTheServiceMeasures) {
    sim_light_sensor_set_lux(100);
    start_service();
    seconds(6);
    std::atomic<bool> stop{false};
    std::atomic<bool> out_of_range{false};
    std::thread reader([&] {
        while (!stop.load()) {
            const float lux = light_sensor_get_lux();
            const float instant = light_sensor_get_lux_instant();
            const uint8_t level = light_sensor_get_light_level();
            if (lux < 90.0f || lux > 3100.0f || instant < 90.0f || instant > 3100.0f || level > 10)
                out_of_range = true;
        }
    });
    sim_light_sensor_set_lux(3000);
    seconds(6);
    stop = true;
    reader.join();
    EXPECT_FALSE(out_of_range.load());
    EXPECT_NEAR(light_sensor_get_lux(), 3000.0f, 6.0f);
    take_levels();
}

/* Each in a process of its own: the service starts once per process. */
TEST(LightSensorServiceAlone, AnAbsentSensorNeverPublishes) {
    EXPECT_EXIT(
        {
            sim_light_sensor_set_absent(true);
            start_service();
            seconds(8);
            const bool quiet = take_levels().empty() && light_sensor_get_light_level() == 0;
            const bool logged =
                log_text().find("Failed to initialize light sensor") != std::string::npos;
            exit(quiet && logged ? 0 : 1);
        },
        testing::ExitedWithCode(0),
        ""
    );
}

TEST(LightSensorServiceAlone, GettersBeforeTheServiceStartedStopTheSystem) {
    EXPECT_EXIT(light_sensor_get_lux(), testing::ExitedWithCode(70), "ruvo_check failed");
    EXPECT_EXIT(light_sensor_get_light_level(), testing::ExitedWithCode(70), "ruvo_check failed");
}

} // namespace

ZOLT_TEST_MAIN()
