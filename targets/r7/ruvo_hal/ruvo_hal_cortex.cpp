/*
 * Provides busy-wait delays, timeouts, reset and image jumps on top of the core registers. Delays
 * and timers read the DWT cycle counter, so ruvo_hal_cortex_init_early must run first. They
 * convert microseconds with SystemCoreClock, which must match the real clock.
 */
#include "ruvo_hal_cortex.h"

#include <check.h>

#include <stm32u5xx.h>

#define NVIC_INTERRUPT_WORDS 5

void ruvo_hal_cortex_init_early(void) {
    // TRCENA powers the DWT unit, so it comes before the counter writes.
    SET_BIT(CoreDebug->DEMCR, CoreDebug_DEMCR_TRCENA_Msk | CoreDebug_DEMCR_MON_EN_Msk);
    WRITE_REG(DWT->CYCCNT, 0);
    SET_BIT(DWT->CTRL, DWT_CTRL_CYCCNTENA_Msk);
    SET_BIT(FLASH->ACR, FLASH_ACR_PRFTEN);
    /* Direct-mapped (1-way) instruction cache. */
    CLEAR_BIT(ICACHE->CR, ICACHE_CR_WAYSEL);
    SET_BIT(ICACHE->CR, ICACHE_CR_EN);
}

static uint32_t cycles_per_microsecond(void) {
    return SystemCoreClock / 1000000U;
}

void ruvo_hal_cortex_delay_us(uint32_t microseconds) {
    const uint32_t per_us = cycles_per_microsecond();
    // Keeps the product within 32 bits: at 160 cycles per microsecond the largest accepted delay
    // is 26843544.
    ruvo_check(microseconds < UINT32_MAX / per_us);
    const uint32_t start = DWT->CYCCNT;
    const uint32_t cycles = microseconds * per_us;
    // Unsigned subtraction survives a counter wrap: from 0xFFFFFFF0 to 0x10 gives 32 cycles.
    while ((uint32_t)(DWT->CYCCNT - start) < cycles) {
    }
}

uint32_t ruvo_hal_cortex_instructions_per_microsecond(void) {
    return cycles_per_microsecond();
}

RuvoHalCortexTimer ruvo_hal_cortex_timer_get(uint32_t timeout_us) {
    const uint32_t per_us = cycles_per_microsecond();
    ruvo_check(timeout_us < UINT32_MAX / per_us);
    RuvoHalCortexTimer timer;
    timer.start = DWT->CYCCNT;
    timer.value = timeout_us * per_us;
    return timer;
}

// A timeout of zero is expired at once.
bool ruvo_hal_cortex_timer_is_expired(RuvoHalCortexTimer cortex_timer) {
    return (uint32_t)(DWT->CYCCNT - cortex_timer.start) >= cortex_timer.value;
}

void ruvo_hal_cortex_system_reset(void) {
    NVIC_SystemReset();
}

void ruvo_hal_cortex_jump(RuvoHalCortexJumpType jump_type) {
    __disable_irq();
    WRITE_REG(SysTick->CTRL, 0);
    for (uint32_t i = 0; i < NVIC_INTERRUPT_WORDS; i++) {
        // Disabled before the pending bits are cleared, so no line stays armed; five words cover
        // 160 interrupts.
        NVIC->ICER[i] = 0xFFFFFFFFUL;
        NVIC->ICPR[i] = 0xFFFFFFFFUL;
    }
    /* The next image starts with the USB-C dead-battery pull-downs, as after reset. */
    CLEAR_BIT(PWR->UCPDR, PWR_UCPDR_UCPD_DBDIS);
    SET_BIT(ICACHE->CR, ICACHE_CR_CACHEINV);
    while (READ_BIT(ICACHE->SR, ICACHE_SR_BUSYF)) {
    }
    CLEAR_BIT(ICACHE->CR, ICACHE_CR_EN);

    uint32_t address = 0;
    switch (jump_type) {
    case RuvoHalCortexJumpDFU:
        address = SYSTEM_BOOTLOADER;
        break;
    case RuvoHalCortexJumpSRAM:
        address = SRAM1_BASE;
        break;
    case RuvoHalCortexJumpFlash:
        address = FLASH_BASE;
        break;
    default:
        ruvo_crash("Invalid parameter");
    }
    WRITE_REG(SCB->VTOR, address);
    __DSB();
    __ISB();
    __set_BASEPRI(0);
    // Selects the main stack and privileged thread mode; the ISB makes it effective before the
    // hand-over.
    __set_CONTROL(0);
    __ISB();
    sim_cortex_start_image(address);
    ruvo_crash("Jump failed");
}

void ruvo_hal_debug_enable(void) {
    SET_BIT(DBGMCU->CR, DBGMCU_CR_DBG_STOP | DBGMCU_CR_DBG_STANDBY);
}

void ruvo_hal_debug_disable(void) {
    CLEAR_BIT(DBGMCU->CR, DBGMCU_CR_DBG_STOP | DBGMCU_CR_DBG_STANDBY);
}
