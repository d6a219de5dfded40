#include <print.h>

#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string>

namespace {

/* Formats the compiler cannot check (unknown conversions, a trailing percent sign). */
const char* unchecked(const char* fmt) {
    const char* volatile hidden = fmt;
    return hidden;
}

const char* null_text() {
    const char* volatile hidden = nullptr;
    return hidden;
}

std::string format(int* count, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
std::string format(int* count, const char* fmt, ...) {
    char buffer[256];
    va_list args;
    va_start(args, fmt);
    *count = vsnprintf_(buffer, sizeof(buffer), fmt, args);
    va_end(args);
    return buffer;
}

#define EXPECT_FORMAT(expected, fmt, ...)                                                  \
    do {                                                                                   \
        int count = -1;                                                                    \
        const std::string text = format(&count, fmt, ##__VA_ARGS__);                       \
        EXPECT_EQ(text, expected) << "format \"" << fmt << "\"";                           \
        EXPECT_EQ(count, (int)std::string(expected).size()) << "format \"" << fmt << "\""; \
    } while (0)

} // namespace

/* Rows whose expected text follows this engine's own rules (where they differ from the host C
 * library: the alternate-form prefix, %b, %p, rounding, exponent fallback). */
TEST(PrintEngine, OwnRules) {
    EXPECT_FORMAT("000000001A2B3C4D", "%p", (void*)0x1A2B3C4D);
    EXPECT_FORMAT("0000000000000010", "%p", (void*)16);
    EXPECT_FORMAT("0000000000000010", "%30p", (void*)16);
    EXPECT_FORMAT("101", "%b", 5);
    EXPECT_FORMAT("0b101", "%#b", 5);
    EXPECT_FORMAT("0", "%#b", 0);
    EXPECT_FORMAT("0xff", "%#x", 255);
    EXPECT_FORMAT("0XFF", "%#X", 255);
    EXPECT_FORMAT("0", "%#x", 0);
    EXPECT_FORMAT("0", "%#o", 0);
    /* the prefix takes the place of leading zeros of the field */
    EXPECT_FORMAT("0x01", "%#04x", 1);
    EXPECT_FORMAT("0x1", "%#02x", 1);
    EXPECT_FORMAT("0x1234", "%#04x", 0x1234);
    /* with a precision the prefix is added in front of the forced digits */
    EXPECT_FORMAT("0010", "%#.3o", 8);
    EXPECT_FORMAT("", "%.0d", 0);
    EXPECT_FORMAT("", "%#.0o", 0);
    EXPECT_FORMAT("0.2", "%.1f", 0.25);
    EXPECT_FORMAT("0.8", "%.1f", 0.75);
    EXPECT_FORMAT("2", "%.0f", 2.5);
    EXPECT_FORMAT("4", "%.0f", 3.5);
    EXPECT_FORMAT("2", "%.0f", 1.5);
    EXPECT_FORMAT("0.500000000000", "%.12f", 0.5);
    EXPECT_FORMAT("2.000000e+09", "%f", 2e9);
    EXPECT_FORMAT("-2.000000e+09", "%f", -2e9);
    EXPECT_FORMAT("1000000000.000000", "%f", 1e9);
    EXPECT_FORMAT("3.141593", "%f", 3.14159265);
    EXPECT_FORMAT("-3.14", "%.2f", -3.14159);
    EXPECT_FORMAT("  3.14", "%6.2f", 3.14159);
    EXPECT_FORMAT("003.14", "%06.2f", 3.14159);
    EXPECT_FORMAT("-03.14", "%06.2f", -3.14159);
    EXPECT_FORMAT("+3.14", "%+.2f", 3.14159);
    EXPECT_FORMAT("3.14  ", "%-6.2f", 3.14159);
    EXPECT_FORMAT("1.0", "%.1f", 0.99);
    EXPECT_FORMAT("nan", "%f", NAN);
    EXPECT_FORMAT("inf", "%f", INFINITY);
    EXPECT_FORMAT("+inf", "%+f", INFINITY);
    EXPECT_FORMAT("-inf", "%f", -INFINITY);
    EXPECT_FORMAT("  inf", "%05f", INFINITY);
    EXPECT_FORMAT("1.234560e+02", "%e", 123.456);
    EXPECT_FORMAT("1.234560E+02", "%E", 123.456);
    EXPECT_FORMAT("1.23e-05", "%.2e", 0.0000123);
    EXPECT_FORMAT("1.000000e+100", "%e", 1e100);
    EXPECT_FORMAT("1.000000e-100", "%e", 1e-100);
    EXPECT_FORMAT("0.000000e+00", "%e", 0.0);
    /* a mantissa that rounds to 10 moves to the next exponent */
    EXPECT_FORMAT("1.00e+06", "%.2e", 999999.0);
    EXPECT_FORMAT("123.456", "%g", 123.456);
    EXPECT_FORMAT("0.000100000", "%g", 0.0001);
    EXPECT_FORMAT("1.000000e+06", "%g", 1e6);
    EXPECT_FORMAT("1.0e+06", "%.2g", 1e6);
    EXPECT_FORMAT("1.2E-05", "%.2G", 0.0000123);
    EXPECT_FORMAT("100000", "%g", 100000.0);
    EXPECT_FORMAT("(null)", "%s", null_text());
    EXPECT_FORMAT("%", "%%");
    EXPECT_FORMAT("k", unchecked("%k"));
    EXPECT_FORMAT("ab", unchecked("ab%"));
}

TEST(PrintEngine, TextAndCharacters) {
    EXPECT_FORMAT("   ab", "%5s", "ab");
    EXPECT_FORMAT("ab   |", "%-5s|", "ab");
    EXPECT_FORMAT("ab", "%.2s", "abcdef");
    EXPECT_FORMAT("", "%.0s", "abcdef");
    EXPECT_FORMAT("  abc", "%*s", 5, "abc");
    EXPECT_FORMAT("abc  |", "%*s|", -5, "abc");
    EXPECT_FORMAT("ab", "%.*s", 2, "abc");
    /* a negative precision counts as 0 */
    EXPECT_FORMAT("", "%.*s", -1, "abc");
    EXPECT_FORMAT("x", "%c", 'x');
    EXPECT_FORMAT("  x", "%3c", 'x');
    EXPECT_FORMAT("x  |", "%-3c|", 'x');
    EXPECT_FORMAT("", "%.0s", null_text());
}

/* The host C library agrees with the engine on integers outside the alternate form. */
TEST(PrintEngine, IntegersAgainstHostLibrary) {
    const char* formats[] = {"%d",    "%i",      "%5d",   "%-5d|",  "%05d", "%+d", "% d", "%.3d",
                             "%8.3d", "%-8.3d|", "%+05d", "% 05d",  "%u",   "%x",  "%X",  "%o",
                             "%08x",  "%.0d",    "%+.0d", "%-+6d|", "%1d",  "%03u"};
    const int values[] = {0, 1, -1, 7, 42, -42, 255, 1000, -12345, INT32_MAX, INT32_MIN};
    for (const char* f : formats) {
        for (int v : values) {
            char ours[64];
            char host[64];
            const int ours_count = snprintf_(ours, sizeof(ours), f, v);
            const int host_count = snprintf(host, sizeof(host), f, v);
            EXPECT_STREQ(ours, host) << f << " " << v;
            EXPECT_EQ(ours_count, host_count) << f << " " << v;
        }
    }
    const char* long_formats[] = {
        "%lld", "%llu", "%llx", "%lx", "%ld", "%zu", "%jd", "%td", "%20lld"};
    const long long long_values[] = {0, -1, 1, INT64_MAX, INT64_MIN, 0x123456789abcdefLL};
    for (const char* f : long_formats) {
        for (long long v : long_values) {
            char ours[64];
            char host[64];
            const int ours_count = snprintf_(ours, sizeof(ours), f, v);
            const int host_count = snprintf(host, sizeof(host), f, v);
            EXPECT_STREQ(ours, host) << f << " " << v;
            EXPECT_EQ(ours_count, host_count) << f << " " << v;
        }
    }
    const char* short_formats[] = {"%hhd", "%hhu", "%hd", "%hu", "%hhx", "%hx"};
    const int short_values[] = {0, 1, -1, 127, 128, 255, 256, 32767, 32768, 65535, 70000, -70000};
    for (const char* f : short_formats) {
        for (int v : short_values) {
            char ours[64];
            char host[64];
            snprintf_(ours, sizeof(ours), f, v);
            snprintf(host, sizeof(host), f, v);
            EXPECT_STREQ(ours, host) << f << " " << v;
        }
    }
}

TEST(PrintEngine, LimitsAndCounting) {
    char buffer[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(snprintf_(buffer, sizeof(buffer), "%d", 12345), 5);
    EXPECT_STREQ(buffer, "123");

    char untouched[2] = {'x', 'x'};
    EXPECT_EQ(snprintf_(untouched, 0, "%d", 12345), 5);
    EXPECT_EQ(untouched[0], 'x');

    EXPECT_EQ(snprintf_(nullptr, 0, "%s-%d", "abc", 42), 6);
    EXPECT_EQ(snprintf_(nullptr, 100, "%s-%d", "abc", 42), 6);

    char one[1] = {'x'};
    EXPECT_EQ(snprintf_(one, 1, "abc"), 3);
    EXPECT_EQ(one[0], 0);

    int count = 0;
    EXPECT_EQ(format(&count, "%lld", (long long)-1), "-1");
}

TEST(PrintEngine, WorkBufferKeepsAtMost32Digits) {
    /* numbers and their zero padding are built in 32 characters */
    char buffer[64];
    EXPECT_EQ(snprintf_(buffer, sizeof(buffer), "%040d", 1), 32);
    EXPECT_EQ(std::string(buffer), std::string(31, '0') + "1");
    /* blanks are not limited */
    EXPECT_EQ(snprintf_(buffer, sizeof(buffer), "%40d", 1), 40);
}

TEST(PrintEngine, FractionDigitsBeyondNineComeAfterTheWholeNumberAndPoint) {
    /* nine fraction digits are computed, the rest of the precision is zeros; the whole number,
     * the point and the sign are never pushed out by them */
    EXPECT_FORMAT("0.5" + std::string(39, '0'), "%.40f", 0.5);
    EXPECT_FORMAT("-12.250000000" + std::string(51, '0'), "%.60f", -12.25);
    EXPECT_FORMAT("    1.5" + std::string(30, '0'), "%37.31f", 1.5);
    EXPECT_FORMAT("1.5" + std::string(30, '0') + "    ", "%-37.31f", 1.5);
    EXPECT_FORMAT("+00001.5" + std::string(30, '0'), "%+038.31f", 1.5);
    EXPECT_FORMAT("2.5" + std::string(39, '0') + "e+00", "%.40e", 2.5);
}

TEST(PrintEngine, FunctionOutput) {
    std::string collected;
    const int count = fctprintf_(
        [](char c, void* context) { ((std::string*)context)->push_back(c); },
        &collected,
        "%s=%d",
        "key",
        7
    );
    EXPECT_EQ(count, 5);
    EXPECT_EQ(collected, "key=7");
}
