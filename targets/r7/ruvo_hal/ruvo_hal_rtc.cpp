/*
 * Keeps the calendar on the low-speed crystal and converts between its BCD registers and DateTime.
 * ruvo_hal_rtc_init_early selects the clock source and turns on the RTC clocks; ruvo_hal_rtc_init
 * needs them, sets the prescalers and writes a first date when the backup marker is missing.
 * Calendar and prescaler writes follow one order: unlock, enter init mode, write, leave init mode,
 * lock.
 */
#include "ruvo_hal_rtc.h"

#include "ruvo_hal_bus.h"

#include <check.h>
#include <kernel.h>
#include <log.h>

#include <stm32u5xx.h>

#define TAG "RuvoHalRtc"

#define RTC_ASYNCH_PREDIV 127UL
#define RTC_SYNCH_PREDIV  255UL

// Tens go to the high nibble and units to the low one: 59 becomes 0x59. Two digits hold 0 to 99.
static uint32_t to_bcd(uint32_t value) {
    return ((value / 10U) << 4) | (value % 10U);
}

static uint8_t from_bcd(uint32_t value) {
    return (uint8_t)(((value >> 4) & 0xFU) * 10U + (value & 0xFU));
}

void ruvo_hal_rtc_init_early(void) {
    // RTCSEL can be changed only after a backup-domain reset, which also wipes the calendar and
    // the backup registers. The block is therefore skipped when LSE is already selected, so the
    // time survives an ordinary restart.
    if ((READ_REG(RCC->BDCR) & RCC_BDCR_RTCSEL) != RCC_BDCR_RTCSEL_LSE) {
        const bool pwr_was_off = !READ_BIT(RCC->AHB3ENR, ruvo_hal_bus[RuvoHalBusPWR]);
        if (pwr_was_off)
            ruvo_hal_bus_enable(RuvoHalBusPWR);
        // The backup domain is write-protected until DBP is set, and the BDCR writes in this block
        // depend on it.
        SET_BIT(PWR->DBPR, PWR_DBPR_DBP);
        while (!READ_BIT(PWR->DBPR, PWR_DBPR_DBP)) {
        }
        SET_BIT(RCC->BDCR, RCC_BDCR_BDRST);
        CLEAR_BIT(RCC->BDCR, RCC_BDCR_BDRST);
        MODIFY_REG(RCC->BDCR, RCC_BDCR_LSEDRV, 0);
        SET_BIT(RCC->BDCR, RCC_BDCR_LSEON);
        while (!READ_BIT(RCC->BDCR, RCC_BDCR_LSERDY)) {
        }
        MODIFY_REG(RCC->BDCR, RCC_BDCR_RTCSEL, RCC_BDCR_RTCSEL_LSE);
        if (pwr_was_off)
            ruvo_hal_bus_disable(RuvoHalBusPWR);
    }
    SET_BIT(RCC->BDCR, RCC_BDCR_RTCEN);
    /* The RTC's APB clock (its sleep-mode clock follows it in this model). */
    if (!READ_BIT(RCC->APB3ENR, ruvo_hal_bus[RuvoHalBusRTCAPB]))
        ruvo_hal_bus_enable(RuvoHalBusRTCAPB);
}

void ruvo_hal_rtc_deinit_early(void) {}

static void rtc_unlock(void) {
    WRITE_REG(RTC->WPR, RTC_WPR_KEY1);
    WRITE_REG(RTC->WPR, RTC_WPR_KEY2);
}

static void rtc_lock(void) {
    WRITE_REG(RTC->WPR, RTC_WPR_LOCK);
}

static void rtc_enter_init(void) {
    SET_BIT(RTC->ICSR, RTC_ICSR_INIT);
    while (!READ_BIT(RTC->ICSR, RTC_ICSR_INITF)) {
    }
}

static void rtc_exit_init(void) {
    CLEAR_BIT(RTC->ICSR, RTC_ICSR_INIT);
    // The shadow registers are refreshed some time after init mode ends, so a read straight away
    // could still return the old time. With BYPSHAD set, reads bypass the shadows and there is
    // nothing to wait for.
    if (!READ_BIT(RTC->CR, RTC_CR_BYPSHAD)) {
        CLEAR_BIT(RTC->ICSR, RTC_ICSR_RSF);
        while (!READ_BIT(RTC->ICSR, RTC_ICSR_RSF)) {
        }
    }
}

