/* The power service on its own thread over the charger, battery and cable models, on manual time:
 * start-up, the 1-second update with the battery state machine, the charger's interrupt, the
 * USB-PD reports and start, power-off, the reboot modes, and a charger that is absent or stops
 * answering. */

#include <power_i.h>

#include "charger_test_bus.h"
#include "fake_usb_pd.h"

#include "sim_battery.h"
#include "sim_charger.h"
#include "test_usb_cable.h"

#include "event_loop_test_harness.h"

#include <ruvo_hal_gpio.h>
#include <ruvo_hal_resources.h>
#include <sim_chip.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Guards g_log and g_events, which the callbacks fill from other threads while a test body empties
// them.
std::mutex g_mutex;
std::string g_log;
std::vector<int> g_events;
// The last cut the charger model reported, as the number of its enum value. Zero stands for no cut
// yet, which is what the power-off test polls for; it is atomic so that the poll needs no lock.
std::atomic<int> g_cut{0};

// The copy to stderr keeps the log in the test's output, and stderr is also where a death test
// looks for its expected text.
void capture_log(const uint8_t* data, size_t size, void*) {
    (void)!write(STDERR_FILENO, data, size);
    std::lock_guard<std::mutex> guard(g_mutex);
    g_log.append((const char*)data, size);
}

// Keeps only the type of an event, so the tests can check order and repeats but not what an event
// carried.
void collect(const void* message, void*) {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_events.push_back(((const PowerEvent*)message)->type);
}

// Empties the list as it reads it, so a call returns just the events since the call before. Tests
// also use it with the result dropped, to forget what start-up or an earlier step published.
std::vector<int> take_events() {
    std::lock_guard<std::mutex> guard(g_mutex);
    std::vector<int> events;
    events.swap(g_events);
    return events;
}

std::string take_log() {
    std::lock_guard<std::mutex> guard(g_mutex);
    std::string text;
    text.swap(g_log);
    return text;
}

void record_cut(SimChargerPowerCut cut) {
    g_cut = (int)cut;
}

/* Lets the interrupt dispatcher and then the service finish what a model change started. */
void settle_interrupts() {
    // The dispatcher comes first because its handlers hand work to the service. Settling the
    // service first could return before that work was queued.
    sim_nvic_wait_idle(2000);
    harness::settle();
}

/* Runs a request on a thread of its own: callers of the service's API are threads. */
void call(std::function<void()> body) {
    // The bodies capture locals of the caller by reference, so this must not return before the
    // thread has finished with them.
    harness::TestThread thread(std::move(body), "Caller");
    thread.wait();
}

/* Bus access of the test itself, from a thread, between the service's own accesses. */
uint8_t charger_reg(uint8_t reg) {
    uint8_t value = 0;
    call([&] { value = charger_test::read8(reg); });
    return value;
}

uint16_t charger_reg16(uint8_t reg) {
    // Two one-byte reads, high byte first: 0x01 and 0x2C give 300. The charger's current and
    // voltage limits count in steps of 10, so 300 is 3000 mA. The pair is not read in one go, so
    // the service should be at rest.
    return (uint16_t)(charger_reg(reg) << 8 | charger_reg(reg + 1));
}

// Fixture that resets the models but leaves the start of the service to the test, so that a test
// can first choose the battery level, the cable or a fault. The service's thread and the test
// share power_, which is null whenever no service can be called.
class PowerService : public testing::Test {
  protected:
    void SetUp() override {
        test_usb_cable_pull();
        sim_battery_reset();
        sim_charger_set_power_handler(record_cut);
        sim_charger_set_present(true);
        sim_charger_start();
        sim_charger_reset();
        // Cleared after the models were reset, so that nothing raised by the reset counts for the
        // test.
        g_cut = 0;
        take_events();
        take_log();
    }

    void TearDown() override {
        // The service goes before the charger model, so that its loop is not left talking to a
        // model that has stopped.
        stop();
        sim_charger_stop();
        sim_charger_set_power_handler(nullptr);
    }

