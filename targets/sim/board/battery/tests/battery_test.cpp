/* The cell and its charging over manual time: who may charge, the voltage under load, the
 * discharge integral, the charging phases in order, a source too weak for the load, and the
 * control command. */

#include "battery_control.h"
#include "sim_battery.h"
#include "test_usb_cable.h"

#include <freertos_host.h>

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

SimBatteryReadings read() {
    SimBatteryReadings r;
    sim_battery_read(&r);
    return r;
}

// The same settings that the charger's power-on registers decode to. The tests below expect the
// 1000 mA charge current and the 120 mA pre-charge current as exact numbers.
SimBatteryChargerSettings charger_defaults() {
    SimBatteryChargerSettings s = {};
    s.charge_enabled = true;
    s.charge_current_ma = 1000;
    s.charge_voltage_mv = 4200;
    s.input_current_limit_ma = 3000;
    s.precharge_current_ma = 120;
    s.termination_current_ma = 200;
    return s;
}

class Battery : public testing::Test {
  protected:
    // The charger settings go in last, because the model's reset puts its own back. The cable is
    // pulled first, so no test starts with VBUS left over from the one before.
    void SetUp() override {
        test_usb_cable_pull();
        sim_battery_reset();
        SimBatteryChargerSettings s = charger_defaults();
        sim_battery_set_charger(&s);
    }
};

// Each of the first three rows takes away one condition and must not charge; the last row has all
// three.
TEST_F(Battery, ChargesOnlyWithVbusChargeEnableAndACell) {
    struct Case {
        bool vbus, enabled, present;
        SimBatteryChargeState state;
    };
    const Case cases[] = {
        {false, true, true, SimBatteryChargeNot},
        {true, false, true, SimBatteryChargeNot},
        {true, true, false, SimBatteryChargeNot},
        {true, true, true, SimBatteryChargeFast},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.vbus << c.enabled << c.present);
        // The rows share one model and no reset runs between them, so every round sets level,
        // charger, presence and cable again.
        sim_battery_set_level(50);
        SimBatteryChargerSettings s = charger_defaults();
        s.charge_enabled = c.enabled;
        sim_battery_set_charger(&s);
        sim_battery_set_present(c.present);
        if (c.vbus)
            test_usb_cable_plug(5000, 3000);
        else
            test_usb_cable_pull();
        const SimBatteryReadings r = read();
        EXPECT_EQ(r.charge_state, c.state);
        EXPECT_EQ(r.vbus_present, c.vbus);
        // 5 V at 3 A covers the 150 mA load and the full charge current together, so the cell gets
        // exactly 1000 mA. Without VBUS the cell alone carries the load, hence the minus sign.
        if (c.state == SimBatteryChargeFast)
            EXPECT_EQ(r.ibat_ma, 1000);
        else if (c.present && !c.vbus)
            EXPECT_EQ(r.ibat_ma, -150); /* the load */
        else
            EXPECT_LE(r.ibat_ma, 0);
        /* Time moves nothing without charging. */
        host_time_advance(2000);
        EXPECT_EQ(read().charge_state, c.state);
    }
}

// With no cable the cell carries the whole load, and the expected drops follow 65 mV per ampere:
// 300 mA gives 19.5 mV, written as 20, and 2500 mA gives 162.5 mV, written as 163. The tolerance
// of 1 mV takes up the rounding.
TEST_F(Battery, VoltageIsTheOpenCircuitCurveLessTheLoadDrop) {
    sim_battery_set_level(50);
    const uint32_t ocv = sim_battery_open_circuit_mv(50);
    EXPECT_EQ(ocv, 3727u);
    const struct {
        uint32_t load_ma, drop_mv;
    } cases[] = {{0, 0}, {300, 20}, {1000, 65}, {2500, 163}};
    for (const auto& c : cases) {
        sim_battery_set_load_ma(c.load_ma);
        EXPECT_NEAR(read().vbat_mv, ocv - c.drop_mv, 1) << c.load_ma;
    }
    // An absent cell must read 0 mV, not the last voltage it had.
    sim_battery_set_present(false);
    EXPECT_EQ(read().vbat_mv, 0u);
    EXPECT_FALSE(read().battery_present);
}