void ruvo_hal_rtc_init(void) {
    rtc_unlock();
    rtc_enter_init();
    CLEAR_BIT(RTC->CR, RTC_CR_FMT);
    // The crystal's 32,768 Hz is divided by (127 + 1) * (255 + 1) = 32,768, which gives 1 Hz.
    WRITE_REG(
        RTC->PRER,
        (RTC_ASYNCH_PREDIV << RTC_PRER_PREDIV_A_Pos) | (RTC_SYNCH_PREDIV << RTC_PRER_PREDIV_S_Pos)
    );
    rtc_exit_init();
    rtc_lock();

    CLEAR_BIT(TAMP->PRIVCFGR, TAMP_PRIVCFGR_BKPRWPRIV | TAMP_PRIVCFGR_BKPWPRIV);
    CLEAR_BIT(TAMP->SECCFGR, TAMP_SECCFGR_BKPRWSEC | TAMP_SECCFGR_BKPWSEC);
    WRITE_REG(RTC->PRIVCFGR, 0);

    // The backup registers are lost together with the calendar, so a missing marker means that no
    // valid date is held. 1 January 2025 was a Wednesday, hence weekday 3.
    if (READ_REG(TAMP->BKP0R) != RUVO_HAL_RTC_MARKER) {
        WRITE_REG(TAMP->BKP0R, RUVO_HAL_RTC_MARKER);
        DateTime first = {
            .hour = 0,
            .minute = 0,
            .second = 0,
            .day = 1,
            .month = 1,
            .year = 2025,
            .weekday = 3,
        };
        ruvo_hal_rtc_set_datetime(&first);
    }
    RUVO_LOG_I(TAG, "Init OK");
}

void ruvo_hal_rtc_get_datetime(DateTime* datetime) {
    ruvo_check(!ruvo_kernel_is_irq_or_masked());
    ruvo_check(datetime);
    RUVO_CRITICAL_ENTER();
    /* Reading TR freezes DR until DR is read: the pair is consistent. */
    const uint32_t tr = READ_REG(RTC->TR);
    const uint32_t dr = READ_REG(RTC->DR);
    RUVO_CRITICAL_EXIT();
    datetime->second = from_bcd(tr & 0x7FU);
    datetime->minute = from_bcd((tr >> RTC_TR_MNU_Pos) & 0x7FU);
    datetime->hour = from_bcd((tr >> RTC_TR_HU_Pos) & 0x3FU);
    datetime->day = from_bcd(dr & 0x3FU);
    datetime->month = from_bcd((dr >> RTC_DR_MU_Pos) & 0x1FU);
    datetime->year = (uint16_t)(2000U + from_bcd((dr >> RTC_DR_YU_Pos) & 0xFFU));
    datetime->weekday = (uint8_t)((dr >> RTC_DR_WDU_Pos) & 0x7U);
}

void ruvo_hal_rtc_set_datetime(DateTime* datetime) {
    ruvo_check(!ruvo_kernel_is_irq_or_masked());
    ruvo_check(datetime);
    const uint32_t tr = (to_bcd(datetime->hour) << RTC_TR_HU_Pos) |
                        (to_bcd(datetime->minute) << RTC_TR_MNU_Pos) |
                        (to_bcd(datetime->second) << RTC_TR_SU_Pos);
    // Two digits are kept: 2025 is stored as 25, and ruvo_hal_rtc_get_datetime adds the 2000 back.
    const uint32_t year = (uint32_t)(datetime->year - 2000U) % 100U;
    const uint32_t dr =
        (to_bcd(year) << RTC_DR_YU_Pos) | ((uint32_t)(datetime->weekday & 0x7U) << RTC_DR_WDU_Pos) |
        (to_bcd(datetime->month) << RTC_DR_MU_Pos) | (to_bcd(datetime->day) << RTC_DR_DU_Pos);
    RUVO_CRITICAL_ENTER();
    rtc_unlock();
    rtc_enter_init();
    MODIFY_REG(RTC->TR, RTC_TR_RESERVED_MASK | RTC_TR_PM, tr);
    MODIFY_REG(RTC->DR, RTC_DR_RESERVED_MASK, dr);
    rtc_exit_init();
    rtc_lock();
    RUVO_CRITICAL_EXIT();
}

uint32_t ruvo_hal_rtc_get_timestamp(void) {
    DateTime datetime;
    ruvo_hal_rtc_get_datetime(&datetime);
    return datetime_datetime_to_timestamp(&datetime);
}