    /* The service on its thread, up to its running loop. */
    void start() {
        service_ = std::make_unique<harness::TestThread>(
            [this] {
                Power* power = power_alloc();
                fake_usb_pd_reset(power);
                // Subscribed before power_start, because the battery's first state is published
                // during the start and the tests expect to see it.
                ruvo_pubsub_subscribe(power->event_pubsub, collect, nullptr);
                power_start(power);
                // Published only once power_start has returned: a test that sees a non-null
                // pointer may call the service.
                power_ = power;
                ruvo_event_loop_run(power->event_loop);
                // Taken off after the loop has ended, so a later edge on the pin does not reach a
                // service that no longer runs.
                ruvo_hal_gpio_remove_int_callback(&gpio_bq25798_irq);
            },
            "PowerSrv"
        );
        // The thread sets power_ when it is ready, so this polls for it, with a short real sleep
        // per round and a limit of 500 rounds in place of an endless wait.
        for (int i = 0; i < 500 && power_.load() == nullptr; i++) {
            harness::settle();
            usleep(1000);
        }
        ASSERT_NE(power_.load(), nullptr);
    }

    // Does nothing when the test never started the service, so TearDown can call it regardless.
    // The pointer is cleared last because stopping the loop needs it.
    void stop() {
        if (!service_)
            return;
        ruvo_event_loop_stop(power_.load()->event_loop);
        service_.reset();
        power_ = nullptr;
    }

    // One second of manual time is one update of the service. The settle afterwards lets that
    // update finish before a test reads its result.
    void seconds(uint32_t count) {
        harness::advance(count * 1000);
        harness::settle();
    }

    // Returns the snapshot of the last update, so a change in a model shows here only after
    // seconds(1).
    PowerInfo info() {
        PowerInfo out = {};
        call([&] { power_get_info(power(), &out); });
        return out;
    }

    Power* power() {
        return power_.load();
    }

    std::unique_ptr<harness::TestThread> service_;
    std::atomic<Power*> power_{nullptr};
};

TEST_F(PowerService, StartConfiguresTheChargerAndReportsTheBattery) {
    sim_battery_set_level(50);
    start();
    EXPECT_EQ(take_events(), (std::vector<int>{PowerEventBatteryPresent}));
    const std::string log = take_log();
    for (const char* line : {
             "Configuring interrupt source",
             "Initializing charger",
             "ret: 1 pn: 3 rev: 1",
             "Charger is ready",
             "Battery is present",
         })
        EXPECT_NE(log.find(line), std::string::npos) << line;
    EXPECT_EQ(charger_reg(0x28), 0xFE);
    EXPECT_EQ(charger_reg(0x2E), 0x80);
    EXPECT_EQ(charger_reg16(0x03), 150); /* 1500 mA */
    EXPECT_EQ(charger_reg16(0x01), 420); /* 4200 mV */
    EXPECT_EQ(charger_reg16(0x06), 50);  /* 500 mA */

    /* The first update takes the voltage unfiltered, then the filter follows. */
    seconds(1);
    SimBatteryReadings r;
    sim_battery_read(&r);
    PowerInfo first = info();
    EXPECT_FLOAT_EQ(first.voltage_battery, (float)r.vbat_mv);
    // Negative is current out of the cell: without a cable the battery alone feeds the device.
    EXPECT_EQ(first.current_battery, -150);
    EXPECT_FALSE(first.is_charging);
    EXPECT_EQ(first.charge, power_get_battery_charge(r.vbat_mv, -150, false));
    EXPECT_EQ(first.charge_ilim_usb, 500u);
    EXPECT_EQ(first.charge_ilim_battery, 1500u);
    EXPECT_TRUE(first.charge_enabled);
    EXPECT_EQ(first.debug.charger_status.vbat_present_stat, 1);
    EXPECT_NEAR(power_get_temperature_battery_celsius(first.temperature_battery), 25.0f, 0.3f);
    EXPECT_EQ(take_events(), (std::vector<int>{PowerEventChargeAmountUpdate}));

    sim_battery_set_load_ma(0);
    sim_battery_read(&r);
    seconds(1);
    // The filter keeps nine tenths of the old value: a step from 3800 mV to 3850 mV would read
    // 3805 mV after one update. The model is read before the tick, with no load on the cell, so
    // both sides use the same voltage.
    EXPECT_NEAR(info().voltage_battery, 0.9f * first.voltage_battery + 0.1f * r.vbat_mv, 0.01f);
}

