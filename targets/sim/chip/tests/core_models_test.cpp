/* Clock controller, cycle counter, SysTick and the interrupt controller with its dispatcher. */

#include <gtest/gtest.h>

#include <sim_chip.h>
#include <stm32u5xx.h>

#include <FreeRTOS.h>
#include <freertos_host.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Drives the simulated chip's core registers with the device header's own macros and checks what
// the models answer: ready bits, clock rates, counters and interrupt delivery. Counter tests
// busy-wait on the host's fine clock; dispatcher tests raise a line, wait for sim_nvic_wait_idle,
// then read the globals that the two USART vectors filled in. Registers and globals outlive a
// single test, so clock, priorities and enables are put back for the tests that follow.
void spin_fine_us(uint64_t us) {
    const uint64_t until = host_time_fine_ns() + us * 1000;
    while (host_time_fine_ns() < until) {
    }
}

struct ReadyCase {
    const char* name;
    SimReg* reg;
    uint32_t on;
    uint32_t ready;
};

TEST(RccModel, EveryOscillatorsReadyBitFollowsItsOnBit) {
    const ReadyCase cases[] = {
        {"HSE", &RCC->CR, RCC_CR_HSEON, RCC_CR_HSERDY},
        {"HSI16", &RCC->CR, RCC_CR_HSION, RCC_CR_HSIRDY},
        {"MSIK", &RCC->CR, RCC_CR_MSIKON, RCC_CR_MSIKRDY},
        {"PLL1", &RCC->CR, RCC_CR_PLL1ON, RCC_CR_PLL1RDY},
        {"LSE", &RCC->BDCR, RCC_BDCR_LSEON, RCC_BDCR_LSERDY},
    };
    // There is no wait between a write and the check after it: the ready bit has to be right at
    // the very next read.
    for (const ReadyCase& c : cases) {
        SCOPED_TRACE(c.name);
        SET_BIT(*c.reg, c.on);
        EXPECT_EQ(READ_BIT(*c.reg, c.ready), c.ready);
        CLEAR_BIT(*c.reg, c.on);
        EXPECT_EQ(READ_BIT(*c.reg, c.ready), 0u);
        /* Ready bits are the hardware's: a write does not set them. */
        SET_BIT(*c.reg, c.ready);
        EXPECT_EQ(READ_BIT(*c.reg, c.ready), 0u);
    }
}

TEST(RccModel, SwitchStatusFollowsOnlyAReadySourceAndSetsTheCoreClock) {
    EXPECT_EQ(sim_rcc_core_clock_hz(), 4000000u);
    CLEAR_BIT(RCC->CR, RCC_CR_PLL1ON);
    WRITE_REG(RCC->PLL1CFGR, RCC_PLLSOURCE_HSE << RCC_PLL1CFGR_PLL1SRC_Pos);
    // The field holds the factor less one, so 9 multiplies by 10, and the 160 MHz expected below
    // means a 16 MHz input.
    WRITE_REG(RCC->PLL1DIVR, 9u << RCC_PLL1DIVR_PLL1N_Pos);
    // The switch is requested while PLL1 is off, so the status must stay on the old source. The
    // request is remembered: turning PLL1 on moves the status without a second write to SW.
    MODIFY_REG(RCC->CFGR1, RCC_CFGR1_SW, RCC_SYSCLKSOURCE_PLL1);
    EXPECT_EQ(READ_BIT(RCC->CFGR1, RCC_CFGR1_SWS), 0u);
    SET_BIT(RCC->CR, RCC_CR_PLL1ON);
    EXPECT_EQ(READ_BIT(RCC->CFGR1, RCC_CFGR1_SWS), RCC_SYSCLKSOURCE_PLL1 << RCC_CFGR1_SWS_Pos);
    EXPECT_EQ(sim_rcc_core_clock_hz(), 160000000u);
    MODIFY_REG(RCC->CFGR2, RCC_CFGR2_HPRE, RCC_HPRE_DIV2);
    EXPECT_EQ(sim_rcc_core_clock_hz(), 80000000u);
    /* Back to the reset clock for the other tests. */
    MODIFY_REG(RCC->CFGR2, RCC_CFGR2_HPRE, 0);
    // Both settings must go back. With the divider still at 2 the core would run at 2 MHz, and the
    // later tests count on 4 MHz.
    MODIFY_REG(RCC->CFGR1, RCC_CFGR1_SW, RCC_SYSCLKSOURCE_MSI);
    EXPECT_EQ(sim_rcc_core_clock_hz(), 4000000u);
}

