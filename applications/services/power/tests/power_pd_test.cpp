/* The power service with the real USB-PD sink over the UCPD1 model, the power source on the
 * simulated cable and the charger and battery models, on manual time: a 5 V / 9 V source is
 * negotiated up to 9 V once charging starts, the charger's input limit and VBUS follow, an
 * explicit 5 V request sticks, and a pulled cable brings the passive supply back. */

#include <power_i.h>

#include "event_loop_test_harness.h"

#include "sim_battery.h"
#include "sim_charger.h"

#include <core/log.h>
#include <core/record.h>

#include <ruvo_hal_bus.h>
#include <ruvo_hal_clock.h>
#include <ruvo_hal_cortex.h>
#include <ruvo_hal_dma.h>
#include <ruvo_hal_i2c.h>
#include <ruvo_hal_mpu.h>
#include <ruvo_hal_resources.h>
#include <sim_chip.h>
#include <sim_ucpd.h>
#include <sim_usb_source.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::mutex g_mutex;
std::string g_log;
std::vector<int> g_events;
std::atomic<Power*> g_power{nullptr};

void capture_log(const uint8_t* data, size_t size, void*) {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_log.append((const char*)data, size);
}

void collect(const void* message, void*) {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_events.push_back(((const PowerEvent*)message)->type);
}

std::string take_log() {
    std::lock_guard<std::mutex> guard(g_mutex);
    std::string text;
    text.swap(g_log);
    return text;
}

int count_events(int type) {
    std::lock_guard<std::mutex> guard(g_mutex);
    int n = 0;
    for (int e : g_events)
        n += e == type;
    g_events.clear();
    return n;
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

/* Everything that moves by itself (source, UCPD, DMA, interrupts, tasks) has come to rest. */
void settle() {
    for (int i = 0; i < 3; i++) {
        sim_usb_source_wait_idle(2000);
        sim_ucpd_wait_idle(2000);
        sim_gpdma_wait_idle(2000);
        sim_nvic_wait_idle(2000);
        host_time_settle(2000);
    }
}

/* Kernel time in steps the source's timed work keeps up with. */
void run_ms(uint32_t ms) {
    settle();
    for (uint32_t t = 0; t < ms; t += 10) {
        host_time_advance(10);
        settle();
    }
}

int32_t service_body(void*) {
    Power* power = power_alloc();
    ruvo_pubsub_subscribe(power->event_pubsub, collect, nullptr);
    power_start(power);
    ruvo_record_create(RECORD_POWER, power);
    g_power = power;
    for (;;)
        ruvo_event_loop_run(power->event_loop);
}

PowerPdInfo pd_info() {
    PowerPdInfo info = {};
    harness::TestThread caller([&] { power_get_pd_info(g_power.load(), &info); }, "Caller");
    caller.wait();
    return info;
}

PowerInfo info() {
    PowerInfo out = {};
    harness::TestThread caller([&] { power_get_info(g_power.load(), &out); }, "Caller");
    caller.wait();
    return out;
}

uint16_t input_limit_register() {
    return (uint16_t)(sim_charger_peek(0x06) << 8 | sim_charger_peek(0x07));
}

TEST(PowerPd, NegotiatesUpOnceChargingAndFollowsTheCable) {
    sim_battery_set_level(50);
    run_ms(2000);
    EXPECT_EQ(take_log().find("Initializing USB PD"), std::string::npos);

    sim_usb_source_plug(SimUsbSourceProfile5v9v);
    run_ms(4000);
    std::string log = take_log();
    EXPECT_EQ(count_of(log, "Initializing USB PD"), 1u) << log;
    EXPECT_NE(log.find("USB PD Mode: 5.000V 3.000A"), std::string::npos) << log;
    EXPECT_NE(log.find("[2] fixed 9.000V 2.000A"), std::string::npos) << log;
    EXPECT_NE(log.find("USB PD Mode: 9.000V 2.000A"), std::string::npos) << log;
    /* The plug, and the dip of VBUS through the sink's hard reset at attach: off and on. */
    EXPECT_EQ(count_events(PowerEventUsbConnectionStateUpdate), 3);
    PowerPdInfo pd = pd_info();
    EXPECT_EQ(pd.voltage_set, 9000u);
    EXPECT_EQ(pd.current_max, 2000u);
    EXPECT_EQ(pd.cap_number, 2);
    EXPECT_EQ(pd.cap_id, 2);
    EXPECT_EQ(pd.cc_line, 1);
    EXPECT_EQ(input_limit_register(), 200);
    run_ms(1000);
    PowerInfo now = info();
    EXPECT_NEAR(now.voltage_usb, 9000.0f, 1.0f); /* the charger's ADC sees the new VBUS */
    EXPECT_EQ(now.charge_ilim_usb, 2000u);
    EXPECT_TRUE(now.is_charging);

    /* An explicit 5 V request holds. */
    harness::TestThread caller([] { power_set_pd_mode(g_power.load(), 5000); }, "Caller");
    caller.wait();
    run_ms(3000);
    pd = pd_info();
    EXPECT_EQ(pd.voltage_set, 5000u);
    EXPECT_EQ(pd.current_max, 3000u);
    EXPECT_EQ(input_limit_register(), 300);

    /* The cable goes: the passive default; a new plug negotiates up again. */
    sim_usb_source_unplug();
    run_ms(2000);
    pd = pd_info();
    EXPECT_EQ(pd.voltage_set, 5000u);
    EXPECT_EQ(pd.current_max, 500u);
    EXPECT_EQ(pd.cc_line, 0);
    EXPECT_EQ(input_limit_register(), 50);
    EXPECT_EQ(count_events(PowerEventUsbConnectionStateUpdate), 1);
    take_log();
    sim_usb_source_plug(SimUsbSourceProfile5v9v);
    run_ms(4000);
    EXPECT_EQ(pd_info().voltage_set, 9000u);
    EXPECT_EQ(take_log().find("Initializing USB PD"), std::string::npos);
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests))
        return RUN_ALL_TESTS();
    host_time_configure(HostTimeModeManual, 1);
    ruvo_init();
    ruvo_log_add_handler({capture_log, nullptr});
    ruvo_hal_mpu_init();
    RuvoThread* init = ruvo_thread_alloc_ex(
        "Init", 4096, [](void*) -> int32_t { ruvo_background(); }, nullptr
    );
    ruvo_thread_set_priority(init, RuvoThreadPriorityInit);
    ruvo_thread_start(init);
    host_kernel_start_scheduler_async();
    ruvo_hal_bus_init_early();
    ruvo_hal_cortex_init_early();
    ruvo_hal_clock_init_early();
    ruvo_hal_dma_init_early();
    ruvo_hal_resources_init_early();
    ruvo_hal_clock_init();
    ruvo_hal_i2c_init_early();
    sim_charger_start();
    RuvoThread* service = ruvo_thread_alloc_service("PowerSrv", 2048, service_body, nullptr);
    ruvo_thread_start(service);
    for (int i = 0; i < 2000 && g_power.load() == nullptr; i++) {
        host_time_settle(100);
        usleep(1000);
    }
    return RUN_ALL_TESTS();
}