TEST_F(Battery, DischargeFollowsLoadTimesTime) {
    sim_battery_set_capacity_mah(1000);
    sim_battery_set_level(50);
    sim_battery_set_load_ma(1000);
    /* 36 s at 1 A is 10 mAh: one percent of the cell. */
    host_time_advance(36000);
    EXPECT_NEAR(read().level_percent, 49.0, 0.01);
    const uint32_t before = read().vbat_mv;
    // Another 180 s at 1 A is 50 mAh, five percent of 1000 mAh, so 49 goes to 44.
    host_time_advance(36000 * 5);
    EXPECT_NEAR(read().level_percent, 44.0, 0.01);
    EXPECT_LT(read().vbat_mv, before);
}

// The tiny 20 mAh cell lets a whole charge fit well inside the two simulated hours that bound the
// loop.
TEST_F(Battery, ChargePhasesRunFastThenTaperThenTerminationAndRechargeLater) {
    sim_battery_set_capacity_mah(20);
    sim_battery_set_level(60);
    test_usb_cable_plug(5000, 3000);
    std::vector<SimBatteryChargeState> phases;
    // Starts at the maximum so that the first taper reading passes the falling-current check.
    int32_t last_taper_ma = INT32_MAX;
    for (int second = 0; second < 7200 && phases.size() < 3; second++) {
        const SimBatteryReadings r = read();
        // A phase is recorded only when it differs from the one before, so the list holds the
        // order of phases and not one entry per second. A return to an earlier phase would show up
        // as an extra entry and fail the comparison.
        if (phases.empty() || phases.back() != r.charge_state)
            phases.push_back(r.charge_state);
        if (r.charge_state == SimBatteryChargeTaper) {
            EXPECT_LE(r.ibat_ma, last_taper_ma); /* the current only falls */
            EXPECT_LE(r.vbat_mv, 4200u);
            last_taper_ma = r.ibat_ma;
        }
        host_time_advance(1000);
    }
    ASSERT_EQ(
        phases,
        (std::vector<SimBatteryChargeState>{
            SimBatteryChargeFast, SimBatteryChargeTaper, SimBatteryChargeTermination})
    );
    EXPECT_GT(last_taper_ma, 0);
    const SimBatteryReadings done = read();
    EXPECT_EQ(done.ibat_ma, 0);
    EXPECT_GT(done.level_percent, 98.0);
    /* Done stays done until the cell drops below the recharge threshold. */
    host_time_advance(5000);
    EXPECT_EQ(read().charge_state, SimBatteryChargeTermination);
    // Neither cable nor settings change here: the lower level alone has to start the charge again,
    // straight in the fast phase.
    sim_battery_set_level(80);
    EXPECT_EQ(read().charge_state, SimBatteryChargeFast);
    test_usb_cable_pull();
    EXPECT_EQ(read().charge_state, SimBatteryChargeNot);
}

// At 0 % the cell's voltage is low enough for pre-charge, so the small current applies although
// the cable could bring the full one.
TEST_F(Battery, ALowCellPrechargesAtThePrechargeCurrent) {
    sim_battery_set_level(0);
    test_usb_cable_plug(5000, 3000);
    const SimBatteryReadings r = read();
    EXPECT_EQ(r.charge_state, SimBatteryChargePre);
    EXPECT_EQ(r.ibat_ma, 120);
}