TEST(RccModel, APartThatNeverGetsReadyEndsInACrashReport) {
    // The statement runs in a child process, so the failed part and the short bound do not reach
    // other tests. The polling loop has no exit of its own; the model must end the process while
    // it spins.
    EXPECT_EXIT(
        {
            sim_rcc_set_ready_bound_ms(20);
            sim_rcc_fail(SimRccPartHse);
            SET_BIT(RCC->CR, RCC_CR_HSEON);
            while (!READ_BIT(RCC->CR, RCC_CR_HSERDY)) {
            }
        },
        testing::ExitedWithCode(70),
        "Simulated chip: HSE never became ready"
    );
    EXPECT_EXIT(
        {
            sim_rcc_set_ready_bound_ms(20);
            sim_rcc_fail(SimRccPartVoltageScaling);
            MODIFY_REG(PWR->VOSR, PWR_VOSR_VOS, 3u << PWR_VOSR_VOS_Pos);
            while (!READ_BIT(PWR->VOSR, PWR_VOSR_VOSRDY)) {
            }
        },
        testing::ExitedWithCode(70),
        "voltage scaling never became ready"
    );
}

TEST(DwtModel, CountsOnlyWhenEnabledAndTakesAnInjectedValueAcrossTheWrap) {
    CLEAR_BIT(DWT->CTRL, DWT_CTRL_CYCCNTENA_Msk);
    WRITE_REG(DWT->CYCCNT, 1234);
    // A running counter would gain about 800 cycles here at 4 MHz.
    spin_fine_us(200);
    EXPECT_EQ(READ_REG(DWT->CYCCNT), 1234u) << "stopped without trace and enable";

    SET_BIT(CoreDebug->DEMCR, CoreDebug_DEMCR_TRCENA_Msk);
    SET_BIT(DWT->CTRL, DWT_CTRL_CYCCNTENA_Msk);
    // This is 256 cycles short of the wrap, so 4000 cycles later the counter stands at 4000 - 256
    // = 3744. A slow host only makes it larger, hence the lower bound.
    WRITE_REG(DWT->CYCCNT, 0xFFFFFF00u);
    spin_fine_us(1000); /* 4000 cycles at 4 MHz */
    const uint32_t after = DWT->CYCCNT;
    EXPECT_LT(after, 0xFFFFFF00u);
    EXPECT_GE(after, 4000u - 256u);
}

TEST(SysTickModel, CountsDownFromReloadAndFlagsEachWrapOnce) {
    WRITE_REG(SysTick->LOAD, 3999); /* 1 ms at 4 MHz */
    WRITE_REG(SysTick->VAL, 0);
    WRITE_REG(SysTick->CTRL, SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_ENABLE_Msk);
    // One and a half periods: the first wrap has happened and the next is about 0.5 ms away, so
    // the second read of CTRL finds the flag still clear.
    spin_fine_us(1500);
    EXPECT_LE(READ_REG(SysTick->VAL), 3999u);
    EXPECT_TRUE(READ_BIT(SysTick->CTRL, SysTick_CTRL_COUNTFLAG_Msk));
    EXPECT_FALSE(READ_BIT(SysTick->CTRL, SysTick_CTRL_COUNTFLAG_Msk)) << "cleared by the read";
    WRITE_REG(SysTick->CTRL, 0);
}

/* ---- dispatcher ---- */

std::atomic<int> usart1_calls{0};
std::atomic<uint32_t> usart1_ipsr{0};
std::atomic<bool> usart1_in_isr{false};
// Calls left before the USART1 vector lowers its own line; at 0 the vector leaves the line alone.
std::atomic<int> usart1_keep_level{0};
// Allocated and never freed, so it outlives static destruction. It has no lock: tests touch it
// before raising a line or after the dispatcher is idle.
std::vector<int>& order = *new std::vector<int>;

} // namespace

extern "C" void USART1_IRQHandler(void) {
    usart1_calls++;
    usart1_ipsr = __get_IPSR();
    usart1_in_isr = xPortIsInsideInterrupt() == pdTRUE;
    order.push_back(USART1_IRQn);
    // Starting from 3, the calls leave 2, 1 and 0, and the third one drops the line. The test for
    // > 0 keeps the count from going negative.
    if (usart1_keep_level > 0 && --usart1_keep_level == 0)
        sim_nvic_set_line(USART1_IRQn, false);
}

extern "C" void USART2_IRQHandler(void) {
    order.push_back(USART2_IRQn);
}