TEST_F(PowerService, DischargeGoesLowThenCriticalAndChargingBringsNormalBack) {
    // A small cell keeps the run short: 30% of 100 mAh is 30 mAh, which 1500 mA drains in about 72
    // seconds, well inside the 600 updates allowed.
    sim_battery_set_capacity_mah(100);
    sim_battery_set_level(30);
    sim_battery_set_load_ma(1500);
    start();
    take_events();
    std::vector<int> states;
    for (int second = 0; second < 600; second++) {
        seconds(1);
        // Relies on the order of the enum: the battery state events come first, up to
        // CriticalStop, and later ones such as the charge amount are skipped.
        for (int e : take_events())
            if (e <= PowerEventBatteryCriticalStop)
                states.push_back(e);
        if (!states.empty() && states.back() == PowerEventBatteryCriticalStart)
            break;
    }
    // Each change of state publishes the stop of the old state and then the start of the new one.
    // Four events therefore mean Normal to Low to Critical, with no bouncing back at a threshold.
    EXPECT_EQ(
        states,
        (std::vector<int>{
            PowerEventBatteryNormalStop,
            PowerEventBatteryLowStart,
            PowerEventBatteryLowStop,
            PowerEventBatteryCriticalStart})
    );
    EXPECT_LT(info().voltage_battery, 3100.0f);

    /* A charger that starts charging moves any state to Normal. */
    sim_battery_set_load_ma(150);
    // The load was lowered first because the input limit is still 500 mA: 150 mA leaves current
    // for the cell, while 1500 mA would go on draining it.
    test_usb_cable_plug(5000, 3000);
    seconds(1);
    std::vector<int> events = take_events();
    std::vector<int> battery_events;
    for (int e : events)
        if (e <= PowerEventBatteryCriticalStop)
            battery_events.push_back(e);
    // Critical goes straight to Normal, without passing through Low.
    EXPECT_EQ(
        battery_events,
        (std::vector<int>{PowerEventBatteryCriticalStop, PowerEventBatteryNormalStart})
    );
    EXPECT_TRUE(info().is_charging);
}

TEST_F(PowerService, VbusPlugRaisesOneEventPerChangeAndRewritesTheInputLimit) {
    sim_battery_set_level(50);
    start();
    seconds(1);
    take_events();
    /* The sink's supply sets the input limit; an outside write is undone by the next plug. */
    fake_usb_pd_report(5000, 1500);
    harness::settle();
    EXPECT_EQ(charger_reg16(0x06), 150);
    // Writes the register behind the service's back, through the bus lock, so that the next check
    // can tell a rewrite from a value that was simply left alone.
    call([] {
        ruvo_hal_i2c_acquire(&ruvo_hal_i2c_handle_1);
        ruvo_hal_i2c_write_reg_16(&ruvo_hal_i2c_handle_1, 0xD6, 0x06, 300, 50);
        ruvo_hal_i2c_release(&ruvo_hal_i2c_handle_1);
    });
    EXPECT_EQ(charger_reg16(0x06), 300);

    test_usb_cable_plug(5000, 3000);
    settle_interrupts();
    // The limit returns to the 1500 mA of the last report, although the cable model offers 3000
    // mA: the plug restores the sink's figure and does not take the cable's.
    EXPECT_EQ(charger_reg16(0x06), 150);
    EXPECT_FALSE(sim_charger_irq_asserted()); /* the flags were read */
    EXPECT_EQ(take_events(), (std::vector<int>{PowerEventUsbConnectionStateUpdate}));
    bool usb = false;
    call([&] { usb = power_is_usb_connected(power()); });
    EXPECT_TRUE(usb);
    EXPECT_EQ(charger_reg(0x2E), 0x80);

    test_usb_cable_pull();
    settle_interrupts();
    EXPECT_EQ(take_events(), (std::vector<int>{PowerEventUsbConnectionStateUpdate}));
    call([&] { usb = power_is_usb_connected(power()); });
    EXPECT_FALSE(usb);
    const std::string log = take_log();
    // The escape sequence is the colour reset the log puts between the tag and the text. The line
    // is at debug level, so this check depends on the level set in main.
    EXPECT_NE(log.find("[D][Power] \x1b[0mCharger Interrupt flags: 0000"), std::string::npos)
        << log;
    EXPECT_NE(log.find("\tVbus present"), std::string::npos);
    EXPECT_NE(log.find("\tCharge status"), std::string::npos);
}

