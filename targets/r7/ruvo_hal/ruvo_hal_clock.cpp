/*
 * Takes the chip from its 4 MHz reset clock to 160 MHz and keeps SysTick at 1 kHz on both. The
 * early stage sets up the tick without its interrupt; the full stage raises flash latency and
 * voltage, starts the oscillators and PLL1, switches over, then reprograms the tick.
 * SystemCoreClock is the shared record of the current speed, and the cycle-counter delays scale by
 * it. The frequency query checks the registers against the constants used here instead of
 * computing a rate.
 */
#include "ruvo_hal_clock.h"

#include "ruvo_hal_bus.h"

#include <check.h>
#include <log.h>

#include <stm32u5xx.h>

#define TAG "RuvoHalClock"

#define RESET_CLOCK_HZ      4000000UL
#define SYSTEM_CLOCK_HZ     160000000UL
#define TICK_RATE_HZ        1000UL
#define PLL1_M_FIELD        0UL /* divide by 1 */
#define PLL1_N_FIELD        9UL /* multiply by 10 */
#define PLL1_P_FIELD        0UL /* divide by 1 */
#define PLL1_R_FIELD        0UL /* divide by 1 */
#define MSI_TRIM_VALUE      16UL
#define MSIK_RANGE_100KHZ   15UL
#define VOS_RANGE1          3UL
#define CLOCK_SWITCH_SETTLE 80

uint32_t SystemCoreClock = RESET_CLOCK_HZ;

void ruvo_hal_clock_init_early(void) {
    SystemCoreClock = RESET_CLOCK_HZ;
    // SysTick counts from LOAD down to zero inclusive, hence the minus one: 4000000 / 1000 - 1 =
    // 3999.
    WRITE_REG(SysTick->LOAD, SystemCoreClock / TICK_RATE_HZ - 1);
    WRITE_REG(SysTick->VAL, 0);
    WRITE_REG(SysTick->CTRL, SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_ENABLE_Msk);
}

void ruvo_hal_clock_deinit_early(void) {}

