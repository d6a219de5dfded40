/* The driver against the charger model: part check, limits and their bounds, the board
 * configuration, register reset, read-modify-write of charge enable and ship-FET control,
 * status, faults, flags and the interrupt line, ADC conversions, and a charger that does not
 * answer. */

#include <bq25798.h>

#include "charger_test_bus.h"

#include "sim_battery.h"
#include "sim_charger.h"
#include "test_usb_cable.h"

#include <log.h>
#include <sim_chip.h>

#include <gtest/gtest.h>

#include <math.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

namespace {

using charger_test::read8;
using charger_test::write8;

// Guards g_log, which the log handler fills and the tests empty.
std::mutex g_log_mutex;
std::string g_log;

/* Also on stderr, where death tests find the crash report. */
void capture_log(const uint8_t* data, size_t size, void*) {
    (void)!write(STDERR_FILENO, data, size);
    std::lock_guard<std::mutex> guard(g_log_mutex);
    g_log.append((const char*)data, size);
}

// Returns the text collected so far and leaves the log empty, so each check sees only what was
// logged since the last call.
std::string take_log() {
    std::lock_guard<std::mutex> guard(g_log_mutex);
    std::string text;
    text.swap(g_log);
    return text;
}

// The last power cut the model reported, 0 for none. Atomic, so the handler may run on another
// thread than the test that polls it.
std::atomic<int> g_cut{0};

void record_cut(SimChargerPowerCut cut) {
    g_cut = (int)cut;
}

RuvoHalI2cBusHandle* const bus = &ruvo_hal_i2c_handle_1;

// Reads a register pair with the high byte at the lower address, as the chip stores it. Takes the
// bus through read8, so tests call it inside unlocked().
uint16_t reg16(uint8_t reg) {
    return (uint16_t)(read8(reg) << 8 | read8(reg + 1));
}

// The exit status that a failed ruvo_check ends the process with.
testing::ExitedWithCode crashes() {
    return testing::ExitedWithCode(70);
}

// Each test starts with the cable out, the battery and charger models reset and the bus held, as
// the driver requires of its callers.
class Bq25798 : public testing::Test {
  protected:
    void SetUp() override {
        charger_test::bring_up();
        // The handler stays registered for the life of the process, so only the first test adds
        // it; adding it again would collect each line more than once.
        static bool log_added = false;
        if (!log_added)
            ruvo_log_add_handler({capture_log, nullptr});
        log_added = true;
        test_usb_cable_pull();
        sim_battery_reset();
        sim_charger_set_power_handler(record_cut);
        sim_charger_start();
        sim_charger_reset();
        // Throws away what the set-up logged.
        take_log();
        g_cut = 0;
        ruvo_hal_i2c_acquire(bus);
    }
    void TearDown() override {
        ruvo_hal_i2c_release(bus);
        sim_charger_stop();
        // Tests change presence, part information and die temperature, and SetUp does not set them
        // itself, so they are put back here for the next test.
        sim_charger_set_present(true);
        sim_charger_set_part_information(0x19);
        sim_charger_set_die_temperature(NAN);
    }
    /* Raw access from the test holds the bus itself. */
    template <typename F> auto unlocked(F f) {
        // The bus must be free while f runs, because read8 and write8 acquire it themselves. It is
        // taken again before returning, so driver calls can follow directly.
        ruvo_hal_i2c_release(bus);
        // f must return a value, since a void result could not be stored here.
        auto result = f();
        ruvo_hal_i2c_acquire(bus);
        return result;
    }
};

TEST_F(Bq25798, InitChecksThePartNumber) {
    const struct {
        uint8_t info;
        bool present;
        bool result;
        const char* log;
    } cases[] = {
        {0x19, true, true, "ret: 1 pn: 3 rev: 1"},
        {0x18, true, true, "ret: 1 pn: 3 rev: 0"},
        {0x21, true, false, "ret: 1 pn: 4 rev: 1"},
        {0x19, false, false, "ret: 0 pn: 0 rev: 0"},
    };
    for (const auto& c : cases) {
        // 0x21 is part number 4, revision 1: the chip answers but is refused. In the last row
        // nothing answers, and the logged fields are all 0.
        sim_charger_set_part_information(c.info);
        sim_charger_set_present(c.present);
        EXPECT_EQ(bq25798_init(bus), c.result) << std::hex << (int)c.info;
        const std::string log = take_log();
        EXPECT_NE(log.find("[bq25798] "), std::string::npos) << log;
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
}

TEST_F(Bq25798, LimitsAreWrittenInTenUnitSteps) {
    // The three setters share a signature, so one table covers them. 3009 shows the remainder
    // being dropped, and the other rows include each board maximum.
    const struct {
        bool (*set)(RuvoHalI2cBusHandle*, uint32_t);
        uint32_t value;
        uint8_t reg;
        uint16_t written;
    } cases[] = {
        {bq25798_set_charge_voltage_limit, 4200, 0x01, 0x01A4},
        {bq25798_set_charge_voltage_limit, 3009, 0x01, 300},
        {bq25798_set_charge_current_limit, 1500, 0x03, 150},
        {bq25798_set_charge_current_limit, 5000, 0x03, 500},
        {bq25798_set_input_current_limit, 3300, 0x06, 330},
        {bq25798_set_input_current_limit, 500, 0x06, 50},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(c.set(bus, c.value)) << c.value;
        EXPECT_EQ(unlocked([&] { return reg16(c.reg); }), c.written) << c.value;
    }
    // The values below are within range, so false can only come from the failed transfer.
    sim_charger_set_present(false);
    EXPECT_FALSE(bq25798_set_input_current_limit(bus, 500));
    EXPECT_FALSE(bq25798_set_charge_current_limit(bus, 500));
    EXPECT_FALSE(bq25798_set_charge_voltage_limit(bus, 4200));
}

TEST_F(Bq25798, LimitsBeyondTheBoardAndNullArgumentsStopTheSystem) {
    // One unit above each maximum. 4201 / 10 is 420, the same as for 4200, so only a check made
    // before the division can catch it.
    EXPECT_EXIT(bq25798_set_charge_voltage_limit(bus, 4201), crashes(), "ruvo_check failed");
    EXPECT_EXIT(bq25798_set_charge_current_limit(bus, 5001), crashes(), "ruvo_check failed");
    EXPECT_EXIT(bq25798_set_input_current_limit(bus, 3301), crashes(), "ruvo_check failed");
    // One past the last mode, and it would reach into the register bits that must be kept.
    EXPECT_EXIT(bq25798_power_switch(bus, (Bq25798PowerSwitch)4), crashes(), "ruvo_check failed");
    EXPECT_EXIT(bq25798_init(nullptr), crashes(), "ruvo_check failed");
    EXPECT_EXIT(bq25798_get_charger_status(bus, nullptr), crashes(), "ruvo_check failed");
    EXPECT_EXIT(bq25798_get_adc_values(bus, nullptr), crashes(), "ruvo_check failed");
}

TEST_F(Bq25798, BoardConfigurationAndRegisterReset) {
    // Runs on the model's default registers, so the read-modify-write rows below depend on those
    // defaults. Control 1 starts at 0x85: clearing the three watchdog bits leaves 0x80, and the
    // written WD_RST bit drops out by itself.
    ASSERT_TRUE(bq25798_set_cfg(bus));
    const struct {
        uint8_t reg, value;
    } cases[] = {
        {0x10, 0x80}, /* watchdog off, WD_RST self-clearing */
        {0x28, 0xFE},
        {0x29, 0xFF},
        {0x2A, 0xFF},
        {0x2B, 0xFF},
        {0x2E, 0x80},
        {0x11, 0x00},
        {0x12, 0x10},
        {0x14, 0xB4}, /* 0x16: EXTILIM off, IBAT and SFET_PRESENT on */
        {0x17, 0x72},
        {0x18, 0x34},
        {0x06, 0x00},
        {0x07, 0x32},
    };
    unlocked([&] {
        for (const auto& c : cases)
            EXPECT_EQ(read8(c.reg), c.value) << std::hex << (int)c.reg;
        // Only gives unlocked() a result to store.
        return 0;
    });
    EXPECT_TRUE(bq25798_reset(bus));
    unlocked([&] {
        // All four kinds of value return to their defaults: the masks open again, the watchdog
        // bits are back, the input limit reads 300 (3000 mA) and the reset bit itself has cleared.
        EXPECT_EQ(read8(0x28), 0x00);
        EXPECT_EQ(read8(0x10), 0x85);
        EXPECT_EQ(reg16(0x06), 300);
        EXPECT_EQ(read8(0x09), 0x05);
        return 0;
    });
    // Both calls must report a silent charger, although one makes many transfers and the other a
    // single write.
    sim_charger_set_present(false);
    EXPECT_FALSE(bq25798_set_cfg(bus));
    EXPECT_FALSE(bq25798_reset(bus));
}

TEST_F(Bq25798, ChargeEnableKeepsTheOtherBits) {
    // With all bits set beforehand, any bit lost besides bit 5 would show.
    unlocked([] { return write8(0x0F, 0xFF); });
    EXPECT_TRUE(bq25798_charge_enable(bus, false));
    EXPECT_EQ(unlocked([] { return read8(0x0F); }), 0xDF);
    EXPECT_TRUE(bq25798_charge_enable(bus, true));
    EXPECT_EQ(unlocked([] { return read8(0x0F); }), 0xFF);
    sim_charger_set_present(false);
    EXPECT_FALSE(bq25798_charge_enable(bus, true));
}

TEST_F(Bq25798, PowerSwitchSetsTheShipFetControlWithoutDelay) {
    /* With the adapter in, ship mode and shutdown wait, so the register shows the request. */
    test_usb_cable_plug(5000, 3000);
    const struct {
        Bq25798PowerSwitch mode;
        uint8_t written;
    } cases[] = {
        {Bq25798PowerIdle, 0xF9},
        {Bq25798PowerShutdown, 0xFB},
        {Bq25798PowerOff, 0xFD},
    };
    for (const auto& c : cases) {
        // Restores the five upper bits and clears the lower three before each mode, so the result
        // shows what was kept and what this call set.
        unlocked([] { return write8(0x11, 0xF8); });
        EXPECT_TRUE(bq25798_power_switch(bus, c.mode));
        EXPECT_EQ(unlocked([] { return read8(0x11); }), c.written) << (int)c.mode;
    }
    // Withdraws the waiting ship-mode request, so that it cannot act later and be mistaken for the
    // reset.
    unlocked([] { return write8(0x11, 0x00); });
    EXPECT_EQ(g_cut.load(), 0);
    /* A system reset acts at once, adapter or not. */
    EXPECT_TRUE(bq25798_power_switch(bus, Bq25798PowerReset));
    // Polls for up to about two seconds, since the cut may be reported after the call has
    // returned.
    for (int i = 0; i < 2000 && g_cut.load() == 0; i++)
        usleep(1000);
    EXPECT_EQ(g_cut.load(), (int)SimChargerPowerCutReset);
    sim_charger_set_present(false);
    EXPECT_FALSE(bq25798_power_switch(bus, Bq25798PowerOff));
}

TEST_F(Bq25798, VbusChangeGivesOneEdgeAndReadingTheFlagsClearsThem) {
    // Half full, so that plugging in the adapter starts fast charging, as the status check below
    // expects.
    sim_battery_set_level(50);
    ASSERT_TRUE(bq25798_set_cfg(bus));
    uint32_t flags = 0xFFFFFFFF;
    // Reading clears whatever the configuration left pending, so the next edge comes from the
    // cable.
    ASSERT_TRUE(bq25798_get_charger_irq_flags(bus, &flags));
    // Edges are compared with this count, because the counter need not start at zero.
    const uint32_t edges = sim_charger_irq_edges();
    test_usb_cable_plug(5000, 3000);
    EXPECT_TRUE(sim_charger_irq_asserted());
    // The interrupt line is active low.
    EXPECT_EQ(sim_gpio_line(2, 6), SimLineLow);
    EXPECT_EQ(sim_charger_irq_edges() - edges, 1u);

    ASSERT_TRUE(bq25798_get_charger_irq_flags(bus, &flags));
    EXPECT_TRUE(flags & Bq25798ChargerFlagVbusPresent);
    // The charge status source is masked, yet its flag is set: masks silence the line but do not
    // stop the flags from being recorded.
    EXPECT_TRUE(flags & Bq25798ChargerFlagChargeStatus);
    EXPECT_FALSE(sim_charger_irq_asserted());
    EXPECT_EQ(sim_gpio_line(2, 6), SimLineHigh);
    // A second read straight after the first returns nothing, which shows that reading did the
    // clearing.
    ASSERT_TRUE(bq25798_get_charger_irq_flags(bus, &flags));
    EXPECT_EQ(flags, 0u);

    Bq25798ChargerStatus status = {};
    ASSERT_TRUE(bq25798_get_charger_status(bus, &status));
    EXPECT_EQ(status.vbus_present, 1);
    EXPECT_EQ(status.ac1_present, 1);
    EXPECT_EQ(status.power_good, 1);
    EXPECT_EQ(status.vbat_present_stat, 1);
    EXPECT_EQ(status.chg_stat, Bq25798ChargerStatusChargeStatFast);
    EXPECT_EQ(status.vbus_stat, Bq25798ChargerStatusVbusStatVbus);
    // The raw byte must agree with the bit-field, which fixes vbus_present at bit 0 of the first
    // register.
    EXPECT_EQ(status.data[0] & 0x01, 0x01);
    Bq25798ChargerFault fault;
    // Filled with ones, so the zero expected below can only come from the chip.
    memset(&fault, 0xFF, sizeof(fault));
    ASSERT_TRUE(bq25798_get_charger_fault(bus, &fault));
    EXPECT_EQ(fault.data[0] | fault.data[1], 0);

    test_usb_cable_pull();
    // One more edge for the unplugging, again from the VBUS change alone.
    EXPECT_EQ(sim_charger_irq_edges() - edges, 2u);
    ASSERT_TRUE(bq25798_get_charger_status(bus, &status));
    EXPECT_EQ(status.vbus_present, 0);
    EXPECT_EQ(status.chg_stat, Bq25798ChargerStatusChargeStatNot);
}

TEST_F(Bq25798, AdcValues) {
    sim_battery_set_level(50);
    test_usb_cable_plug(5000, 3000);
    ASSERT_TRUE(bq25798_adc_enable(bus, true));
    EXPECT_EQ(unlocked([] { return read8(0x2E); }), 0x80);
    // A negative value, a whole one and a half degree, the smallest step the register can hold
    // (25.5 is 51 counts).
    const struct { float die; } cases[] = {{-10.0f}, {40.0f}, {25.5f}};
    for (const auto& c : cases) {
        sim_charger_set_die_temperature(c.die);
        Bq25798AdcValues values = {};
        ASSERT_TRUE(bq25798_get_adc_values(bus, &values));
        EXPECT_FLOAT_EQ(values.temp_charger, c.die);
        // Voltages and input current are compared with the battery model's own readings instead of
        // fixed numbers.
        SimBatteryReadings r;
        sim_battery_read(&r);
        EXPECT_EQ(values.bat_v, r.vbat_mv);
        EXPECT_EQ(values.bat_i, 1000);
        EXPECT_EQ(values.usb_v, 5000);
        EXPECT_EQ(values.usb_i, r.ibus_ma);
        EXPECT_EQ(values.sys_v, r.vsys_mv);
        // About 606 counts of 0.0976563 percent each.
        EXPECT_NEAR(values.temp_bat_pct, 59.2f, 0.1f);
    }
    /* The raw pairs of the two die temperatures. */
    sim_charger_set_die_temperature(-10.0f);
    Bq25798AdcValues values;
    ASSERT_TRUE(bq25798_get_adc_values(bus, &values));
    // -20 in two's complement, at half a degree per count; 40 degrees below is 80, or 0x0050.
    EXPECT_EQ(unlocked([] { return reg16(0x41); }), 0xFFEC);
    sim_charger_set_die_temperature(40.0f);
    ASSERT_TRUE(bq25798_get_adc_values(bus, &values));
    EXPECT_EQ(unlocked([] { return reg16(0x41); }), 0x0050);

    test_usb_cable_pull();
    ASSERT_TRUE(bq25798_get_adc_values(bus, &values));
    // Without the adapter the battery feeds the system, so the current turns negative. This covers
    // the signed conversion of bat_i.
    EXPECT_EQ(values.bat_i, -150);
    EXPECT_EQ(values.usb_v, 0);

    ASSERT_TRUE(bq25798_adc_enable(bus, false));
    EXPECT_EQ(unlocked([] { return read8(0x2E); }), 0x00);
    sim_charger_set_present(false);
    Bq25798AdcValues untouched;
    // A recognisable pattern in every byte, so the comparison below would show a write to any
    // field. The charger is absent, so already the first block read fails.
    memset(&untouched, 0x5A, sizeof(untouched));
    Bq25798AdcValues out = untouched;
    EXPECT_FALSE(bq25798_get_adc_values(bus, &out));
    EXPECT_EQ(memcmp(&out, &untouched, sizeof(out)), 0);
    Bq25798ChargerStatus status;
    EXPECT_FALSE(bq25798_get_charger_status(bus, &status));
    uint32_t flags;
    EXPECT_FALSE(bq25798_get_charger_irq_flags(bus, &flags));
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // Set before the run, so that it holds for every death test in this program.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The clock mode is also fixed before the first test, and every test runs under it.
    host_time_configure(HostTimeModeManual, 1);
    return RUN_ALL_TESTS();
}
