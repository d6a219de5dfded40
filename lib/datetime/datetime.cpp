/*
 * Converts between calendar fields and seconds since 1970 by walking whole years and then whole
 * months, with the remainder giving the day and time of day. Both directions use the same
 * leap-year rule and day tables, so a change to either affects the two conversions together. No
 * state is kept between calls, and validation is a separate step that neither conversion runs.
 */
#include "datetime.h"

#include <check.h>

#define SECONDS_PER_DAY    86400U
#define SECONDS_PER_HOUR   3600U
#define SECONDS_PER_MINUTE 60U
#define EPOCH_YEAR         1970U

static const uint16_t days_per_year[] = {365, 366};
static const uint8_t days_per_month[2][12] = {
    {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
    {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
};

bool datetime_validate_datetime(const DateTime* datetime) {
    ruvo_check(datetime);
    return datetime->hour < 24 && datetime->minute < 60 && datetime->second < 60 &&
           datetime->year >= 2000 && datetime->year <= 2099 && datetime->month >= 1 &&
           datetime->month <= 12 && datetime->day >= 1 && datetime->day <= 31 &&
           datetime->weekday >= 1 && datetime->weekday <= 7;
}

bool datetime_is_leap_year(uint16_t year) {
    return ((year % 4 == 0) && (year % 100 != 0)) || (year % 400 == 0);
}

uint16_t datetime_get_days_per_year(uint16_t year) {
    return days_per_year[datetime_is_leap_year(year) ? 1 : 0];
}

uint8_t datetime_get_days_per_month(bool leap_year, uint8_t month) {
    if (month < 1 || month > 12)
        return 0;
    return days_per_month[leap_year ? 1 : 0][month - 1];
}

uint32_t datetime_datetime_to_timestamp(const DateTime* datetime) {
    ruvo_check(datetime);

    uint32_t leap_years = 0;
    uint32_t common_years = 0;
    for (uint32_t year = EPOCH_YEAR; year < datetime->year; year++) {
        if (datetime_is_leap_year((uint16_t)year)) {
            leap_years++;
        } else {
            common_years++;
        }
    }

    uint32_t timestamp = (366U * leap_years + 365U * common_years) * SECONDS_PER_DAY;

    /* A month beyond December counts as December, and day 0 as day 1, so no input reads past
     * the tables or wraps the sum. */
    const bool leap = datetime_is_leap_year(datetime->year);
    // The clamp bounds the loop below, which adds only the months before this one: March in a leap
    // year adds 31 + 29 = 60 days.
    const uint8_t month = datetime->month > 12 ? 12 : datetime->month;
    for (uint8_t m = 1; m < month; m++) {
        timestamp += (uint32_t)datetime_get_days_per_month(leap, m) * SECONDS_PER_DAY;
    }
    const uint32_t day = datetime->day ? datetime->day : 1U;
    timestamp += (day - 1U) * SECONDS_PER_DAY;
    timestamp += datetime->hour * SECONDS_PER_HOUR + datetime->minute * SECONDS_PER_MINUTE +
                 datetime->second;
    return timestamp;
}

void datetime_timestamp_to_datetime(uint32_t timestamp, DateTime* datetime) {
    ruvo_check(datetime);

    uint32_t days = timestamp / SECONDS_PER_DAY;
    const uint32_t seconds_in_day = timestamp % SECONDS_PER_DAY;
    // Day 0 was a Thursday, and (0 + 3) % 7 + 1 gives 4. This must be taken before the loops below
    // use up the day count.
    datetime->weekday = (uint8_t)((days + 3U) % 7U + 1U);

    uint16_t year = EPOCH_YEAR;
    // After this loop the count is a zero-based day within the year: 365 days become 1971 with 0
    // left.
    while (days >= datetime_get_days_per_year(year)) {
        days -= datetime_get_days_per_year(year);
        year++;
    }
    const bool leap = datetime_is_leap_year(year);
    uint8_t month = 1;
    // The remainder is below the year's length, so the walk stops by December and never reaches
    // month 13, whose length of 0 would keep it running.
    while (days >= datetime_get_days_per_month(leap, month)) {
        days -= datetime_get_days_per_month(leap, month);
        month++;
    }

    datetime->year = year;
    datetime->month = month;
    datetime->day = (uint8_t)(days + 1U);
    datetime->hour = (uint8_t)(seconds_in_day / SECONDS_PER_HOUR);
    datetime->minute = (uint8_t)((seconds_in_day % SECONDS_PER_HOUR) / SECONDS_PER_MINUTE);
    datetime->second = (uint8_t)(seconds_in_day % SECONDS_PER_MINUTE);
}