namespace {

class Dispatcher : public testing::Test {
  protected:
    void SetUp() override {
        // Cleared before the lines are enabled, so nothing a vector records afterwards is lost.
        usart1_calls = 0;
        order.clear();
        NVIC_EnableIRQ(USART1_IRQn);
        NVIC_EnableIRQ(USART2_IRQn);
    }
    void TearDown() override {
        NVIC_DisableIRQ(USART1_IRQn);
        NVIC_DisableIRQ(USART2_IRQn);
    }
};

TEST_F(Dispatcher, RunsTheVectorInInterruptContextWithItsExceptionNumber) {
    sim_nvic_pulse(USART1_IRQn);
    ASSERT_TRUE(sim_nvic_wait_idle(2000));
    EXPECT_EQ(usart1_calls, 1);
    // Exception numbers below 16 belong to the core, so interrupt n shows up as 16 + n.
    EXPECT_EQ(usart1_ipsr, 16u + USART1_IRQn);
    EXPECT_TRUE(usart1_in_isr);
    EXPECT_EQ(__get_IPSR(), 0u) << "thread mode outside the vector";
}

TEST_F(Dispatcher, HoldsOffWhileMaskedOrDisabledAndRunsOnceReleased) {
    __disable_irq();
    sim_nvic_pulse(USART1_IRQn);
    // Leaves the dispatcher 20 ms in which a vector that ignored the mask would show up.
    spin_fine_us(20000);
    EXPECT_EQ(usart1_calls, 0);
    __enable_irq();
    ASSERT_TRUE(sim_nvic_wait_idle(2000));
    EXPECT_EQ(usart1_calls, 1);

    NVIC_DisableIRQ(USART1_IRQn);
    sim_nvic_pulse(USART1_IRQn);
    // Idle does not mean nothing is pending: a disabled line keeps its pending bit, and enabling
    // it below delivers that same pulse.
    ASSERT_TRUE(sim_nvic_wait_idle(2000));
    EXPECT_EQ(usart1_calls, 1);
    EXPECT_EQ(NVIC_GetPendingIRQ(USART1_IRQn), 1u);
    NVIC_EnableIRQ(USART1_IRQn);
    ASSERT_TRUE(sim_nvic_wait_idle(2000));
    EXPECT_EQ(usart1_calls, 2);
}

TEST_F(Dispatcher, ALevelSourceRepeatsUntilTheHandlerDropsIt) {
    usart1_keep_level = 3;
    sim_nvic_set_line(USART1_IRQn, true);
    ASSERT_TRUE(sim_nvic_wait_idle(2000));
    EXPECT_EQ(usart1_calls, 3);
}

TEST_F(Dispatcher, TheMoreUrgentPriorityRunsFirst) {
    NVIC_SetPriority(USART1_IRQn, 12);
    NVIC_SetPriority(USART2_IRQn, 4);
    EXPECT_EQ(NVIC_GetPriority(USART2_IRQn), 4u);
    // Masking lets both lines become pending before either is chosen. USART1 is raised first, so
    // order of arrival would give the opposite result; the smaller number, 4, is the more urgent.
    __disable_irq();
    sim_nvic_pulse(USART1_IRQn);
    sim_nvic_pulse(USART2_IRQn);
    __enable_irq();
    ASSERT_TRUE(sim_nvic_wait_idle(2000));
    EXPECT_EQ(order, (std::vector<int>{USART2_IRQn, USART1_IRQn}));
    NVIC_SetPriority(USART1_IRQn, 0);
    NVIC_SetPriority(USART2_IRQn, 0);
}

TEST(NvicRegisters, ClearWordsDisableAndUnpendEverything) {
    __disable_irq(); /* no vector of this test serves SDMMC1 */
    NVIC_EnableIRQ(SDMMC1_IRQn);
    NVIC_SetPendingIRQ(SDMMC1_IRQn);
    // Five words of 32 bits cover 160 lines. Disabling and unpending come before interrupts are
    // unmasked, so SDMMC1 is never delivered.
    for (int i = 0; i < 5; i++) {
        NVIC->ICER[i] = 0xFFFFFFFFu;
        NVIC->ICPR[i] = 0xFFFFFFFFu;
    }
    EXPECT_EQ(NVIC_GetEnableIRQ(SDMMC1_IRQn), 0u);
    EXPECT_EQ(NVIC_GetPendingIRQ(SDMMC1_IRQn), 0u);
    __enable_irq();
}

} // namespace