TEST_F(PowerService, UsbPdStartsOnceOnTheFirstFastChargeTick) {
    // An empty cell holds the charger in pre-charge, so three updates with a cable present must
    // not start USB-PD.
    sim_battery_set_level(0); /* pre-charge */
    start();
    test_usb_cable_plug(5000, 3000);
    seconds(3);
    EXPECT_EQ(fake_usb_pd_starts(), 0);
    EXPECT_EQ(info().debug.charger_status.chg_stat, Bq25798ChargerStatusChargeStatPre);
    /* Requests before the start are ignored but complete. */
    call([&] { power_set_pd_mode(power(), 9000); });
    EXPECT_TRUE(fake_usb_pd_requests().empty());

    // The jump in level moves the charger on to fast charge, and the very next update starts
    // USB-PD.
    sim_battery_set_level(50);
    seconds(1);
    EXPECT_EQ(fake_usb_pd_starts(), 1);
    EXPECT_NE(take_log().find("Initializing USB PD"), std::string::npos);
    test_usb_cable_pull();
    seconds(2);
    test_usb_cable_plug(5000, 3000);
    seconds(2);
    // Still one: the start belongs to the life of the service, not to the cable, so a new plug
    // does not repeat it.
    EXPECT_EQ(fake_usb_pd_starts(), 1);

    call([&] { power_set_pd_mode(power(), 9000); });
    // The list holds voltage in mV and current in mA, with 0 where the caller gave no current. One
    // entry also proves that the request made before the start was not kept and sent later.
    EXPECT_EQ(fake_usb_pd_requests(), (std::vector<std::pair<uint32_t, uint32_t>>{{9000, 0}}));
}

TEST_F(PowerService, UsbPdReportsSetTheSupplyAndAskFor9VoltsOnlyFromRicherSources) {
    sim_battery_set_level(50);
    start();
    test_usb_cable_plug(5000, 3000);
    seconds(1);
    ASSERT_EQ(fake_usb_pd_starts(), 1);
    take_log();

    PowerUsbPdCapability one = {};
    one.passive_mode_current = 3000;
    one.cap_number = 1;
    one.cc_line = 1;
    one.cap_id_current = 1;
    // In order: lowest and highest voltage in mV, highest current in mA, the number of the offer,
    // and whether it is fixed.
    one.cap[0] = {5000, 5000, 3000, 1, true};
    fake_usb_pd_set_caps(one);
    fake_usb_pd_report(5000, 3000);
    harness::settle();
    // A source with 5 V alone gives nothing to ask for, so no request goes out.
    EXPECT_TRUE(fake_usb_pd_requests().empty());
    EXPECT_EQ(charger_reg16(0x06), 300);

    PowerUsbPdCapability two = one;
    two.cap_number = 3;
    two.cap[1] = {9000, 9000, 2000, 2, true};
    two.cap[2] = {3300, 11000, 3000, 3, false};
    // The capabilities are set before the report, since handling the report is what reads them.
    fake_usb_pd_set_caps(two);
    fake_usb_pd_report(5000, 3000);
    harness::settle();
    EXPECT_EQ(fake_usb_pd_requests(), (std::vector<std::pair<uint32_t, uint32_t>>{{9000, 0}}));
    // Offer 2 is the 9 V one, now in force. Its 2000 mA must replace the earlier 3000 mA as the
    // input limit, giving 200 in the register.
    two.cap_id_current = 2;
    fake_usb_pd_set_caps(two);
    fake_usb_pd_report(9000, 2000);
    harness::settle();
    EXPECT_EQ(charger_reg16(0x06), 200);
    const std::string log = take_log();
    for (const char* line : {
             "USB PD Mode: 5.000V 3.000A",
             "PD Capabilities: 3 (default 3.000A)",
             "[1] fixed 5.000V 3.000A",
             "[2] fixed 9.000V 2.000A",
             "[3] PPS 3.300-11.000V 3.000A",
             "USB PD Mode: 9.000V 2.000A",
         })
        EXPECT_NE(log.find(line), std::string::npos) << line;

    PowerPdInfo pd = {};
    call([&] { power_get_pd_info(power(), &pd); });
    EXPECT_EQ(pd.voltage_set, 9000u);
    EXPECT_EQ(pd.current_max, 2000u);
    EXPECT_EQ(pd.cap_id, 2);
    EXPECT_EQ(pd.cc_line, 1);
    EXPECT_EQ(pd.cap_number, 3);
    EXPECT_EQ(pd.passive_mode_current, 3000u);
    EXPECT_EQ(pd.cap[2].voltage_min, 3300u);
    EXPECT_FALSE(pd.cap[2].is_fixed);
    seconds(1); /* the snapshot takes the limit on its next update */
    EXPECT_EQ(info().charge_ilim_usb, 2000u);

    /* An explicit 5 V request sticks: its PS_RDY does not bring the 9 V request back. */
    call([&] { power_set_pd_mode(power(), 5000); });
    fake_usb_pd_report(5000, 3000);
    harness::settle();
    // The list grows over the whole test. The source still offers 9 V, so an automatic request
    // would show up here as a third entry.
    EXPECT_EQ(
        fake_usb_pd_requests(), (std::vector<std::pair<uint32_t, uint32_t>>{{9000, 0}, {5000, 0}})
    );
    /* After the cable went, a new source gets the first request rule again. */
    PowerUsbPdCapability none = {};
    // With no offers and 500 mA this is what the sink reports without a source, and it ends the
    // hold of the explicit 5 V request.
    none.passive_mode_current = 500;
    fake_usb_pd_set_caps(none);
    fake_usb_pd_report(5000, 500);
    harness::settle();
    fake_usb_pd_set_caps(two);
    fake_usb_pd_report(5000, 3000);
    harness::settle();
    EXPECT_EQ(fake_usb_pd_requests().size(), 3u);
    EXPECT_EQ(fake_usb_pd_requests().back(), (std::pair<uint32_t, uint32_t>{9000, 0}));
}

