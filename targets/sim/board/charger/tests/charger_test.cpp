/* The charger's register file over I2C1: power-on values, ADC results only while the ADC runs,
 * clear-on-read flags with their masks and the interrupt line, register reset, and the ship-FET
 * control with and without the adapter and its delay, on manual time. */

#include "charger_test_bus.h"

#include "sim_battery.h"
#include "sim_charger.h"
#include "test_usb_cable.h"

#include <sim_chip.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>

namespace {

using charger_test::read8;
using charger_test::write8;

std::atomic<int> g_cut{0};
std::atomic<int> g_cuts{0};

void record_cut(SimChargerPowerCut cut) {
    g_cut = (int)cut;
    g_cuts++;
}

/* The chip's own thread takes the action; bounded by real time. */
bool wait_for_cut() {
    for (int i = 0; i < 2000 && g_cuts.load() == 0; i++)
        usleep(1000);
    return g_cuts.load() > 0;
}

SimLine irq_line() {
    return sim_gpio_line(2, 6);
}

class Charger : public testing::Test {
  protected:
    void SetUp() override {
        charger_test::bring_up();
        test_usb_cable_pull();
        sim_battery_reset();
        sim_charger_set_power_handler(record_cut);
        sim_charger_start();
        sim_charger_reset();
        g_cut = 0;
        g_cuts = 0;
    }
    void TearDown() override {
        sim_charger_stop();
        sim_charger_set_power_handler(nullptr);
    }
};

TEST_F(Charger, PowerOnValues) {
    const struct {
        uint8_t reg, value;
    } cases[] = {
        {0x01, 0x01},
        {0x02, 0xA4}, /* 4200 mV */
        {0x03, 0x00},
        {0x04, 0x64}, /* 1000 mA */
        {0x06, 0x01},
        {0x07, 0x2C}, /* 3000 mA */
        {0x09, 0x05},
        {0x0F, 0xA2},
        {0x10, 0x85},
        {0x11, 0x40},
        {0x12, 0x00},
        {0x14, 0x16},
        {0x17, 0x7A},
        {0x18, 0x54},
        {0x28, 0x00},
        {0x29, 0x00},
        {0x2A, 0x00},
        {0x2B, 0x00},
        {0x2E, 0x30},
        {0x48, 0x19},
        /* No adapter, a cell, nothing flagged, ADC never ran. */
        {0x1B, 0x00},
        {0x1D, 0x01},
        {0x22, 0x00},
        {0x3B, 0x00},
        {0x3C, 0x00},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read8(c.reg), c.value) << std::hex << (int)c.reg;
    /* Read-only registers keep their value. */
    EXPECT_TRUE(write8(0x48, 0x00));
    EXPECT_EQ(read8(0x48), 0x19);
    EXPECT_EQ(irq_line(), SimLineHigh);
}

TEST_F(Charger, AdcResultsAreBigEndianAndOnlyRefreshedWhileTheAdcRuns) {
    sim_battery_set_level(50);
    sim_battery_set_load_ma(150);
    uint8_t data[8];
    ASSERT_TRUE(charger_test::read(0x3B, data, 2));
    EXPECT_EQ(data[0] << 8 | data[1], 0);

    ASSERT_TRUE(write8(0x2E, 0x80));
    SimBatteryReadings r;
    sim_battery_read(&r);
    ASSERT_TRUE(charger_test::read(0x31, data, 6));
    EXPECT_EQ((int16_t)(data[2] << 8 | data[3]), -150); /* IBAT, two's complement */
    ASSERT_TRUE(charger_test::read(0x3B, data, 8));
    EXPECT_EQ(data[0] << 8 | data[1], (int)r.vbat_mv);
    EXPECT_EQ(r.vbat_mv, 3717u);
    /* 25 degrees C at the thermistor: 59.2 % of the reference. */
    EXPECT_NEAR((data[4] << 8 | data[5]) * 0.0976563, 59.2, 0.1);

    ASSERT_TRUE(write8(0x2E, 0x00));
    sim_battery_set_level(10);
    ASSERT_TRUE(charger_test::read(0x3B, data, 2));
    EXPECT_EQ(data[0] << 8 | data[1], 3717); /* the last conversion */
}

TEST_F(Charger, FlagsClearWhenReadAndOnlyUnmaskedOnesPullTheLine) {
    struct Case {
        uint8_t mask0, mask1;
        bool line_low;
    };
    const Case cases[] = {
        {0x00, 0x00, true},
        {0x01, 0xFF, true},  /* VBUS masked, but other input flags are not */
        {0xFF, 0x7F, true},  /* only the charge-status change */
        {0xFF, 0xFF, false}, /* everything masked */
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << (int)c.mask0 << " " << (int)c.mask1);
        test_usb_cable_pull();
        sim_charger_reset();
        ASSERT_TRUE(write8(0x28, c.mask0));
        ASSERT_TRUE(write8(0x29, c.mask1));
        const uint32_t edges = sim_charger_irq_edges();
        test_usb_cable_plug(5000, 3000);
        EXPECT_EQ(irq_line(), c.line_low ? SimLineLow : SimLineHigh);
        EXPECT_EQ(sim_charger_irq_edges() - edges, c.line_low ? 1u : 0u);
        /* Masked or not, the flags are there; reading clears them and frees the line. */
        uint8_t flags[4];
        ASSERT_TRUE(charger_test::read(0x22, flags, 4));
        EXPECT_EQ(flags[0] & 0x0B, 0x0B); /* VBUS present, AC1 present, power good */
        EXPECT_EQ(flags[1] & 0x80, 0x80); /* charge status: not charging -> fast */
        EXPECT_EQ(irq_line(), SimLineHigh);
        ASSERT_TRUE(charger_test::read(0x22, flags, 4));
        EXPECT_EQ(flags[0] | flags[1] | flags[2] | flags[3], 0);
    }
    /* The board's configuration: only VBUS changes raise the line, once per change. */
    sim_charger_reset();
    ASSERT_TRUE(write8(0x28, 0xFE));
    ASSERT_TRUE(write8(0x29, 0xFF));
    const uint32_t edges = sim_charger_irq_edges();
    test_usb_cable_pull();
    EXPECT_EQ(irq_line(), SimLineLow);
    sim_battery_set_level(30); /* no status change of interest */
    EXPECT_EQ(sim_charger_irq_edges() - edges, 1u);
    EXPECT_EQ(read8(0x22) & 0x01, 0x01);
    EXPECT_EQ(read8(0x1B) & 0x01, 0x00);
    EXPECT_EQ(irq_line(), SimLineHigh);
}

