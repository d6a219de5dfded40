/* Bring-up: bus gates, clock tree, cycle-counter time, resets and jumps, insomnia, memory. */

#include "hal_test.h"

#include <ruvo_hal.h>
#include <ruvo_hal_bus.h>
#include <ruvo_hal_clock.h>
#include <ruvo_hal_cortex.h>
#include <ruvo_hal_memory.h>
#include <ruvo_hal_power.h>

#include <sim_chip.h>
#include <stm32u5xx.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

using hal_test::crashes;

namespace {

// Puts the bus gates into their early-init state before each test.
class Bus : public testing::Test {
  protected:
    void SetUp() override {
        ruvo_hal_bus_init_early();
    }
};

TEST_F(Bus, AnApbPeripheralEnabledTwiceStopsTheSystem) {
    ruvo_hal_bus_enable(RuvoHalBusUSART1);
    EXPECT_EQ(READ_BIT(RCC->APB2ENR, ruvo_hal_bus[RuvoHalBusUSART1]), 1u << 14);
    // Enabling must also leave the peripheral out of reset.
    EXPECT_EQ(READ_BIT(RCC->APB2RSTR, ruvo_hal_bus[RuvoHalBusUSART1]), 0u);
    // The statement runs in a child process, so the crash leaves the parent's registers alone and
    // the disable below still finds USART1 enabled.
    EXPECT_EXIT(ruvo_hal_bus_enable(RuvoHalBusUSART1), crashes(), "ruvo_check failed");
    ruvo_hal_bus_disable(RuvoHalBusUSART1);
    EXPECT_EXIT(ruvo_hal_bus_disable(RuvoHalBusUSART1), crashes(), "ruvo_check failed");
    // After the disable, a reset is refused as well as a second disable.
    EXPECT_EXIT(ruvo_hal_bus_reset(RuvoHalBusUSART1), crashes(), "ruvo_check failed");
}

// The repeated calls are themselves part of the test: a failed check in either would end the
// process.
TEST_F(Bus, AnAhbPeripheralMayBeEnabledAndDisabledTwice) {
    ruvo_hal_bus_enable(RuvoHalBusSDMMC1);
    ruvo_hal_bus_enable(RuvoHalBusSDMMC1);
    EXPECT_TRUE(READ_BIT(RCC->AHB2ENR1, 1u << 27));
    ruvo_hal_bus_reset(RuvoHalBusSDMMC1);
    ruvo_hal_bus_disable(RuvoHalBusSDMMC1);
    ruvo_hal_bus_disable(RuvoHalBusSDMMC1);
    EXPECT_FALSE(READ_BIT(RCC->AHB2ENR1, 1u << 27));
    EXPECT_TRUE(READ_BIT(RCC->AHB2RSTR1, 1u << 27)) << "disable leaves it held in reset";
}

TEST_F(Bus, GroupRowsWithMaskZeroChangeNothingAndIdsAbove99Stop) {
    const uint32_t before = RCC->AHB2ENR1;
    // These rows have nothing to switch, so both calls must return normally and leave the enable
    // register as it was.
    for (RuvoHalBus bus : {RuvoHalBusAHB2_GRP1, RuvoHalBusPKA, RuvoHalBusOTFDEC1}) {
        ruvo_hal_bus_enable(bus);
        ruvo_hal_bus_disable(bus);
    }
    EXPECT_EQ((uint32_t)RCC->AHB2ENR1, before);
    EXPECT_EXIT(ruvo_hal_bus_enable((RuvoHalBus)100), crashes(), "ruvo_check failed");
}

TEST(BusTable, SpecialRows) {
    EXPECT_EQ(ruvo_hal_bus[RuvoHalBusOTG_HS], 0x4000u);
    EXPECT_EQ(ruvo_hal_bus[RuvoHalBusUSBHS], 0x4000u);
    EXPECT_EQ(ruvo_hal_bus[RuvoHalBusUSBPHY], 0x8000u);
    for (RuvoHalBus group : {RuvoHalBusAPB1_GRP1, RuvoHalBusAPB1_GRP2, RuvoHalBusAPB3_GRP1})
        EXPECT_EQ(ruvo_hal_bus[group], 0xFFFFFFFFu);
    for (RuvoHalBus group :
         {RuvoHalBusAHB1_GRP1,
          RuvoHalBusAHB2_GRP1,
          RuvoHalBusAHB3_GRP1,
          RuvoHalBusAHB2_GRP2,
          RuvoHalBusAPB2_GRP1})
        EXPECT_EQ(ruvo_hal_bus[group], 0u);
    /* Every other row is one bit. */
    for (int bus = 0; bus < RuvoHalBusMAX; bus++) {
        const uint32_t mask = ruvo_hal_bus[bus];
        if (mask != 0 && mask != 0xFFFFFFFFu) {
            // Clearing the lowest set bit leaves zero only for a single-bit mask: 0x4000 & 0x3FFF
            // is 0, while 0x6000 & 0x5FFF leaves 0x4000.
            EXPECT_EQ(mask & (mask - 1), 0u) << "row " << bus;
        }
    }
}

class Clock : public testing::Test {
  protected:
    void SetUp() override {
        ruvo_hal_bus_init_early();
        ruvo_hal_cortex_init_early();
        ruvo_hal_clock_init_early();
        // Cleared just before the last step, so that the log checked by a test does not hold lines
        // from the early stages.
        hal_test::log_clear();
        ruvo_hal_clock_init();
    }
};

TEST_F(Clock, TheTreeRunsAt160MHz) {
    EXPECT_EQ(SystemCoreClock, 160000000u);
    EXPECT_EQ(ruvo_hal_cortex_instructions_per_microsecond(), 160u);
    // The firmware's own figure and the simulator's must agree, so a wrong SystemCoreClock cannot
    // pass unnoticed.
    EXPECT_EQ(sim_rcc_core_clock_hz(), 160000000u);
    // A 1 ms tick at 160 MHz takes 160,000 cycles. SysTick counts from LOAD down to 0, so the
    // register holds one less.
    EXPECT_EQ(READ_REG(SysTick->LOAD), 159999u);
    EXPECT_TRUE(READ_BIT(SysTick->CTRL, SysTick_CTRL_TICKINT_Msk));
    EXPECT_EQ(READ_BIT(FLASH->ACR, FLASH_ACR_LATENCY), 4u);
    EXPECT_TRUE(READ_BIT(RCC->CR, RCC_CR_MSIKRDY));
    EXPECT_EQ(READ_BIT(RCC->ICSCR1, RCC_ICSCR1_MSIKRANGE), 15u << RCC_ICSCR1_MSIKRANGE_Pos);
    // The log puts a colour reset between the tag and the text, so the searched string has to
    // contain it.
    EXPECT_NE(hal_test::log_text().find("[RuvoHalClock] \033[0mInit OK"), std::string::npos)
        << hal_test::log_text();
}

TEST_F(Clock, KernelClocksAreAnsweredOnlyForTheExpectedConfiguration) {
    // Selects the clock sources that the two queries expect; without them the queries would stop
    // the system.
    SET_BIT(RCC->CCIPR2, RCC_CCIPR2_SDMMCSEL);
    MODIFY_REG(RCC->CCIPR2, RCC_CCIPR2_SAI1SEL, RCC_SAI1CLKSOURCE_PLL1P << RCC_CCIPR2_SAI1SEL_Pos);
    EXPECT_EQ(ruvo_hal_clock_get_freq(RuvoHalClockHwSdMmc12), 160000000u);
    EXPECT_EQ(ruvo_hal_clock_get_freq(RuvoHalClockHwSAI1), 160000000u);
    EXPECT_EXIT(ruvo_hal_clock_get_freq((RuvoHalClockHW)2), crashes(), "Unknown hardware");
    // Each block spoils one setting inside its child process, so the next case starts again from
    // the valid configuration.
    EXPECT_EXIT(
        {
            CLEAR_BIT(RCC->CCIPR2, RCC_CCIPR2_SDMMCSEL);
            ruvo_hal_clock_get_freq(RuvoHalClockHwSdMmc12);
        },
        crashes(),
        "ruvo_check failed"
    );
    EXPECT_EXIT(
        {
            MODIFY_REG(RCC->PLL1DIVR, RCC_PLL1DIVR_PLL1N, 19u);
            ruvo_hal_clock_get_freq(RuvoHalClockHwSAI1);
        },
        crashes(),
        "ruvo_check failed"
    );
}

// Uses no fixture, because the Clock fixture would already have started the clocks before the
// failure could be arranged.
TEST(ClockStart, AnOscillatorThatNeverStartsEndsInACrashReport) {
    EXPECT_EXIT(
        {
            sim_rcc_set_ready_bound_ms(50);
            sim_rcc_fail(SimRccPartPll1);
            ruvo_hal_bus_init_early();
            ruvo_hal_clock_init();
        },
        crashes(),
        "Simulated chip: PLL1 never became ready"
    );
}

struct LimitCase {
    uint32_t microseconds;
    bool accepted;
};

TEST_F(Clock, DelaysAndTimeoutsFitIn32BitsOfCycles) {
    // At 160 cycles per microsecond, 26,843,544 us is 4,294,967,040 cycles. The first refused
    // value is 4,294,967,295 / 160 rounded down, so the limit itself is excluded. The largest
    // input would overflow the product many times over.
    const LimitCase cases[] = {{26843544, true}, {26843545, false}, {0xFFFFFFFFu, false}};
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.microseconds);
        if (c.accepted) {
            const RuvoHalCortexTimer timer = ruvo_hal_cortex_timer_get(c.microseconds);
            EXPECT_EQ(timer.value, c.microseconds * 160u);
            EXPECT_FALSE(ruvo_hal_cortex_timer_is_expired(timer));
        } else {
            EXPECT_EXIT(ruvo_hal_cortex_timer_get(c.microseconds), crashes(), "ruvo_check failed");
            EXPECT_EXIT(ruvo_hal_cortex_delay_us(c.microseconds), crashes(), "ruvo_check failed");
        }
    }
}

