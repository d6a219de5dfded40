/*
 * Turns text into 32-bit integers, signed or unsigned, through one shared parser. The parser
 * yields a magnitude and a sign, held to limits passed by the two public functions, which then
 * build the result. On an error neither the output nor the end pointer is written.
 */
#include "strint.h"

namespace {

// The range 9 to 13 runs from tab to carriage return.
bool is_space(char c) {
    return c == ' ' || (c >= 9 && c <= 13);
}

// 64 lies above the highest letter value, 35, so any other character ends the number in bases up
// to 64.
int digit_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    return 64;
}

StrintParseError parse(
    const char* str,
    char** end,
    uint32_t* magnitude,
    bool* negative,
    uint8_t base,
    uint32_t positive_limit,
    uint32_t negative_limit,
    bool allow_minus
) {
    const char* p = str;
    while (is_space(*p))
        p++;
    *negative = false;
    // One sign at most: "+-5" is a sign error, and so is "-0" where no minus is allowed.
    if (*p == '+' || *p == '-') {
        *negative = *p == '-';
        p++;
        if (*p == '+' || *p == '-')
            return StrintParseSignError;
        if (*negative && !allow_minus)
            return StrintParseSignError;
    }
    unsigned found_base = 10;
    bool octal_zero = false;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        found_base = 16;
        p += 2;
    } else if (p[0] == '0' && (p[1] == 'b' || p[1] == 'B')) {
        found_base = 2;
        p += 2;
    } else if (p[0] == '0') {
        found_base = 8;
        // The leading zero counts as a digit already, so "0" alone parses as 0, while "0x" without
        // digits is an absent number.
        octal_zero = true;
        p += 1;
    }
    // A base given by the caller wins, but the prefix stays skipped.
    unsigned b = base ? base : found_base;
    uint32_t limit = *negative ? negative_limit : positive_limit;
    uint32_t value = 0;
    bool digits = false;
    for (;; p++) {
        int d = digit_value(*p);
        if (d >= (int)b)
            break;
        // Checked before multiplying, so nothing wraps: with limit 4294967295 and value 429496729
        // in base 10, a digit 5 fits and a 6 overflows.
        if (value > limit / b || value * b > limit - (uint32_t)d)
            return StrintParseOverflowError;
        value = value * b + (uint32_t)d;
        digits = true;
    }
    if (!digits && !octal_zero)
        return StrintParseAbsentError;
    *magnitude = value;
    if (end)
        *end = (char*)p;
    return StrintParseNoError;
}

} // namespace

StrintParseError strint_to_int32(const char* str, char** end, int32_t* out, uint8_t base) {
    uint32_t magnitude;
    bool negative;
    StrintParseError err =
        parse(str, end, &magnitude, &negative, base, INT32_MAX, (uint32_t)INT32_MAX + 1, true);
    if (err != StrintParseNoError)
        return err;
    // Negated as unsigned, because the magnitude 2147483648 of INT32_MIN doesn't fit a positive
    // int32_t.
    if (out)
        *out = negative ? (int32_t)(0u - magnitude) : (int32_t)magnitude;
    return StrintParseNoError;
}

StrintParseError strint_to_uint32(const char* str, char** end, uint32_t* out, uint8_t base) {
    uint32_t magnitude;
    bool negative;
    StrintParseError err = parse(str, end, &magnitude, &negative, base, UINT32_MAX, 0, false);
    if (err != StrintParseNoError)
        return err;
    if (out)
        *out = magnitude;
    return StrintParseNoError;
}
