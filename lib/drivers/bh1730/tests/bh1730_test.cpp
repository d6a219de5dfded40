/* The light-sensor driver against the sensor model on the I2C1 model: the set-up writes, the lux
 * formula across its bands, the scenario's light read back, raw channels, refused reads and a
 * sensor that does not answer. */

#include <gtest/gtest.h>

#include <bh1730.h>
#include <ruvo_hal_light_sensor.h>

#include <ruvo_hal_bus.h>
#include <ruvo_hal_clock.h>
#include <ruvo_hal_cortex.h>
#include <ruvo_hal_i2c.h>
#include <ruvo_hal_resources.h>

#include <light_sensor_model.h>
#include <sim_buses.h>

#include <freertos_host.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

std::vector<SimI2cLogEntry> i2c_log() {
    // The call without a buffer returns the number of entries, which sizes the vector; the second
    // call fills it.
    std::vector<SimI2cLogEntry> entries(sim_i2c_log(nullptr, 0));
    sim_i2c_log(entries.data(), entries.size());
    return entries;
}

// Keeps the bytes the driver sent, in order. The command byte that selects a register for a read
// counts as written too.
std::vector<uint8_t> written_bytes() {
    std::vector<uint8_t> bytes;
    for (const SimI2cLogEntry& e : i2c_log()) {
        if (e.kind == SimI2cLogWrite)
            bytes.push_back(e.byte);
    }
    return bytes;
}

RuvoHalI2cBusHandle* const handle = &ruvo_hal_i2c_handle_1;