TEST_F(Clock, ATimerStartedJustBeforeTheWrapRunsItsFullValue) {
    /* The counter runs on with the host's clock: a timer of 2 s leaves a loaded machine room
     * to preempt the test, and its end is reached by moving the counter, not by waiting. */
    const uint32_t duration_us = 2000000u;
    WRITE_REG(DWT->CYCCNT, 0xFFFFFFFFu - 8000u); /* 50 us before the wrap */
    const RuvoHalCortexTimer timer = ruvo_hal_cortex_timer_get(duration_us);
    EXPECT_FALSE(ruvo_hal_cortex_timer_is_expired(timer));
    // 300 us is 48,000 cycles, of which about 8,000 reach the wrap, so the counter ends near
    // 40,000, far below timer.start.
    hal_test::spin_us(300);
    EXPECT_LT((uint32_t)DWT->CYCCNT, timer.start) << "the counter wrapped";
    EXPECT_FALSE(ruvo_hal_cortex_timer_is_expired(timer));
    // The sum wraps in 32 bits: the duration is 320,000,000 cycles, so from a start near
    // 4,294,959,295 the counter is set to about 319,990,399.
    WRITE_REG(DWT->CYCCNT, timer.start + duration_us * 160u - 1600u); /* 10 us before the end */
    EXPECT_LT((uint32_t)DWT->CYCCNT, timer.start) << "still past the wrap";
    // 20 us is 3,200 cycles, enough to cross the 1,600 that remain.
    hal_test::spin_us(20);
    EXPECT_TRUE(ruvo_hal_cortex_timer_is_expired(timer));
}

