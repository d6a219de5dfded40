/* The amplifier's control line driven by the driver, seen by the amplifier model on the pin:
 * rising edges per mode, the mode taken once the line holds, off when it drops. */

#include <gtest/gtest.h>

#include <ns4168.h>

#include <ruvo_hal_bus.h>
#include <ruvo_hal_clock.h>
#include <ruvo_hal_cortex.h>
#include <ruvo_hal_resources.h>

#include <amplifier.h>
#include <sim_chip.h>

#include <freertos_host.h>

#include <stdlib.h>

namespace {

class Ns4168 : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        ruvo_hal_bus_init_early();
        ruvo_hal_cortex_init_early();
        ruvo_hal_clock_init_early();
        ruvo_hal_resources_init_early();
        ruvo_hal_clock_init();
        sim_amplifier_start();
    }
};

TEST_F(Ns4168, InitDrivesTheLineLowAsAnOutput) {
    NS4168* amp = ns4168_alloc(&gpio_audio_en);
    ns4168_init(amp);
    EXPECT_STREQ(sim_gpio_mode_name(7, 3), "output");
    EXPECT_EQ(sim_gpio_mcu_drive(7, 3), 0);
    EXPECT_EQ(sim_amplifier_state(), SimAmplifierState::Off);
    free(amp);
}

TEST_F(Ns4168, PowerOnMakesOneRisingEdgePerModeStep) {
    struct Case {
        Ns4168Hpf hpf;
        const char* mode;
    };
    const Case cases[] = {
        {Ns4168Hpf_28Hz, "28Hz"},
        {Ns4168Hpf_40Hz, "40Hz"},
        {Ns4168Hpf_65Hz, "65Hz"},
        {Ns4168Hpf_120Hz, "120Hz"},
        {Ns4168Hpf_240Hz, "240Hz"},
        {Ns4168Hpf_458Hz, "458Hz"},
        {Ns4168Hpf_910Hz, "910Hz"},
        {Ns4168Hpf_1820Hz, "1820Hz"},
        {Ns4168Hpf_3500Hz, "3500Hz"},
        {Ns4168Hpf_6600Hz, "6600Hz"},
        {Ns4168Hpf_20Hz, "20Hz"},
    };
    NS4168* amp = ns4168_alloc(&gpio_audio_en);
    ns4168_init(amp);
    for (const Case& c : cases) {
        const uint64_t edges = sim_amplifier_rising_edges();
        const uint64_t t0 = host_time_fine_ns();
        ns4168_power_on(amp, c.hpf);
        const uint64_t took_us = (host_time_fine_ns() - t0) / 1000;
        EXPECT_EQ(sim_amplifier_rising_edges() - edges, (uint64_t)c.hpf) << c.mode;
        EXPECT_EQ(sim_amplifier_pulses(), (uint32_t)c.hpf) << c.mode;
        EXPECT_STREQ(sim_amplifier_mode_name(sim_amplifier_pulses()), c.mode);
        /* The call returns after the 10 ms settling time, with the mode taken. */
        EXPECT_GE(took_us, 10120u + 10u * ((uint32_t)c.hpf - 1)) << c.mode;
        EXPECT_EQ(sim_amplifier_state(), SimAmplifierState::On) << c.mode;
        ns4168_power_off(amp);
        EXPECT_EQ(sim_amplifier_state(), SimAmplifierState::Off) << c.mode;
    }
    free(amp);
}

TEST_F(Ns4168, PowerOnAgainWhileOnStartsAFreshCount) {
    NS4168* amp = ns4168_alloc(&gpio_audio_en);
    ns4168_init(amp);
    ns4168_power_on(amp, Ns4168Hpf_3500Hz);
    ns4168_power_on(amp, Ns4168Hpf_40Hz);
    EXPECT_EQ(sim_amplifier_pulses(), 3u);
    EXPECT_EQ(sim_amplifier_state(), SimAmplifierState::On);
    ns4168_power_off(amp);
    free(amp);
}

} // namespace