TEST_F(PowerService, RequestsReachTheCharger) {
    sim_battery_set_level(50);
    start();
    call([&] { power_set_charge_current(power(), 1000); });
    EXPECT_EQ(charger_reg16(0x03), 100);
    call([&] { power_charge_enable(power(), false); });
    // Bit 5 of this register enables charging; it is clear while charging is switched off.
    EXPECT_EQ(charger_reg(0x0F) & 0x20, 0);
    test_usb_cable_plug(5000, 3000);
    seconds(1);
    PowerInfo now = info();
    EXPECT_FALSE(now.charge_enabled);
    EXPECT_FALSE(now.is_charging);
    EXPECT_EQ(now.charge_ilim_battery, 1000u);
    call([&] { power_charge_enable(power(), true); });
    seconds(1);
    now = info();
    EXPECT_TRUE(now.is_charging);
    /* 500 mA from VBUS until a PD contract: the load first, the rest into the cell. */
    SimBatteryReadings r;
    sim_battery_read(&r);
    EXPECT_GT(now.current_battery, 0);
    // Positive is current into the cell. The exact value is compared with the model's, since it
    // depends on the load and the cell's voltage.
    EXPECT_EQ(now.current_battery, r.ibat_ma);
    EXPECT_EQ(now.voltage_usb, 5000.0f);
    bool ready = false;
    call([&] { ready = power_is_battery_ready(power()); });
    EXPECT_TRUE(ready);
    // The service itself sets 1500 mA at start, so 1501 is the first value over the limit. It ends
    // the process instead of being clamped, hence the death test.
    EXPECT_EXIT(power_set_charge_current(power(), 1501), testing::ExitedWithCode(70), "");
}

TEST_F(PowerService, PowerOffIsRefusedOnUsbAndCutsTheSupplyWithout) {
    sim_battery_set_level(50);
    // Plugged before the start, so the service has to learn of the cable at start-up and not from
    // a plug interrupt.
    test_usb_cable_plug(5000, 3000);
    start();
    // Preset to the opposite of the expected answer, so a call that never wrote it would fail the
    // check.
    bool result = true;
    call([&] { result = power_off(power()); });
    EXPECT_FALSE(result);
    seconds(1);
    // A refusal must leave the charger untouched: no cut waiting in the model and both request
    // bits still clear.
    EXPECT_EQ(sim_charger_power_pending(), 0);
    EXPECT_EQ(charger_reg(0x11) & 0x06, 0);
    EXPECT_EQ(g_cut.load(), 0);

    test_usb_cable_pull();
    settle_interrupts();
    call([&] { result = power_off(power()); });
    EXPECT_TRUE(result);
    // The cut arrives through record_cut and may come after power_off has returned, so it is
    // polled for, up to 2000 rounds.
    for (int i = 0; i < 2000 && g_cut.load() == 0; i++) {
        harness::settle();
        usleep(1000);
    }
    EXPECT_EQ(g_cut.load(), (int)SimChargerPowerCutShip);
}