TEST_F(Clock, ADelaySpinsAtLeastItsTime) {
    const uint32_t start = DWT->CYCCNT;
    ruvo_hal_cortex_delay_us(500);
    // The unsigned difference stays right even if the counter wraps in between. Only the lower
    // bound of 80,000 cycles is tested, because preemption can make the delay longer.
    EXPECT_GE((uint32_t)(DWT->CYCCNT - start), 500u * 160u);
}

TEST(Insomnia, CountsHoldersWithinTheByte) {
    EXPECT_TRUE(ruvo_hal_power_sleep_available());
    // With no holder, an exit would take the count below zero and must stop the system.
    EXPECT_EXIT(ruvo_hal_power_insomnia_exit(), crashes(), "ruvo_check failed");
    ruvo_hal_power_insomnia_enter();
    EXPECT_FALSE(ruvo_hal_power_sleep_available());
    ruvo_hal_power_insomnia_exit();
    EXPECT_TRUE(ruvo_hal_power_sleep_available());
    // The child starts with no holders. A byte counts to 255, so the 256th enter has to stop
    // instead of wrapping to 0, which would allow sleep again.
    EXPECT_EXIT(
        {
            for (int i = 0; i < 256; i++)
                ruvo_hal_power_insomnia_enter();
        },
        crashes(),
        "ruvo_check failed"
    );
}