void ruvo_hal_clock_init(void) {
    /* 1. No tick while the clock changes; I/O supply 2 valid. */
    CLEAR_BIT(SysTick->CTRL, SysTick_CTRL_TICKINT_Msk);
    // SYSCFG is an APB peripheral, so this fails its check if SYSCFG is already on;
    // ruvo_hal_clock_init therefore runs once after ruvo_hal_bus_init_early.
    ruvo_hal_bus_enable(RuvoHalBusSYSCFG);
    SET_BIT(PWR->SVMCR, PWR_SVMCR_IO2SV);

    /* 2. Flash wait states for 160 MHz. */
    MODIFY_REG(FLASH->ACR, FLASH_ACR_LATENCY, FLASH_ACR_LATENCY_4WS);
    // Waits until the new latency reads back, since flash must be slow enough before the core
    // speeds up.
    while (READ_BIT(FLASH->ACR, FLASH_ACR_LATENCY) != FLASH_ACR_LATENCY_4WS) {
    }

    /* 3. Voltage range 1. */
    MODIFY_REG(PWR->VOSR, PWR_VOSR_VOS, VOS_RANGE1 << PWR_VOSR_VOS_Pos);
    while (!READ_BIT(PWR->VOSR, PWR_VOSR_VOSRDY)) {
    }

    /* 4. The 16 MHz crystal. */
    SET_BIT(RCC->CR, RCC_CR_HSEON);
    while (!READ_BIT(RCC->CR, RCC_CR_HSERDY)) {
    }

    /* 5. The 32.768 kHz crystal at the lowest drive, also feeding the system. */
    MODIFY_REG(RCC->BDCR, RCC_BDCR_LSEDRV, 0);
    SET_BIT(RCC->BDCR, RCC_BDCR_LSESYSEN);
    SET_BIT(RCC->BDCR, RCC_BDCR_LSEON);
    while (!READ_BIT(RCC->BDCR, RCC_BDCR_LSERDY)) {
    }

    /* 6. PLL1 from HSE: 16 MHz / 1 * 10 = 160 MHz on R and P. */
    WRITE_REG(
        RCC->PLL1CFGR,
        (RCC_PLLSOURCE_HSE << RCC_PLL1CFGR_PLL1SRC_Pos) |
            (RCC_PLLVCIRANGE_8_16MHZ << RCC_PLL1CFGR_PLL1RGE_Pos) |
            (PLL1_M_FIELD << RCC_PLL1CFGR_PLL1M_Pos) | (0UL << RCC_PLL1CFGR_PLL1MBOOST_Pos) |
            RCC_PLL1CFGR_PLL1PEN | RCC_PLL1CFGR_PLL1REN
    );
    // Written while PLL1 is still off, as its dividers must not change when it runs. The fields
    // hold the factor minus one, so N = 9 multiplies by 10. The Q divider keeps its value.
    MODIFY_REG(
        RCC->PLL1DIVR,
        RCC_PLL1DIVR_PLL1N | RCC_PLL1DIVR_PLL1P | RCC_PLL1DIVR_PLL1R,
        (PLL1_N_FIELD << RCC_PLL1DIVR_PLL1N_Pos) | (PLL1_P_FIELD << RCC_PLL1DIVR_PLL1P_Pos) |
            (PLL1_R_FIELD << RCC_PLL1DIVR_PLL1R_Pos)
    );
    SET_BIT(RCC->CR, RCC_CR_PLL1ON);
    while (!READ_BIT(RCC->CR, RCC_CR_PLL1RDY)) {
    }

    /* 7. Switch with the AHB halved, let it settle, then every bus at full speed. */
    MODIFY_REG(RCC->CFGR2, RCC_CFGR2_HPRE, RCC_HPRE_DIV2 << RCC_CFGR2_HPRE_Pos);
    MODIFY_REG(RCC->CFGR1, RCC_CFGR1_SW, RCC_SYSCLKSOURCE_PLL1 << RCC_CFGR1_SW_Pos);
    // SWS reports the clock actually in use, while SW only holds the request.
    while (READ_BIT(RCC->CFGR1, RCC_CFGR1_SWS) != (RCC_SYSCLKSOURCE_PLL1 << RCC_CFGR1_SWS_Pos)) {
    }
    // The core runs at 80 MHz here, so 80 NOPs last about a microsecond before the step to 160
    // MHz.
    for (int i = 0; i < CLOCK_SWITCH_SETTLE; i++)
        __NOP();
    MODIFY_REG(RCC->CFGR2, RCC_CFGR2_HPRE | RCC_CFGR2_PPRE1 | RCC_CFGR2_PPRE2, RCC_HPRE_DIV1);
    MODIFY_REG(RCC->CFGR3, RCC_CFGR3_PPRE3, 0);

    /* 8. The tick at the new clock. */
    SystemCoreClock = SYSTEM_CLOCK_HZ;
    // 160000000 / 1000 - 1 = 159999, which fits SysTick's 24-bit reload. SystemCoreClock must be
    // updated before this line.
    WRITE_REG(SysTick->LOAD, SystemCoreClock / TICK_RATE_HZ - 1);
    WRITE_REG(SysTick->VAL, 0);
    WRITE_REG(SysTick->CTRL, SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_ENABLE_Msk);
    SET_BIT(SysTick->CTRL, SysTick_CTRL_TICKINT_Msk);

    /* 9. HSI16. */
    SET_BIT(RCC->CR, RCC_CR_HSION);
    while (!READ_BIT(RCC->CR, RCC_CR_HSIRDY)) {
    }

    /* 10. MSIK at 100 kHz, range taken from ICSCR1. */
    SET_BIT(RCC->ICSCR1, RCC_ICSCR1_MSIRGSEL);
    MODIFY_REG(RCC->ICSCR2, RCC_ICSCR2_MSITRIM0, MSI_TRIM_VALUE << RCC_ICSCR2_MSITRIM0_Pos);
    MODIFY_REG(RCC->ICSCR1, RCC_ICSCR1_MSIKRANGE, MSIK_RANGE_100KHZ << RCC_ICSCR1_MSIKRANGE_Pos);
    SET_BIT(RCC->CR, RCC_CR_MSIKON);
    while (!READ_BIT(RCC->CR, RCC_CR_MSIKRDY)) {
    }

    RUVO_LOG_I(TAG, "Init OK");
}

// Call it after ruvo_hal_clock_init and after the peripheral's clock source is selected, otherwise
// a check fails. An unknown hw crashes.
uint32_t ruvo_hal_clock_get_freq(RuvoHalClockHW hw) {
    if (hw == RuvoHalClockHwSdMmc12) {
        ruvo_check(READ_BIT(RCC->CCIPR2, RCC_CCIPR2_SDMMCSEL) == RCC_CCIPR2_SDMMCSEL);
    } else if (hw == RuvoHalClockHwSAI1) {
        ruvo_check(
            READ_BIT(RCC->CCIPR2, RCC_CCIPR2_SAI1SEL) ==
            (RCC_SAI1CLKSOURCE_PLL1P << RCC_CCIPR2_SAI1SEL_Pos)
        );
    } else {
        ruvo_crash("Unknown hardware");
    }
    const uint32_t cfgr = READ_REG(RCC->PLL1CFGR);
    const uint32_t divr = READ_REG(RCC->PLL1DIVR);
    // The constant returned below holds only for this exact setup: 16 MHz / 1 * 10 / 1 = 160 MHz.
    // Changing a PLL1 field means changing SYSTEM_CLOCK_HZ too.
    ruvo_check((cfgr & RCC_PLL1CFGR_PLL1SRC) == (RCC_PLLSOURCE_HSE << RCC_PLL1CFGR_PLL1SRC_Pos));
    ruvo_check((cfgr & RCC_PLL1CFGR_PLL1M) == (PLL1_M_FIELD << RCC_PLL1CFGR_PLL1M_Pos));
    ruvo_check((divr & RCC_PLL1DIVR_PLL1N) == (PLL1_N_FIELD << RCC_PLL1DIVR_PLL1N_Pos));
    ruvo_check((divr & RCC_PLL1DIVR_PLL1P) == (PLL1_P_FIELD << RCC_PLL1DIVR_PLL1P_Pos));
    return SYSTEM_CLOCK_HZ;
}
