#pragma once

/* Broken-down date and time and its conversion to and from seconds since 1970-01-01 00:00:00. */

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint8_t hour;    /* 0-23 */
    uint8_t minute;  /* 0-59 */
    uint8_t second;  /* 0-59 */
    uint8_t day;     /* 1-31 */
    uint8_t month;   /* 1-12 */
    uint16_t year;   /* full year */
    uint8_t weekday; /* 1 = Monday ... 7 = Sunday */
} DateTime;

/* Fields in range, 2000 <= year <= 2099; the day is not tested against the month. */
bool datetime_validate_datetime(const DateTime* datetime);
bool datetime_is_leap_year(uint16_t year);
uint16_t datetime_get_days_per_year(uint16_t year);
/* 0 for a month outside 1-12. */
uint8_t datetime_get_days_per_month(bool leap_year, uint8_t month);
/* The weekday is ignored. Month and day outside their ranges are clamped to them. */
uint32_t datetime_datetime_to_timestamp(const DateTime* datetime);
void datetime_timestamp_to_datetime(uint32_t timestamp, DateTime* datetime);

#ifdef __cplusplus
}
#endif
