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

/* The nominal length of a power-on: the reset low, the pulses and the settling time. */
uint64_t nominal_us(Ns4168Hpf hpf) {
    return 120u + 10u * ((uint32_t)hpf - 1) + 10000u;
}

/* Powers on; returns how long the call took and the rising edges it made. A host that took the
 * processor away from the driver for a millisecond in the middle of a train stretched a 5 us
 * high past the amplifier's latch time, which the part itself would read as a shorter train:
 * such a run says nothing of the driver, and it is made again (a few times at most). Only a run
 * the host stretched is made again: a driver that is itself slow stretches every one and fails. */
uint64_t power_on_unstretched(NS4168* amp, Ns4168Hpf hpf, uint64_t* edges) {
    uint64_t took_us = 0;
    for (int attempt = 0; attempt < 5; attempt++) {
        const uint64_t edges_before = sim_amplifier_rising_edges();
        const uint64_t t0 = host_time_fine_ns();
        ns4168_power_on(amp, hpf);
        took_us = (host_time_fine_ns() - t0) / 1000;
        *edges = sim_amplifier_rising_edges() - edges_before;
        if (took_us < nominal_us(hpf) + 900u)
            break;
    }
    return took_us;
}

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
        uint64_t edges = 0;
        const uint64_t took_us = power_on_unstretched(amp, c.hpf, &edges);
        EXPECT_EQ(edges, (uint64_t)c.hpf) << c.mode;
        EXPECT_EQ(sim_amplifier_pulses(), (uint32_t)c.hpf) << c.mode;
        EXPECT_STREQ(sim_amplifier_mode_name(sim_amplifier_pulses()), c.mode);
        /* The call returns after the 10 ms settling time, with the mode taken. */
        EXPECT_GE(took_us, nominal_us(c.hpf)) << c.mode;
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
    uint64_t edges = 0;
    power_on_unstretched(amp, Ns4168Hpf_40Hz, &edges);
    EXPECT_EQ(sim_amplifier_pulses(), 3u);
    EXPECT_EQ(sim_amplifier_state(), SimAmplifierState::On);
    ns4168_power_off(amp);
    free(amp);
}

} // namespace