TEST_F(PowerService, AnAbsentChargerIsReportedAndFoundLater) {
    sim_charger_set_present(false);
    start();
    EXPECT_NE(take_log().find("Charger is absent"), std::string::npos);
    EXPECT_EQ(take_events(), (std::vector<int>{PowerEventBatteryNotPresent}));
    bool alive = true;
    call([&] { alive = power_is_charger_alive(power()); });
    EXPECT_FALSE(alive);
    seconds(10); /* no crash, the device keeps going */
    sim_charger_set_present(true);
    // Long enough to cover the service's next search for the charger, which does not happen on
    // every update.
    seconds(6);
    call([&] { alive = power_is_charger_alive(power()); });
    EXPECT_TRUE(alive);
    EXPECT_NE(take_log().find("Charger is ready"), std::string::npos);
    // Finding the charger repeats the whole set-up, so the registers hold the same values as after
    // a normal start.
    EXPECT_EQ(charger_reg(0x28), 0xFE);
    EXPECT_EQ(charger_reg16(0x03), 150);
    // One more update is needed before the snapshot holds a measured voltage.
    seconds(1);
    EXPECT_GT(info().voltage_battery, 3000.0f);
    EXPECT_EQ(take_events()[0], PowerEventBatteryPresent);

    /* A charger that stops answering is looked for again. */
    sim_charger_set_present(false);
    seconds(2);
    EXPECT_NE(take_log().find("Charger is not answering"), std::string::npos);
    call([&] { alive = power_is_charger_alive(power()); });
    EXPECT_FALSE(alive);
    sim_charger_set_present(true);
    seconds(6);
    call([&] { alive = power_is_charger_alive(power()); });
    EXPECT_TRUE(alive);
}

TEST_F(PowerService, AChargerWhoseSetUpLostAWriteIsSetUpAgainAndNeverReadsTheBatteryAsEmpty) {
    /* The ADC's enable is lost at start: a charger left so reads the battery as 0 mV. */
    sim_battery_set_level(50);
    // Refuses a single write to this register, so the first set-up fails and a second one can
    // succeed.
    sim_charger_refuse_writes(0x2E, 1);
    start();
    EXPECT_NE(take_log().find("Charger is not answering"), std::string::npos);
    seconds(6);
    EXPECT_EQ(charger_reg(0x2E), 0x80) << "set up again";
    EXPECT_EQ(charger_reg(0x28), 0xFE);
    seconds(1);
    EXPECT_GT(info().voltage_battery, 3000.0f);
    // A reading of 0 mV lies far below the critical threshold, so one update on a half-configured
    // charger would publish one of these events.
    for (int event : take_events()) {
        EXPECT_NE(event, PowerEventBatteryCriticalStart);
        EXPECT_NE(event, PowerEventBatteryLowStart);
    }
}

/* ---- reboot modes ---- */

std::atomic<int> g_917_pulses{0};
std::atomic<bool> g_917_boot_low_at_release{false};

// The level seen last, so that only a change from low to high counts as a release. It starts as
// floating, which keeps a line first driven high from being counted.
std::atomic<int> g_917_reset_line{SimLineFloating};

/* Counts the releases of the co-processor's reset (PA4, active low) and samples its boot
 * select (PC7) there. */
void watch_917(uint32_t port, uint32_t pin, SimLine line, int, uint64_t, void*) {
    // Ports count from 0 for A, so port 0 pin 4 is PA4 and port 2 pin 7 below is PC7.
    if (port != 0 || pin != 4)
        return;
    if (line == SimLineHigh && g_917_reset_line.load() == SimLineLow) {
        g_917_pulses++;
        g_917_boot_low_at_release = sim_gpio_line(2, 7) == SimLineLow;
    }
    // Stored after the comparison above, which needs the previous level.
    g_917_reset_line = line;
}