TEST(Memory, OneHeapRegionAndNoPool) {
    const RuvoHalMemoryRegion* region = ruvo_hal_memory_get_region(0);
    ASSERT_NE(region, nullptr);
    EXPECT_NE(region->start, nullptr);
    EXPECT_GT(region->size_bytes, 0u);
    // The region must end below 4 GiB, so its addresses fit in 32 bits even on a 64-bit host.
    EXPECT_LT((uintptr_t)region->start + region->size_bytes, 1ull << 32);
    // Without a pool, an allocation answers null and both size queries answer 0.
    EXPECT_EQ(ruvo_hal_memory_alloc(64), nullptr);
    EXPECT_EQ(ruvo_hal_memory_get_free(), 0u);
    EXPECT_EQ(ruvo_hal_memory_max_pool_block(), 0u);
    EXPECT_EQ(ruvo_hal_memory_get_heap_track_mode(), RuvoHalMemoryHeapTrackModeNone);
    EXPECT_EXIT(ruvo_hal_memory_get_region(1), crashes(), "ruvo_check failed");
}

// Ends the process with a status of its own, so the test can tell a requested reset from a crash.
void reset_ends_with_43(void) {
    fputs("reset requested\n", stderr);
    _exit(43);
}

TEST(Reset, ASystemResetReachesTheSimulator) {
    EXPECT_EXIT(
        {
            sim_reset_set_handler(reset_ends_with_43);
            ruvo_hal_power_reset();
        },
        testing::ExitedWithCode(43),
        "reset requested"
    );
}

TEST(Jump, EachImageEndsTheProcessWithItsOwnStatus) {
    EXPECT_EXIT(
        ruvo_hal_cortex_jump(RuvoHalCortexJumpDFU), testing::ExitedWithCode(80), "system bootloader"
    );
    EXPECT_EXIT(
        ruvo_hal_cortex_jump(RuvoHalCortexJumpFlash), testing::ExitedWithCode(81), "flash image"
    );
    // 3 names no image, so the jump must stop instead of picking one.
    EXPECT_EXIT(ruvo_hal_cortex_jump((RuvoHalCortexJumpType)3), crashes(), "Invalid parameter");
}

const uint8_t ram_image[] = {0x00, 0x00, 0x27, 0x20, 0x41, 0x01, 0x00, 0x20, 0xAB};

// Runs in the death test's child. The record path and the image must both be in place before the
// jump, which does not return.
[[noreturn]] void jump_to_ram_image(const char* record) {
    setenv("ZOLT_SIM_IMAGE_RECORD", record, 1);
    memcpy((void*)(uintptr_t)SRAM1_BASE, ram_image, sizeof(ram_image));
    ruvo_hal_cortex_jump(RuvoHalCortexJumpSRAM);
}

TEST(Jump, TheRamImageIsHandedToTheSimulator) {
    /* The death test's child runs this body again: it takes the parent's file from the
     * environment. */
    std::string path;
    if (const char* inherited = getenv("HAL_TEST_IMAGE_FILE")) {
        path = inherited;
    } else {
        // mkstemp replaces the six X characters in place, so the string must be writable and holds
        // the real path afterwards.
        std::string name = testing::TempDir() + "hal_image_XXXXXX";
        const int fd = mkstemp(name.data());
        ASSERT_GE(fd, 0);
        close(fd);
        path = name;
        // Exported before the death test, so the child's second run of this body uses the same
        // file and does not create another.
        setenv("HAL_TEST_IMAGE_FILE", name.c_str(), 1);
    }
    EXPECT_EXIT(jump_to_ram_image(path.c_str()), testing::ExitedWithCode(82), "RAM image");
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    unlink(path.c_str());
    // Removed so that a repeated run in this process creates a new file and does not look for the
    // deleted one.
    unsetenv("HAL_TEST_IMAGE_FILE");
    // The explicit size is needed because the image contains zero bytes, at which a plain C string
    // would end. Equality covers the length too.
    EXPECT_EQ(content.str(), std::string((const char*)ram_image, sizeof(ram_image)));
}

TEST(Stages, BothStagesRunWithTheirLogLinesInOrder) {
    EXPECT_EXIT(
        {
            ruvo_hal_init_early();
            ruvo_hal_init();
            const std::string log = hal_test::log_text();
            const bool ordered = std::regex_search(
                log,
                std::regex("\\[RuvoHalOs\\] .*Init OK[^]*\\[MPU\\] .*Init OK[^]*"
                           "\\[RuvoHalClock\\] .*Init OK[^]*\\[RuvoHalInterrupt\\] .*Init OK")
            );
            fprintf(stderr, ordered ? "stages in order\n" : "stages out of order\n");
            _exit(SystemCoreClock == 160000000u ? 0 : 1);
        },
        testing::ExitedWithCode(0),
        "stages in order"
    );
}

} // namespace