// The source brings at most 5 V x 500 mA = 2.5 W, while 1500 mA at about 3.7 V takes some 5.5 W.
// The cell supplies the rest, so its current is negative and its level falls even though the
// charge state still says fast.
TEST_F(Battery, ASourceTooWeakForTheLoadIsHelpedByTheCell) {
    sim_battery_set_level(50);
    sim_battery_set_load_ma(1500);
    test_usb_cable_plug(5000, 500);
    const SimBatteryReadings r = read();
    EXPECT_EQ(r.charge_state, SimBatteryChargeFast);
    EXPECT_LT(r.ibat_ma, 0);
    EXPECT_EQ(r.ibus_ma, 500u);
    const double level = r.level_percent;
    host_time_advance(10000);
    EXPECT_LT(read().level_percent, level);
}

// The rows build on each other: level 42 is set once and must survive the refused values after it.
// Manual time stands still between commands, so the 300 mA load does not drain the cell and the
// last row still reads 42.0%.
TEST_F(Battery, ControlCommand) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
        std::string starts;
    };
    const Case cases[] = {
        {{"absent"}, true, "absent"},
        {{"present"}, true, "present"},
        {{"level", "42"}, true, "present level=42.0%"},
        {{"level", "101"}, false, "bad percent"},
        {{"level", "-1"}, false, "bad percent"},
        {{"load", "300"}, true, "present level=42.0%"},
        {{"load", "2.5"}, false, "bad milliamperes"},
        {{"charge"}, false, "usage: battery"},
        {{}, true, "present level=42.0%"},
    };
    for (const Case& c : cases) {
        const ControlReply reply = battery_control(c.args);
        EXPECT_EQ(reply.ok, c.ok) << reply.text;
        // A match at position 0 makes this a prefix test, so the rest of the reply may vary.
        EXPECT_EQ(reply.text.rfind(c.starts, 0), 0u) << reply.text;
    }
    EXPECT_EQ(read().load_ma, 300u);
    EXPECT_NE(battery_control({}).text.find("load=300mA"), std::string::npos);
}

TEST_F(Battery, TheDataFolderKeepsTheCellAcrossARestart) {
    std::string tmpl = testing::TempDir() + "zolt-battery-XXXXXX";
    // mkdtemp writes the final name over the X's in place, so it needs the string's own writable
    // buffer.
    ASSERT_TRUE(mkdtemp(tmpl.data()));
    const std::string dir = tmpl;
    // The new folder holds no battery.txt yet, and that must count as success.
    ASSERT_TRUE(sim_battery_start(dir.c_str()));
    sim_battery_set_capacity_mah(1000);
    sim_battery_set_level(42);
    sim_battery_set_load_ma(1000);
    sim_battery_set_present(false);
    sim_battery_set_present(true);
    /* Discharging moves the stored level along. */
    host_time_advance(36000);
    read(); /* the model moves on when it is looked at */
    std::stringstream text;
    text << std::ifstream(dir + "/battery.txt").rdbuf();
    // 1000 mA for 36 s takes 10 mAh of 1000, so the stored level is 41.000 and no longer the 42
    // that was set.
    EXPECT_EQ(text.str(), "present 1\nlevel 41.000\nload 1000\ncapacity 1000\n");

    /* A restart: the model starts from its defaults and finds the file. */
    sim_battery_reset();
    // The reset brought back 80 % and 150 mA, so the 41 % and 1000 mA checked below can only come
    // from the file.
    ASSERT_TRUE(sim_battery_start(dir.c_str()));
    const SimBatteryReadings r = read();
    EXPECT_NEAR(r.level_percent, 41.0, 0.001);
    EXPECT_EQ(r.load_ma, 1000u);
    EXPECT_TRUE(r.battery_present);

    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // next start reads it. A level above 100 must make the load fail.
    std::ofstream(dir + "/battery.txt") << "level 200\n";
    EXPECT_FALSE(sim_battery_start(dir.c_str()));
    std::filesystem::remove_all(dir);
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // Manual mode comes before the first test, since the tests expect time to move only through
    // host_time_advance.
    host_time_configure(HostTimeModeManual, 1);
    return RUN_ALL_TESTS();
}
