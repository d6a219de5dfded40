/*
 * Checks the calendar conversions against fixed points, boundary values and the host C library.
 * Most inputs come from one builder that fills in a valid weekday, so a test changes just the
 * field it is about. The round-trip test feeds each decoded result back through validation and
 * encoding, which ties the three functions together. The death tests cover the null checks, which
 * end the process.
 */
#include <datetime.h>

#include <gtest/gtest.h>

#include <time.h>

namespace {

DateTime make(uint16_t year, uint8_t month, uint8_t day, uint8_t h, uint8_t m, uint8_t s) {
    DateTime dt = {};
    dt.year = year;
    dt.month = month;
    dt.day = day;
    dt.hour = h;
    dt.minute = m;
    dt.second = s;
    // Any weekday from 1 to 7 passes validation, as it is not compared with the date. Zero would
    // make every row in the validation table fail for the wrong reason.
    dt.weekday = 1;
    return dt;
}

} // namespace

TEST(DateTime, EpochAndEndOfFirstDay) {
    DateTime dt;
    datetime_timestamp_to_datetime(0, &dt);
    EXPECT_EQ(dt.year, 1970);
    EXPECT_EQ(dt.month, 1);
    EXPECT_EQ(dt.day, 1);
    EXPECT_EQ(dt.hour, 0);
    EXPECT_EQ(dt.minute, 0);
    EXPECT_EQ(dt.second, 0);
    EXPECT_EQ(dt.weekday, 4);

    // The last second before the day rolls over: 23 * 3600 + 59 * 60 + 59 = 86399.
    datetime_timestamp_to_datetime(86399, &dt);
    EXPECT_EQ(dt.day, 1);
    EXPECT_EQ(dt.hour, 23);
    EXPECT_EQ(dt.minute, 59);
    EXPECT_EQ(dt.second, 59);
}

TEST(DateTime, LeapDay2000) {
    // 10957 days lead up to 2000, then 31 for January and 28 for February make 11016. Times 86400,
    // plus 43200 for noon, that is 951825600.
    DateTime dt = make(2000, 2, 29, 12, 0, 0);
    EXPECT_EQ(datetime_datetime_to_timestamp(&dt), 951825600u);
    DateTime back;
    datetime_timestamp_to_datetime(951825600u, &back);
    EXPECT_EQ(back.year, 2000);
    EXPECT_EQ(back.month, 2);
    EXPECT_EQ(back.day, 29);
    EXPECT_EQ(back.hour, 12);
}

TEST(DateTime, LeapYears) {
    EXPECT_TRUE(datetime_is_leap_year(2000));
    // Divisible by 100 but not by 400, so the century exception applies; 2000 passes through the
    // 400 rule.
    EXPECT_FALSE(datetime_is_leap_year(2100));
    EXPECT_TRUE(datetime_is_leap_year(2024));
    EXPECT_FALSE(datetime_is_leap_year(2023));
    EXPECT_EQ(datetime_get_days_per_year(2024), 366);
    EXPECT_EQ(datetime_get_days_per_year(2100), 365);
    EXPECT_EQ(datetime_get_days_per_month(true, 2), 29);
    EXPECT_EQ(datetime_get_days_per_month(false, 2), 28);
    EXPECT_EQ(datetime_get_days_per_month(false, 12), 31);
    EXPECT_EQ(datetime_get_days_per_month(false, 0), 0);
    EXPECT_EQ(datetime_get_days_per_month(true, 13), 0);
}