TEST_F(Charger, RegisterResetRestoresThePowerOnValues) {
    ASSERT_TRUE(write8(0x0F, 0x82));
    ASSERT_TRUE(write8(0x2E, 0x80));
    ASSERT_TRUE(write8(0x28, 0xFE));
    ASSERT_TRUE(write8(0x10, 0x88)); /* WD_RST clears itself */
    EXPECT_EQ(read8(0x10), 0x80);
    ASSERT_TRUE(write8(0x09, 0x45));
    EXPECT_EQ(read8(0x09), 0x05);
    EXPECT_EQ(read8(0x0F), 0xA2);
    EXPECT_EQ(read8(0x2E), 0x30);
    EXPECT_EQ(read8(0x28), 0x00);
    EXPECT_EQ(read8(0x10), 0x85);
}

TEST_F(Charger, ChargingFollowsTheRegisters) {
    sim_battery_set_level(50);
    test_usb_cable_plug(5000, 3000);
    EXPECT_EQ(read8(0x1C) >> 5, 3);  /* fast */
    ASSERT_TRUE(write8(0x0F, 0x82)); /* EN_CHG off */
    EXPECT_EQ(read8(0x1C) >> 5, 0);
    SimBatteryChargerSettings s;
    sim_battery_get_charger(&s);
    EXPECT_FALSE(s.charge_enabled);
    ASSERT_TRUE(write8(0x0F, 0xA2));
    ASSERT_TRUE(write8(0x03, 0x00));
    ASSERT_TRUE(write8(0x04, 0x32)); /* 500 mA */
    ASSERT_TRUE(write8(0x2E, 0x80));
    uint8_t data[2];
    ASSERT_TRUE(charger_test::read(0x33, data, 2));
    EXPECT_EQ(data[0] << 8 | data[1], 500);
}

TEST_F(Charger, ShipFetControl) {
    struct Case {
        const char* name;
        uint8_t reg11;
        bool vbus;
        SimChargerPowerCut cut;
        uint32_t delay_ms;
    };
    const Case cases[] = {
        {"ship mode at once", 0x05, false, SimChargerPowerCutShip, 0},
        {"shutdown after its delay", 0x02, false, SimChargerPowerCutShutdown, 10000},
        {"reset with the adapter in", 0x07, true, SimChargerPowerCutReset, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_cuts = 0;
        if (c.vbus)
            test_usb_cable_plug(5000, 3000);
        else
            test_usb_cable_pull();
        ASSERT_TRUE(write8(0x11, c.reg11));
        if (c.delay_ms) {
            host_time_advance(c.delay_ms - 1);
            EXPECT_EQ(sim_charger_power_pending(), c.cut);
            EXPECT_EQ(g_cuts.load(), 0);
            host_time_advance(1);
        }
        ASSERT_TRUE(wait_for_cut());
        EXPECT_EQ(g_cut.load(), (int)c.cut);
        EXPECT_EQ(g_cuts.load(), 1);
        EXPECT_EQ(read8(0x11) & 0x06, 0); /* back to idle */
    }
    /* Ship mode waits for the adapter to go. */
    g_cuts = 0;
    test_usb_cable_plug(5000, 3000);
    ASSERT_TRUE(write8(0x11, 0xFD));
    host_time_advance(20000);
    EXPECT_EQ(sim_charger_power_pending(), SimChargerPowerCutShip);
    EXPECT_EQ(g_cuts.load(), 0);
    test_usb_cable_pull();
    ASSERT_TRUE(wait_for_cut());
    EXPECT_EQ(g_cut.load(), (int)SimChargerPowerCutShip);
    EXPECT_EQ(read8(0x11), 0xF9);
}

TEST_F(Charger, AnAbsentChargerDoesNotAnswer) {
    sim_charger_set_present(false);
    uint8_t value;
    EXPECT_FALSE(charger_test::read(0x48, &value, 1));
    sim_charger_set_present(true);
    EXPECT_EQ(read8(0x48), 0x19);
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    host_time_configure(HostTimeModeManual, 1);
    return RUN_ALL_TESTS();
}
