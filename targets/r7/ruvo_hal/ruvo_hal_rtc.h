#pragma once

/* The real-time clock on the 32.768 kHz crystal: a 24-hour BCD calendar, years 2000 to 2099. */

#include <stdint.h>

#include <datetime.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Backup register 0 holds this once the calendar has been set. */
#define RUVO_HAL_RTC_MARKER 0x10F1UL

/* Clock source (LSE) and the RTC's clocks. */
void ruvo_hal_rtc_init_early(void);
void ruvo_hal_rtc_deinit_early(void);
/* 1 Hz calendar, access attributes, the first-start date; logs "Init OK". */
void ruvo_hal_rtc_init(void);

/* Thread context only; a null pointer stops the system. */
void ruvo_hal_rtc_get_datetime(DateTime* datetime);
/* Not validated here (callers validate). */
void ruvo_hal_rtc_set_datetime(DateTime* datetime);
/* Seconds since 1970-01-01, the calendar taken as UTC. */
uint32_t ruvo_hal_rtc_get_timestamp(void);

#ifdef __cplusplus
}
#endif