class PowerReboot : public PowerService {
  protected:
    void SetUp() override {
        PowerService::SetUp();
        sim_battery_set_level(50);
        sim_gpio_add_listener(watch_917, nullptr);
        start();
        // Zeroed after the start, so that pulses given during start-up do not count as part of a
        // reboot.
        g_917_pulses = 0;
    }
    void TearDown() override {
        sim_gpio_remove_listener(watch_917, nullptr);
        PowerService::TearDown();
    }
    /* Asks for the reboot from a caller thread and moves time until the call returns. */
    bool reboot_returns(PowerRebootMode mode) {
        // Unlike call(), this moves the clock while the caller is blocked: the reboot waits on
        // manual time and a plain wait would never end. A mode that does not return within the
        // limit gives false.
        harness::TestThread caller([&] { power_reboot(power(), mode); }, "Caller");
        caller.advance_until_done(1000);
        return caller.done();
    }
};

TEST_F(PowerReboot, CoProcessorModesReturnAfterTheResetPulse) {
    const struct {
        PowerRebootMode mode;
        bool boot_low;
    } cases[] = {{PowerRebootNormal917, false}, {PowerRebootDfu917, true}};
    for (const auto& c : cases) {
        g_917_pulses = 0;
        EXPECT_TRUE(reboot_returns(c.mode)) << (int)c.mode;
        EXPECT_EQ(g_917_pulses.load(), 1);
        // Both modes pulse the reset once; they differ only in the boot select, held low at the
        // release for DFU.
        EXPECT_EQ(g_917_boot_low_at_release.load(), c.boot_low);
        /* Both lines released afterwards. */
        EXPECT_STREQ(sim_gpio_mode_name(0, 4), "analog");
        EXPECT_STREQ(sim_gpio_mode_name(2, 7), "analog");
    }
}

void exit_on_reset() {
    // Puts the pulse count into the exit status, the one result a death test's child can hand
    // back. _exit skips the clean-up at exit, which could block or crash with the kernel's threads
    // still running.
    _exit(40 + g_917_pulses.load());
}

TEST_F(PowerReboot, ProcessorModesRestartOrLeaveTheFirmware) {
    /* The chip's reset: exit status 40 plus the co-processor pulses seen before it. */
    EXPECT_EXIT(
        {
            sim_reset_set_handler(exit_on_reset);
            reboot_returns(PowerRebootNormalU5);
        },
        testing::ExitedWithCode(40),
        ""
    );
    // 41 is one co-processor pulse before the chip's own reset; the processor-only mode above
    // gives 40, no pulse.
    EXPECT_EXIT(
        {
            sim_reset_set_handler(exit_on_reset);
            reboot_returns(PowerRebootNormal);
        },
        testing::ExitedWithCode(41),
        ""
    );
    EXPECT_EXIT(reboot_returns(PowerRebootDfuU5), testing::ExitedWithCode(SIM_EXIT_JUMP_DFU), "");
}

void exit_on_cut(SimChargerPowerCut cut) {
    // The status names the kind of cut, so a ship-mode cut would not pass for a reset.
    _exit(50 + (int)cut);
}

void ignore_cut(SimChargerPowerCut) {}

TEST_F(PowerReboot, TheWholeDeviceRebootsThroughTheCharger) {
    // The handler is replaced inside the statement, which runs in the child process, so the parent
    // keeps record_cut.
    EXPECT_EXIT(
        {
            sim_charger_set_power_handler(exit_on_cut);
            reboot_returns(PowerRebootHardware);
        },
        testing::ExitedWithCode(50 + SimChargerPowerCutReset),
        ""
    );
    /* A charger that does not act: 100 ms later the system stops. */
    EXPECT_EXIT(
        {
            sim_charger_set_power_handler(ignore_cut);
            reboot_returns(PowerRebootHardware);
        },
        testing::ExitedWithCode(70),
        "Should never happen"
    );
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // The child of a death test starts the program again and runs that one test. A plain fork
    // would carry over only the calling thread, without the kernel's or the service's.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    charger_test::bring_up();
    ruvo_log_add_handler({capture_log, nullptr});
    harness::start_kernel();
    ruvo_log_add_handler({capture_log, nullptr});
    ruvo_log_set_level(RuvoLogLevelDebug);
    // Kept so that the finished threads can be reaped before main returns the result.
    const int result = RUN_ALL_TESTS();
    harness::reap_finished_threads();
    return result;
}
