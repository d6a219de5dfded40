/* The battery model: charge states, state of charge from the curves and the load, the battery
 * state machine at its edges with its event pairs, the thermistor conversion. */

#include <power_i.h>

#include "event_loop_test_harness.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

namespace {

// The codes are written as plain numbers, so a change in the charger's enum values shows up here.
// Code 7, termination, is the only one expected to be charged, and no code is both.
TEST(PowerBattery, ChargeStates) {
    const struct {
        uint8_t chg_stat;
        bool charging, charged;
    } cases[] = {
        {0, false, false},
        {1, true, false},
        {2, true, false},
        {3, true, false},
        {4, true, false},
        {6, true, false},
        {7, false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(power_charger_is_charging(c.chg_stat), c.charging) << (int)c.chg_stat;
        EXPECT_EQ(power_charger_is_charged(c.chg_stat), c.charged) << (int)c.chg_stat;
    }
}

// Expected values are truncated, not rounded. For 3777 mV at 0 mA with the charging flag, the load
// curves give 57.38 and 72.86, and the weight of -0.136 brings that to 55.27, so 55. At 4500 mV
// both curves give 100, so the weight has no effect.
TEST(PowerBattery, StateOfChargeFromTheCurvesAndTheCurrent) {
    const struct {
        uint32_t mv;
        int32_t ma;
        bool charging;
        uint8_t percent;
    } cases[] = {
        /* 45 + 5 * 55 / 63 = 49.37 on the load-low curve (weight 0 at 300 mA). */
        {3699, 300, false, 49},
        {3699, -300, false, 49},
        /* 2500 mA: the load-high curve, 3699 lies at 60 + 5 * 37 / 44 = 64.2. */
        {3699, -2500, false, 64},
        /* 0 mA: weight -0.136, a little beyond the low curve: 49.37 - 0.136 * (64.20 - 49.37). */
        {3699, 0, false, 47},
        {2600, 300, false, 0},
        {2000, 2500, false, 0},
        {4200, 300, false, 100},
        {4500, 0, false, 100},
        /* Charging with current: the charge curves; 3777 is 50 % on the charge-low curve. */
        {3777, 300, true, 50},
        /* Charging flag without current: the load curves. */
        {3777, 0, true, 55},
        /* 5000 mA extrapolates far beyond the high curve: 100 + (87.5 - 100) * 2.136. */
        {4250, 5000, true, 73},
        {3000, 300, true, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(power_get_battery_charge(c.mv, c.ma, c.charging), c.percent)
            << c.mv << " mV " << c.ma << " mA " << c.charging;
}

TEST(PowerBattery, StateNames) {
    EXPECT_STREQ(power_battery_state_to_string(PowerBatteryStateNormal), "Normal");
    EXPECT_STREQ(power_battery_state_to_string(PowerBatteryStateLow), "Low");
    EXPECT_STREQ(power_battery_state_to_string(PowerBatteryStateCritical), "Critical");
    // The enum has uint8_t as its fixed underlying type, so 3 is a valid value to cast and reaches
    // the default branch.
    EXPECT_STREQ(power_battery_state_to_string((PowerBatteryState)3), "Unknown");
}

// At 50 % the lower leg equals the 5230 Ohm top resistor; taking out the parallel 31600 Ohm leaves
// 5230 * 31600 / 26370 = 6267 Ohm for the thermistor.
TEST(PowerBattery, ThermistorAtHalfTheReference) {
    EXPECT_NEAR(power_ntc_resistance_from_percent(50.0f), 6267.0f, 1.0f);
    EXPECT_NEAR(power_get_temperature_battery_celsius(50.0f), 37.8f, 0.05f);
    /* 10 kOhm is 25 degrees C: 7596 Ohm below 5230 Ohm is 59.22 %. */
    EXPECT_NEAR(power_get_temperature_battery_celsius(59.22f), 25.0f, 0.05f);
    // At the nominal resistance the logarithm is zero and the beta value drops out, which allows
    // the tighter tolerance.
    EXPECT_NEAR(power_ntc_temperature_from_resistance(10000.0f), 25.0f, 0.001f);
}

// Filled by the subscriber callback and cleared before each case, so the order of events can be
// compared as a whole.
std::vector<int> g_events;

void collect(const void* message, void*) {
    g_events.push_back(((const PowerEvent*)message)->type);
}

// Each threshold is tried at its exact value and 1 mV beyond it, since the comparisons are strict:
// 3300 mV keeps Normal, 3299 mV gives Low. The charging cases use low voltages to show that the
// voltage is then ignored.
TEST(PowerBattery, StateMachineEdgesAndEventPairs) {
    struct Case {
        PowerBatteryState from;
        uint32_t mv;
        bool charging;
        PowerBatteryState to;
    };
    const Case cases[] = {
        {PowerBatteryStateNormal, 3300, false, PowerBatteryStateNormal},
        {PowerBatteryStateNormal, 3299, false, PowerBatteryStateLow},
        {PowerBatteryStateNormal, 3100, false, PowerBatteryStateLow},
        {PowerBatteryStateNormal, 3099, false, PowerBatteryStateCritical},
        {PowerBatteryStateLow, 3500, false, PowerBatteryStateLow},
        {PowerBatteryStateLow, 3501, false, PowerBatteryStateNormal},
        {PowerBatteryStateLow, 3100, false, PowerBatteryStateLow},
        {PowerBatteryStateLow, 3099, false, PowerBatteryStateCritical},
        {PowerBatteryStateCritical, 3300, false, PowerBatteryStateCritical},
        {PowerBatteryStateCritical, 3301, false, PowerBatteryStateLow},
        {PowerBatteryStateCritical, 3500, false, PowerBatteryStateLow},
        {PowerBatteryStateCritical, 3501, false, PowerBatteryStateNormal},
        {PowerBatteryStateCritical, 2000, true, PowerBatteryStateNormal},
        {PowerBatteryStateLow, 3200, true, PowerBatteryStateNormal},
        {PowerBatteryStateNormal, 2000, true, PowerBatteryStateNormal},
    };
    // Both arrays are indexed by the PowerBatteryState value, so their order must stay Normal,
    // Low, Critical.
    const int start[] = {
        PowerEventBatteryNormalStart, PowerEventBatteryLowStart, PowerEventBatteryCriticalStart};
    const int stop[] = {
        PowerEventBatteryNormalStop, PowerEventBatteryLowStop, PowerEventBatteryCriticalStop};
    harness::TestThread thread([&] {
        // A zeroed object with just a hub is enough here: the state machine itself works on
        // battery_state alone and otherwise only publishes.
        Power* power = (Power*)calloc(1, sizeof(Power));
        power->event_pubsub = ruvo_pubsub_alloc();
        ruvo_pubsub_subscribe(power->event_pubsub, collect, nullptr);
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << (int)c.from << " " << c.mv << " " << c.charging);
            // Setting the state directly makes each case independent of the one before and
            // publishes nothing.
            power->battery_state = c.from;
            g_events.clear();
            power_process_battery_state(power, c.mv, c.charging);
            EXPECT_EQ(power->battery_state, c.to);
            // An unchanged state must stay silent. A change must give exactly two events, the stop
            // of the old state before the start of the new; comparing whole vectors also catches
            // extra or swapped events. The check runs right after the call, so the events must
            // have been delivered by the time it returns.
            if (c.from == c.to)
                EXPECT_TRUE(g_events.empty());
            else
                EXPECT_EQ(g_events, (std::vector<int>{stop[c.from], start[c.to]}));
        }
    });
}

} // namespace

ZOLT_TEST_MAIN()
