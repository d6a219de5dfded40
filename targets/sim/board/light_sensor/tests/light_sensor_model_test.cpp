/* The sensor model's register file through the I2C1 model, and the "lux" control command. */

#include <gtest/gtest.h>

#include <ruvo_hal_bus.h>
#include <ruvo_hal_clock.h>
#include <ruvo_hal_cortex.h>
#include <ruvo_hal_i2c.h>
#include <ruvo_hal_resources.h>

#include <light_sensor_control.h>
#include <light_sensor_model.h>

namespace {

RuvoHalI2cBusHandle* const handle = &ruvo_hal_i2c_handle_1;

class LightSensorModel : public testing::Test {
  protected:
    // Runs once for the whole suite, so the sensor's registers and light carry over from one test
    // to the next. The two tests that write registers therefore end in, or pass through, the reset
    // command.
    static void SetUpTestSuite() {
        ruvo_hal_bus_init_early();
        ruvo_hal_cortex_init_early();
        ruvo_hal_clock_init_early();
        ruvo_hal_resources_init_early();
        ruvo_hal_clock_init();
        ruvo_hal_i2c_init_early();
        sim_light_sensor_start();
    }
    bool write(std::initializer_list<uint8_t> bytes) {
        const std::vector<uint8_t> data(bytes);
        ruvo_hal_i2c_acquire(handle);
        // 0x52 is the sensor's 7-bit address 0x29 shifted left by one, leaving the low bit for the
        // transfer direction.
        const bool ok = ruvo_hal_i2c_tx(handle, 0x52, data.data(), data.size(), 50);
        ruvo_hal_i2c_release(handle);
        return ok;
    }
};

TEST_F(LightSensorModel, WritesAutoIncrementAndTheResetCommandRestoresDefaults) {
    /* From TIMING on: timing, interrupt, the four threshold bytes, gain. */
    ASSERT_TRUE(write({0x81, 0x40, 0x00, 0x11, 0x22, 0x33, 0x44, 0x02}));
    EXPECT_EQ(sim_light_sensor_register(0x01), 0x40);
    EXPECT_EQ(sim_light_sensor_register(0x03), 0x11);
    EXPECT_EQ(sim_light_sensor_register(0x06), 0x44);
    EXPECT_EQ(sim_light_sensor_register(0x07), 0x02);
    /* A first byte without the command bit is refused. */
    EXPECT_FALSE(write({0x01, 0x55}));
    // 0xE4 is the command bit 0x80, the special-command bits 0x60 and the reset code 0x04. It
    // takes effect without a data byte.
    ASSERT_TRUE(write({0xE4}));
    EXPECT_EQ(sim_light_sensor_register(0x01), 0xDA);
    EXPECT_EQ(sim_light_sensor_register(0x03), 0x00);
    EXPECT_EQ(sim_light_sensor_register(0x05), 0xFF);
    EXPECT_EQ(sim_light_sensor_register(0x07), 0x00);
    // Reset clears the control register, and with it the power and ADC bits.
    EXPECT_FALSE(sim_light_sensor_measuring());
}

TEST_F(LightSensorModel, CountsScaleWithGainAndIntegrationTime) {
    sim_light_sensor_set_ir_ratio(0.1);
    sim_light_sensor_set_lux(100);
    uint16_t d0 = 0, d1 = 0;
    ASSERT_TRUE(write({0x81, 0xDA}));
    ASSERT_TRUE(write({0x87, 0x00}));
    // Counts are computed from the light and the present settings, so the ADC need not be on and
    // no integration time has to pass.
    sim_light_sensor_scenario_counts(&d0, &d1);
    const uint16_t base = d0;
    // The expected value is about 98.33, stored as 98; the tolerance of 1 covers the rounding to a
    // whole count.
    EXPECT_NEAR(base, 100 * 102.5696 / 102.6 / (1.290 - 0.2733), 1);
    EXPECT_NEAR(d1, base * 0.1, 1);
    ASSERT_TRUE(write({0x87, 0x01})); /* x2 */
    sim_light_sensor_scenario_counts(&d0, &d1);
    // Doubling the rounded base gives 196, while the model rounds 196.66 to 197, hence the wider
    // tolerance.
    EXPECT_NEAR(d0, 2 * base, 2);
    ASSERT_TRUE(write({0x87, 0x00}));
    ASSERT_TRUE(write({0x81, 0xB4})); /* 76 cycles: twice the time */
    sim_light_sensor_scenario_counts(&d0, &d1);
    // 256 - 0xB4 is 76 cycles against 38 for 0xDA, so the count doubles with the gain back at 1.
    EXPECT_NEAR(d0, 2 * base, 2);
    ASSERT_TRUE(write({0xE4}));
}

TEST_F(LightSensorModel, LuxCommand) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
    };
    // "1e9" is a valid number but above the lux limit of 1000000. The empty argument list is
    // checked further down, because the failure message below reads the first argument.
    const Case cases[] = {
        {{"1000"}, true},
        {{"250.5", "0.3"}, true},
        {{"0"}, true},
        {{"-5"}, false},
        {{"abc"}, false},
        {{"10lux"}, false},
        {{"1e9"}, false},
        {{"nan"}, false},
        {{"100", "-1"}, false},
        {{"1", "2", "3"}, false},
    };
    for (const Case& c : cases) {
        const ControlReply reply = light_sensor_control(c.args);
        EXPECT_EQ(reply.ok, c.ok) << c.args[0] << ": " << reply.text;
    }
    // The accepted rows above changed the ratio as well, so it is set again before the exact
    // checks.
    sim_light_sensor_set_ir_ratio(0.1);
    ASSERT_TRUE(light_sensor_control({"640"}).ok);
    EXPECT_EQ(sim_light_sensor_lux(), 640.0);
    ASSERT_TRUE(light_sensor_control({"320", "0.4"}).ok);
    EXPECT_EQ(sim_light_sensor_lux(), 320.0);
    EXPECT_EQ(sim_light_sensor_ir_ratio(), 0.4);
    const ControlReply shown = light_sensor_control({});
    EXPECT_TRUE(shown.ok);
    EXPECT_NE(shown.text.find("lux 320.00, ir ratio 0.400"), std::string::npos) << shown.text;
}

} // namespace