class Bh1730 : public testing::Test {
  protected:
    // Runs once for the whole suite. The I2C set-up comes last, after the clocks and resources.
    static void SetUpTestSuite() {
        ruvo_hal_bus_init_early();
        ruvo_hal_cortex_init_early();
        ruvo_hal_clock_init_early();
        ruvo_hal_resources_init_early();
        ruvo_hal_clock_init();
        ruvo_hal_i2c_init_early();
    }
    void SetUp() override {
        // Stop and start bring the model back to its powered-down state, which the test that reads
        // before set-up depends on.
        sim_light_sensor_stop();
        sim_light_sensor_start();
        sim_light_sensor_set_absent(false);
        sim_light_sensor_fail_reads(0);
        sim_light_sensor_set_ir_ratio(0.1);
        // Tests that set no light of their own, such as the one for failed reads, expect these 300
        // lux.
        sim_light_sensor_set_lux(300);
        // Cleared last, so the log holds only what the test itself puts on the bus.
        sim_i2c_log_clear();
    }
    /* Set up, then one integration (102.6 ms) on the fine clock. */
    void measuring() {
        ASSERT_TRUE(bh1730_init(handle));
        // 110 ms in nanoseconds, about 7 ms more than one integration takes.
        const uint64_t until = host_time_fine_ns() + 110000000ull;
        while (host_time_fine_ns() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
};

TEST_F(Bh1730, InitPowersTheAdcWithTheIntegrationTimeAndGainOne) {
    ASSERT_TRUE(bh1730_init(handle));
    /* Command byte 0x80 | register, then the value. */
    const std::vector<uint8_t> expected = {0x80, 0x03, 0x81, 0xDA, 0x87, 0x00};
    EXPECT_EQ(written_bytes(), expected);
    for (const SimI2cLogEntry& e : i2c_log()) {
        if (e.kind == SimI2cLogChunk) {
            // The log carries the 7-bit address: the driver's 0x52 shifted right by one.
            EXPECT_EQ(e.address, 0x29);
        }
    }
    // Only the two bits the driver sets are compared; the rest of the control register is left
    // out.
    EXPECT_EQ(sim_light_sensor_register(0x00) & 0x03, 0x03);
    EXPECT_EQ(sim_light_sensor_register(0x01), 0xDA);
    EXPECT_EQ(sim_light_sensor_register(0x07), 0x00);
    EXPECT_TRUE(sim_light_sensor_measuring());
}

TEST_F(Bh1730, LuxFollowsTheFormulaAcrossItsBands) {
    measuring();
    // The driver's integration-time factor, worked out in double so that the expected values do
    // not carry its float rounding.
    const double k = 102.6 / 102.5696;
    struct Case {
        uint16_t data0, data1;
        double lux;
    };
    // With data0 at 1000 the ratio is simply data1 / 1000, and the rows sit on both sides of the
    // band edges. For 2125 the last band gives 276 - 276.25 = -0.25, which the driver turns into
    // 0.
    const Case cases[] = {
        {1000, 100, (1290 - 273.3) * k},   /* ratio 0.1 */
        {1000, 259, (1290 - 707.847) * k}, /* just under 0.26 */
        {1000, 260, (795 - 223.34) * k},   /* 0.26 */
        {1000, 400, (795 - 343.6) * k},    /* 0.4 */
        {1000, 550, (510 - 189.75) * k},   /* 0.55 */
        {1000, 800, (510 - 276) * k},      /* 0.8 */
        {1000, 1090, (276 - 141.7) * k},   /* 1.09 */
        {1000, 1500, (276 - 195) * k},     /* 1.5 */
        {1000, 2125, 0.0},                 /* the band goes negative here: none */
        {100, 300, 0.0},                   /* ratio 3 */
        {0, 500, 0.0},                     /* no visible count */
        {0, 0, 0.0},
        {65535, 0, 1.290 * 65535 * k}, /* full scale, no infrared */
    };
    for (const Case& c : cases) {
        sim_light_sensor_set_counts(c.data0, c.data1);
        // The formula never returns a negative value, so -1 would show a read that reported
        // success without storing a result.
        float lux = -1;
        ASSERT_TRUE(bh1730_read_lux(handle, &lux)) << c.data0 << "/" << c.data1;
        // The tolerance grows with the value to allow for float rounding: about 0.86 lux at the
        // full-scale row of some 84565 lux.
        EXPECT_NEAR(lux, c.lux, 0.01 + c.lux * 1e-5) << c.data0 << "/" << c.data1;
        // The same counts go straight into the formula, which separates an arithmetic error from a
        // byte-order error in the read.
        EXPECT_NEAR(bh1730_lux_from_counts(c.data0, c.data1), c.lux, 0.01 + c.lux * 1e-5);
    }
    /* The data sheet's example. */
    sim_light_sensor_set_counts(1000, 100);
    float lux = 0;
    ASSERT_TRUE(bh1730_read_lux(handle, &lux));
    EXPECT_NEAR(lux, 1017.0, 0.05);
}

TEST_F(Bh1730, LuxReadsBothChannelsInOneTransferFromData0) {
    measuring();
    sim_light_sensor_set_counts(0x1234, 0x0056);
    // Drops the set-up writes, so the single written byte expected below belongs to the read.
    sim_i2c_log_clear();
    float lux = 0;
    ASSERT_TRUE(bh1730_read_lux(handle, &lux));
    const std::vector<SimI2cLogEntry> log = i2c_log();
    std::vector<uint8_t> read;
    for (const SimI2cLogEntry& e : log) {
        if (e.kind == SimI2cLogRead)
            read.push_back(e.byte);
    }
    // 0x80 | 0x14: one register selection only, which shows that DATA1 was not addressed
    // separately.
    EXPECT_EQ(written_bytes(), std::vector<uint8_t>({0x94}));
    // Low byte first for each channel: 0x1234 arrives as 0x34, 0x12.
    EXPECT_EQ(read, std::vector<uint8_t>({0x34, 0x12, 0x56, 0x00}));
}

TEST_F(Bh1730, ScenarioLightReadsBackAsLux) {
    measuring();
    // One ratio from each of the four bands of the formula.
    for (double ratio : {0.05, 0.3, 0.7, 1.5}) {
        for (double light : {10.0, 250.0, 1000.0, 3000.0}) {
            sim_light_sensor_set_ir_ratio(ratio);
            sim_light_sensor_set_lux(light);
            float lux = 0;
            ASSERT_TRUE(bh1730_read_lux(handle, &lux));
            /* Counts are whole numbers: half a count of each channel's worth of error. */
            EXPECT_NEAR(lux, light, 0.01 * light + 2.5) << ratio << " " << light;
        }
    }
}

TEST_F(Bh1730, BrightInfraredLightSaturatesTheCounts) {
    measuring();
    // At ratio 1.5 a visible count is worth 0.276 - 1.5 * 0.130 = 0.081 lux, so 20000 lux would
    // need about 247000 counts, far beyond 16 bits.
    sim_light_sensor_set_ir_ratio(1.5);
    sim_light_sensor_set_lux(20000);
    uint16_t data0 = 0;
    ASSERT_TRUE(bh1730_read_raw_data0(handle, &data0));
    EXPECT_EQ(data0, 65535);
    float lux = 0;
    ASSERT_TRUE(bh1730_read_lux(handle, &lux));
    // Clipped counts lose the real ratio. Two counts of 65535 have ratio 1 and give about 10816
    // lux.
    EXPECT_LT(lux, 20000.0f);
}

TEST_F(Bh1730, RawChannelsByWavelength) {
    measuring();
    // Four different bytes, so swapped bytes or swapped channels cannot pass.
    sim_light_sensor_set_counts(0xBEEF, 0x0102);
    uint16_t raw = 0;
    ASSERT_TRUE(bh1730_read_raw_data0(handle, &raw));
    EXPECT_EQ(raw, 0xBEEF);
    // Through the HAL call 840 nm selects the infrared channel and 600 nm the visible one.
    ASSERT_TRUE(ruvo_hal_light_sensor_read_raw(handle, RuvoHalLightSensorLightWavelength840nm, &raw)
    );
    EXPECT_EQ(raw, 0x0102);
    ASSERT_TRUE(ruvo_hal_light_sensor_read_raw(handle, RuvoHalLightSensorLightWavelength600nm, &raw)
    );
    EXPECT_EQ(raw, 0xBEEF);
    /* Another wavelength: false, and nothing on the bus. */
    sim_i2c_log_clear();
    // A marker value that must survive the refused call.
    raw = 7;
    EXPECT_FALSE(ruvo_hal_light_sensor_read_raw(handle, (RuvoHalLightSensorLightWavelength)2, &raw)
    );
    EXPECT_EQ(raw, 7);
    EXPECT_TRUE(i2c_log().empty());
}

TEST_F(Bh1730, CountsAreZeroUntilOneIntegrationPassed) {
    float lux = -1;
    // The transfer itself succeeds; zero counts then take the formula's early return, so true with
    // 0 lux does not prove that the sensor is measuring.
    ASSERT_TRUE(bh1730_read_lux(handle, &lux));
    EXPECT_EQ(lux, 0.0f); /* not set up: powered down */
    measuring();
    // The light changes after the integration wait and is expected in the very next read, with no
    // second wait.
    sim_light_sensor_set_lux(500);
    ASSERT_TRUE(ruvo_hal_light_sensor_read_lux(handle, &lux));
    EXPECT_NEAR(lux, 500, 6.5);
}

TEST_F(Bh1730, AFailedReadLeavesTheOutputUntouched) {
    measuring();
    // Arms one failure, used up by the next read; the raw read below needs its own.
    sim_light_sensor_fail_reads(1);
    float lux = 42.0f;
    EXPECT_FALSE(bh1730_read_lux(handle, &lux));
    EXPECT_EQ(lux, 42.0f);
    uint16_t raw = 9;
    sim_light_sensor_fail_reads(1);
    EXPECT_FALSE(bh1730_read_raw_data1(handle, &raw));
    EXPECT_EQ(raw, 9);
    /* The bus is usable again at once. */
    EXPECT_TRUE(bh1730_read_lux(handle, &lux));
    // Back to the 300 lux from SetUp, with no new initialisation after the two failures.
    EXPECT_NEAR(lux, 300, 4.5);
}

TEST_F(Bh1730, ASensorThatDoesNotAnswer) {
    sim_light_sensor_set_absent(true);
    EXPECT_FALSE(bh1730_init(handle));
    /* Stopped at the first refused write. */
    size_t chunks = 0;
    for (const SimI2cLogEntry& e : i2c_log())
        chunks += e.kind == SimI2cLogChunk;
    // One transfer instead of three, because the set-up stops at its first failure.
    EXPECT_EQ(chunks, 1u);
    float lux = 5.0f;
    EXPECT_FALSE(ruvo_hal_light_sensor_read_lux(handle, &lux));
    EXPECT_EQ(lux, 5.0f);
    // The HAL wrapper passes the driver's failure on.
    EXPECT_FALSE(ruvo_hal_light_sensor_init(handle));
}

TEST_F(Bh1730, NullArgumentsStopTheSystem) {
    // This style runs the test program afresh for each death test instead of only forking, which
    // matters when other threads are running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Needs no value: the null checks end the process before anything is read or stored.
    float lux;
    EXPECT_EXIT(bh1730_read_lux(nullptr, &lux), testing::ExitedWithCode(70), "ruvo_check failed");
    EXPECT_EXIT(bh1730_read_lux(handle, nullptr), testing::ExitedWithCode(70), "ruvo_check failed");
}

} // namespace
