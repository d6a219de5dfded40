/* The window of readings and the level mapping of the light-sensor service. */

#include <gtest/gtest.h>

#include <light_sensor_data.h>

#include "event_loop_test_harness.h"

#include <math.h>

namespace {

// Exact float comparison works here because the values are copied from the configuration without
// arithmetic.
TEST(LightSensorData, StartsWithTheWindowAtTheLowestLux) {
    LightSensorData* data = light_sensor_data_alloc(&light_sensor_data_config_default);
    ASSERT_EQ(data->config.window_size, 5u);
    for (size_t i = 0; i < 5; i++)
        EXPECT_EQ(data->measurements[i], 10.0f);
    EXPECT_EQ(data->lux_mean, 10.0f);
    EXPECT_EQ(data->lux_instant, 10.0f);
    EXPECT_EQ(data->measurement_index, 0u);
    EXPECT_EQ(data->light_level, 0);
    light_sensor_data_free(data);
}

// Five equal readings are needed to flush the window, so the mean climbs by 198 per step from 10
// to 1000 and later falls by 200 per step to 0. The sixth reading of 1000 replaces another 1000
// and changes nothing. The last mean, 0, is below the range and is clamped to 10 lux for the
// mapping, hence level 0.
TEST(LightSensorData, MeanMovesOverTheLastFiveReadings) {
    LightSensorData* data = light_sensor_data_alloc(&light_sensor_data_config_default);
    struct Step {
        float lux;
        float mean;
        uint8_t level;
    };
    /* From the initial window of 10 lux, a steady 1000 lux, then darkness. */
    const Step steps[] = {
        {1000, 208, 4},
        {1000, 406, 5},
        {1000, 604, 6},
        {1000, 802, 6},
        {1000, 1000, 7},
        {1000, 1000, 7},
        {0, 800, 6},
        {0, 600, 6},
        {0, 400, 5},
        {0, 200, 4},
        {0, 0, 0},
    };
    size_t n = 0;
    for (const Step& s : steps) {
        light_sensor_data_add_measurement(data, s.lux);
        n++;
        EXPECT_NEAR(data->lux_mean, s.mean, 0.01f) << "after reading " << n;
        EXPECT_EQ(data->light_level, s.level) << "after reading " << n;
        EXPECT_EQ(data->lux_instant, s.lux);
        // Eleven steps take the index past the end twice: it is back at 0 after readings 5 and 10,
        // and ends at 1.
        EXPECT_EQ(data->measurement_index, n % 5);
    }
    light_sensor_data_free(data);
}

// Rounding puts the switch from level 0 to 1 half a step up, at 10 x 10^0.15, about 14.1 lux, so
// 14 and 15 fall on either side. Values outside 10..10000 check the clamping.
TEST(LightSensorData, LevelMappingTable) {
    struct Case {
        float lux;
        uint8_t level;
    };
    /* Each level is a factor of 10^0.3 in lux. */
    const Case logarithmic[] = {
        {0, 0},
        {5, 0},
        {10, 0},
        {14, 0}, /* 0.49 */
        {15, 1}, /* 0.59 */
        {20, 1},
        {31.7f, 2},
        {100, 3},
        {1000, 7}, /* 6.67 */
        {3162, 8}, /* 8.33 */
        {5000, 9},
        {9999, 10},
        {10000, 10},
        {50000, 10},
    };
    for (const Case& c : logarithmic) {
        EXPECT_EQ(light_sensor_data_map_level(&light_sensor_data_config_default, c.lux), c.level)
            << c.lux;
        /* Independently: 10 x log10(lux / 10) / 3, clamped, rounded. */
        const double clamped = fmin(fmax(c.lux, 10.0), 10000.0);
        // Recomputing in double precision with log10 checks the table itself, not just the code
        // against it.
        EXPECT_EQ((int)lround(10.0 * log10(clamped / 10.0) / 3.0), c.level) << c.lux;
    }
    LightSensorDataConfig linear = light_sensor_data_config_default;
    linear.use_logarithmic_mapping = false;
    // On this scale a level spans 999 lux: 2507.5 gives 2497.5 / 999 = 2.5, which rounding half to
    // even would turn into 2 instead of 3.
    const Case linear_cases[] = {
        {0, 0},
        {10, 0},
        {508, 0},    /* 0.498 */
        {2507.5, 3}, /* exactly 2.5: away from zero */
        {5005, 5},
        {10000, 10},
        {20000, 10},
    };
    for (const Case& c : linear_cases)
        EXPECT_EQ(light_sensor_data_map_level(&linear, c.lux), c.level) << c.lux;
}

} // namespace

ZOLT_TEST_MAIN()