TEST(DateTime, Validation) {
    struct Row {
        DateTime dt;
        bool valid;
    };
    // Accepted because the day is tested only against 31, whatever the month.
    DateTime april31 = make(2024, 4, 31, 0, 0, 0);
    DateTime y2100 = make(2100, 1, 1, 0, 0, 0);
    DateTime y1999 = make(1999, 12, 31, 23, 59, 59);
    DateTime hour24 = make(2024, 1, 1, 24, 0, 0);
    DateTime minute60 = make(2024, 1, 1, 0, 60, 0);
    DateTime second60 = make(2024, 1, 1, 0, 0, 60);
    DateTime month0 = make(2024, 0, 1, 0, 0, 0);
    DateTime month13 = make(2024, 13, 1, 0, 0, 0);
    DateTime day0 = make(2024, 1, 0, 0, 0, 0);
    DateTime day32 = make(2024, 1, 32, 0, 0, 0);
    DateTime weekday0 = make(2024, 1, 1, 0, 0, 0);
    weekday0.weekday = 0;
    DateTime weekday8 = make(2024, 1, 1, 0, 0, 0);
    weekday8.weekday = 8;
    // Holds the upper limit of year, month, day, hour, minute, second and weekday at once, so a
    // bound tightened by one shows up here.
    DateTime last = make(2099, 12, 31, 23, 59, 59);
    last.weekday = 7;
    const Row rows[] = {
        {april31, true},
        {y2100, false},
        {y1999, false},
        {hour24, false},
        {minute60, false},
        {second60, false},
        {month0, false},
        {month13, false},
        {day0, false},
        {day32, false},
        {weekday0, false},
        {weekday8, false},
        {last, true},
    };
    for (const Row& row : rows) {
        // The casts make the byte-sized fields print as numbers; streamed as they are, they would
        // come out as characters.
        EXPECT_EQ(datetime_validate_datetime(&row.dt), row.valid)
            << row.dt.year << "-" << (int)row.dt.month << "-" << (int)row.dt.day << " "
            << (int)row.dt.hour << ":" << (int)row.dt.minute << ":" << (int)row.dt.second << " wd "
            << (int)row.dt.weekday;
    }
}

/* The host's own calendar is the oracle over the whole supported century. */
TEST(DateTime, RoundTripAgainstHostCalendar2000To2099) {
    const time_t first = 946684800; /* 2000-01-01 */
    // Above the signed 32-bit range but within the unsigned one, so the casts to uint32_t below
    // lose nothing.
    const time_t last = 4102444799; /* 2099-12-31 23:59:59 */
    // Three days plus 1 h 1 min 11 s: the odd part shifts the time of day at each step, so about
    // twelve thousand samples cover varied hours, minutes and seconds.
    for (time_t t = first; t <= last; t += 86400 * 3 + 3671) {
        struct tm host;
        gmtime_r(&t, &host);
        DateTime dt;
        datetime_timestamp_to_datetime((uint32_t)t, &dt);
        ASSERT_EQ(dt.year, host.tm_year + 1900) << t;
        ASSERT_EQ(dt.month, host.tm_mon + 1) << t;
        ASSERT_EQ(dt.day, host.tm_mday) << t;
        ASSERT_EQ(dt.hour, host.tm_hour) << t;
        ASSERT_EQ(dt.minute, host.tm_min) << t;
        ASSERT_EQ(dt.second, host.tm_sec) << t;
        // The host counts Sunday as 0, while this library ends its week with Sunday as 7.
        ASSERT_EQ(dt.weekday, host.tm_wday == 0 ? 7 : host.tm_wday) << t;
        ASSERT_TRUE(datetime_validate_datetime(&dt)) << t;
        ASSERT_EQ(datetime_datetime_to_timestamp(&dt), (uint32_t)timegm(&host)) << t;
    }
}

TEST(DateTime, MonthAndDayOutOfRangeAreClamped) {
    /* Month 0 adds no months, day 0 no days: both land on January 1st. */
    DateTime month0 = make(2024, 0, 1, 0, 0, 0);
    DateTime day0 = make(2024, 1, 0, 0, 0, 0);
    DateTime jan1 = make(2024, 1, 1, 0, 0, 0);
    EXPECT_EQ(datetime_datetime_to_timestamp(&month0), datetime_datetime_to_timestamp(&jan1));
    EXPECT_EQ(datetime_datetime_to_timestamp(&day0), datetime_datetime_to_timestamp(&jan1));
    /* Month 200 counts as December. */
    DateTime month200 = make(2024, 200, 1, 0, 0, 0);
    // Both sides add January to November, 335 days in the leap year 2024.
    DateTime dec1 = make(2024, 12, 1, 0, 0, 0);
    EXPECT_EQ(datetime_datetime_to_timestamp(&month200), datetime_datetime_to_timestamp(&dec1));
}

TEST(DateTimeDeath, NullCrashes) {
    // This style runs the death test in a freshly started process, which avoids forking one that
    // may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        datetime_datetime_to_timestamp(nullptr), testing::ExitedWithCode(70), "ruvo_check failed"
    );
    DateTime* none = nullptr;
    EXPECT_EXIT(
        datetime_timestamp_to_datetime(0, none), testing::ExitedWithCode(70), "ruvo_check failed"
    );
}
