/*
 * Table-driven checks of the two strict parsers: a row gives a text, a base and the expected
 * outcome, and a loop runs the parser on it. Value and end pointer are compared just for rows that
 * expect success. The signed table also checks that a failed parse leaves the output alone.
 */
#include "strint/strint.h"

#include <gtest/gtest.h>

namespace {

// value is 64 bits wide so that one struct serves both tables: INT32_MIN and 4294967295 both fit
// without wrapping.
struct Case {
    const char* text;
    uint8_t base;
    StrintParseError err;
    int64_t value;  /* when no error */
    int end_offset; /* when no error */
};

// The limits are probed on both sides: 2147483647 and -2147483648 pass, one step further
// overflows. A sign must be followed directly by the number, so "- 5" has no number, while "--5"
// is a sign error.
TEST(Strint, Int32Table) {
    const Case cases[] = {
        {" -0x1F", 0, StrintParseNoError, -31, 6},
        {"- 5", 0, StrintParseAbsentError, 0, 0},
        {"--5", 0, StrintParseSignError, 0, 0},
        {"+-5", 0, StrintParseSignError, 0, 0},
        {"2147483648", 0, StrintParseOverflowError, 0, 0},
        {"2147483647", 0, StrintParseNoError, 2147483647, 10},
        {"-2147483648", 0, StrintParseNoError, INT32_MIN, 11},
        {"-2147483649", 0, StrintParseOverflowError, 0, 0},
        {"0", 0, StrintParseNoError, 0, 1},
        {"08", 0, StrintParseNoError, 0, 1}, /* "0" is the octal prefix, 8 no octal digit */
        {"017", 0, StrintParseNoError, 15, 3},
        {"12ab", 10, StrintParseNoError, 12, 2},
        {"12ab", 16, StrintParseNoError, 0x12ab, 4},
        {"0b101", 0, StrintParseNoError, 5, 5},
        {"0B12", 0, StrintParseNoError, 1, 3},
        {"0x", 0, StrintParseAbsentError, 0, 0},
        {"", 0, StrintParseAbsentError, 0, 0},
        {"   ", 0, StrintParseAbsentError, 0, 0},
        {"\t\n+42z", 0, StrintParseNoError, 42, 5},
        {"zz", 36, StrintParseNoError, 35 * 36 + 35, 2},
        {"0x7fffffff", 0, StrintParseNoError, INT32_MAX, 10},
        {"0x80000000", 0, StrintParseOverflowError, 0, 0},
        {"-0x80000000", 0, StrintParseNoError, INT32_MIN, 11},
        {"99999999999999999999", 0, StrintParseOverflowError, 0, 0},
    };
    for (const Case& c : cases) {
        // A start value that no row expects, so a write on the error path shows up below.
        int32_t value = 12345;
        char* end = nullptr;
        EXPECT_EQ(strint_to_int32(c.text, &end, &value, c.base), c.err) << c.text;
        if (c.err == StrintParseNoError) {
            EXPECT_EQ(value, c.value) << c.text;
            EXPECT_EQ(end - c.text, c.end_offset) << c.text;
        } else {
            EXPECT_EQ(value, 12345) << c.text; /* untouched */
        }
    }
}

// An unsigned parse refuses a minus sign outright instead of wrapping -1 to 4294967295.
TEST(Strint, Uint32Table) {
    const Case cases[] = {
        {"-1", 0, StrintParseSignError, 0, 0},
        {"0x1F", 10, StrintParseNoError, 1, 3}, /* the prefix is skipped, F is no decimal digit */
        {"4294967295", 0, StrintParseNoError, 4294967295u, 10},
        {"4294967296", 0, StrintParseOverflowError, 0, 0},
        {"0xFFFFFFFF", 0, StrintParseNoError, 0xFFFFFFFFu, 10},
        {"+7", 0, StrintParseNoError, 7, 2},
        {"0777", 0, StrintParseNoError, 0777, 4},
    };
    for (const Case& c : cases) {
        uint32_t value = 12345;
        char* end = nullptr;
        EXPECT_EQ(strint_to_uint32(c.text, &end, &value, c.base), c.err) << c.text;
        if (c.err == StrintParseNoError) {
            EXPECT_EQ(value, c.value) << c.text;
            EXPECT_EQ(end - c.text, c.end_offset) << c.text;
        }
    }
    // Both out pointers may be null when the caller wants just the verdict.
    EXPECT_EQ(strint_to_uint32("5", nullptr, nullptr, 0), StrintParseNoError);
}

} // namespace
