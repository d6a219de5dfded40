/*
 * Pins down the engine's output, both the text and the answered length. Fixed rows cover the rules
 * of its own, integers are compared with the host library over a grid of formats and values, and
 * floating-point numbers are checked against a table of expected texts. Most fixed rows go through
 * EXPECT_FORMAT, which formats by way of format() and vsnprintf_; tests about buffer limits call
 * snprintf_ directly, and the last one uses the callback entry. No test depends on another.
 */
#include <print.h>

#include <gtest/gtest.h>

#include <limits.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <string>

namespace {

/* Formats the compiler cannot check (unknown conversions, a trailing percent sign). */
const char* unchecked(const char* fmt) {
    // A volatile pointer has to be read at run time, so the compiler cannot trace the literal
    // behind it and does not warn about the format.
    const char* volatile hidden = fmt;
    return hidden;
}

// Hides the null in the same way, since a visible null argument for "%s" would draw a compiler
// warning.
const char* null_text() {
    const char* volatile hidden = nullptr;
    return hidden;
}

std::string format(int* count, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Answers the stored text and puts the engine's length in `count`. The two agree only for texts of
// up to 255 characters; a longer one is cut in the buffer while its length is still counted whole.
std::string format(int* count, const char* fmt, ...) {
    char buffer[256];
    va_list args;
    va_start(args, fmt);
    *count = vsnprintf_(buffer, sizeof(buffer), fmt, args);
    va_end(args);
    return buffer;
}

// Checks text and length together, so a row fails even when only the answered length is off. The
// -1 start value matches no expected length. `expected` is evaluated more than once and should
// have no side effects, and the ## drops the comma for rows without arguments, such as "%%".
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
    // The digits are filled with zeros to the full pointer width, two for each byte, which makes
    // 16 with 8-byte pointers.
    EXPECT_FORMAT("000000001A2B3C4D", "%p", (void*)0x1A2B3C4D);
    EXPECT_FORMAT("0000000000000010", "%p", (void*)16);
    // A width in the format does not apply to pointers: the text stays at 16 digits instead of
    // being padded to 30.
    EXPECT_FORMAT("0000000000000010", "%30p", (void*)16);
    EXPECT_FORMAT("101", "%b", 5);
    EXPECT_FORMAT("0b101", "%#b", 5);
    // Zero gets no prefix in the alternate form, and the same holds for hexadecimal and octal
    // below.
    EXPECT_FORMAT("0", "%#b", 0);
    EXPECT_FORMAT("0xff", "%#x", 255);
    EXPECT_FORMAT("0XFF", "%#X", 255);
    EXPECT_FORMAT("0", "%#x", 0);
    EXPECT_FORMAT("0", "%#o", 0);
    /* the prefix takes the place of leading zeros of the field */
    EXPECT_FORMAT("0x01", "%#04x", 1);
    // The field holds "01", so there is just one leading zero to give up. The prefix needs two
    // places, and the text grows to three characters rather than lose its digit.
    EXPECT_FORMAT("0x1", "%#02x", 1);
    // Four digits already fill the field and leave no zeros to replace, so the prefix makes the
    // text six characters long.
    EXPECT_FORMAT("0x1234", "%#04x", 0x1234);
    /* with a precision the prefix is added in front of the forced digits */
    EXPECT_FORMAT("0010", "%#.3o", 8);
    // Precision 0 with the value 0 produces no digits at all, and the alternate form in octal does
    // not bring one back.
    EXPECT_FORMAT("", "%.0d", 0);
    EXPECT_FORMAT("", "%#.0o", 0);
    // 0.25 and 0.75 are exact in binary and lie halfway between two results, so the even last
    // digit wins: 0.2 and 0.8.
    EXPECT_FORMAT("0.2", "%.1f", 0.25);
    EXPECT_FORMAT("0.8", "%.1f", 0.75);
    // The same rule without a fraction: 2.5 goes down to 2, while 3.5 goes up to 4 and 1.5 up to
    // 2. No point is written.
    EXPECT_FORMAT("2", "%.0f", 2.5);
    EXPECT_FORMAT("4", "%.0f", 3.5);
    EXPECT_FORMAT("2", "%.0f", 1.5);
    EXPECT_FORMAT("0.500000000000", "%.12f", 0.5);
    // Above 1e9 in magnitude "%f" changes to the exponent form; 1e9 itself, two rows down, is
    // still written out in full.
    EXPECT_FORMAT("2.000000e+09", "%f", 2e9);
    EXPECT_FORMAT("-2.000000e+09", "%f", -2e9);
    EXPECT_FORMAT("1000000000.000000", "%f", 1e9);
    EXPECT_FORMAT("3.141593", "%f", 3.14159265);
    EXPECT_FORMAT("-3.14", "%.2f", -3.14159);
    EXPECT_FORMAT("  3.14", "%6.2f", 3.14159);
    EXPECT_FORMAT("003.14", "%06.2f", 3.14159);
    // The sign takes one of the six places and stands before the zeros, so one zero is left where
    // the positive row has two.
    EXPECT_FORMAT("-03.14", "%06.2f", -3.14159);
    EXPECT_FORMAT("+3.14", "%+.2f", 3.14159);
    EXPECT_FORMAT("3.14  ", "%-6.2f", 3.14159);
    // Rounding the fraction carries into the whole number: 0.99 at one digit becomes 1.0, not
    // 0.10.
    EXPECT_FORMAT("1.0", "%.1f", 0.99);
    EXPECT_FORMAT("nan", "%f", NAN);
    EXPECT_FORMAT("inf", "%f", INFINITY);
    EXPECT_FORMAT("+inf", "%+f", INFINITY);
    EXPECT_FORMAT("-inf", "%f", -INFINITY);
    // The zero flag is ignored for infinity, which is padded with blanks.
    EXPECT_FORMAT("  inf", "%05f", INFINITY);
    EXPECT_FORMAT("1.234560e+02", "%e", 123.456);
    EXPECT_FORMAT("1.234560E+02", "%E", 123.456);
    EXPECT_FORMAT("1.23e-05", "%.2e", 0.0000123);
    // An exponent has at least two digits and takes a third from 100 on, in both directions.
    EXPECT_FORMAT("1.000000e+100", "%e", 1e100);
    EXPECT_FORMAT("1.000000e-100", "%e", 1e-100);
    EXPECT_FORMAT("0.000000e+00", "%e", 0.0);
    /* a mantissa that rounds to 10 moves to the next exponent */
    EXPECT_FORMAT("1.00e+06", "%.2e", 999999.0);
    // "%g" counts significant digits, six by default: three stand before the point here and leave
    // three for the fraction.
    EXPECT_FORMAT("123.456", "%g", 123.456);
    // Trailing zeros are kept. The first significant digit is the fourth decimal, so six
    // significant digits need nine decimals.
    EXPECT_FORMAT("0.000100000", "%g", 0.0001);
    // With exponent 6 the six digits no longer reach, so the exponent form is used. Without a
    // stated precision it keeps six fraction digits; a stated one includes the leading digit, so
    // "%.2g" below leaves one.
    EXPECT_FORMAT("1.000000e+06", "%g", 1e6);
    EXPECT_FORMAT("1.0e+06", "%.2g", 1e6);
    EXPECT_FORMAT("1.2E-05", "%.2G", 0.0000123);
    // Exponent 5 is still below the precision of 6, so this stays in plain form with no fraction
    // digits left.
    EXPECT_FORMAT("100000", "%g", 100000.0);
    EXPECT_FORMAT("(null)", "%s", null_text());
    EXPECT_FORMAT("%", "%%");
    // An unknown conversion prints its own letter and drops the percent sign; a percent sign at
    // the very end prints nothing.
    EXPECT_FORMAT("k", unchecked("%k"));
    EXPECT_FORMAT("ab", unchecked("ab%"));
}

TEST(PrintEngine, TextAndCharacters) {
    EXPECT_FORMAT("   ab", "%5s", "ab");
    EXPECT_FORMAT("ab   |", "%-5s|", "ab");
    // The precision cuts the text to its first two characters, and 0 leaves nothing.
    EXPECT_FORMAT("ab", "%.2s", "abcdef");
    EXPECT_FORMAT("", "%.0s", "abcdef");
    EXPECT_FORMAT("  abc", "%*s", 5, "abc");
    // A negative width from the arguments means left alignment at its magnitude: "abc" and two
    // blanks, then the bar.
    EXPECT_FORMAT("abc  |", "%*s|", -5, "abc");
    EXPECT_FORMAT("ab", "%.*s", 2, "abc");
    /* a negative precision counts as 0 */
    EXPECT_FORMAT("", "%.*s", -1, "abc");
    EXPECT_FORMAT("x", "%c", 'x');
    EXPECT_FORMAT("  x", "%3c", 'x');
    EXPECT_FORMAT("x  |", "%-3c|", 'x');
    // The replacement text for a null pointer is cut by the precision like any other, so nothing
    // of "(null)" appears.
    EXPECT_FORMAT("", "%.0s", null_text());
}

/* The host C library agrees with the engine on integers outside the alternate form. */
TEST(PrintEngine, IntegersAgainstHostLibrary) {
    // Mixes width, precision, sign and zero flags, whose effects depend on each other. With the
    // value 0, "%.0d" prints nothing but "%+.0d" still prints the plus sign. The bars show that
    // following text comes right after the padding.
    const char* formats[] = {"%d",    "%i",      "%5d",   "%-5d|",  "%05d", "%+d", "% d", "%.3d",
                             "%8.3d", "%-8.3d|", "%+05d", "% 05d",  "%u",   "%x",  "%X",  "%o",
                             "%08x",  "%.0d",    "%+.0d", "%-+6d|", "%1d",  "%03u"};
    // Zero, both signs and the two ends of the range; the magnitude of INT32_MIN does not fit in
    // an int, so it tests how the engine drops the sign.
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
    // Each of these modifiers is given a long long, so the test relies on long, size_t, intmax_t
    // and ptrdiff_t being 64 bits wide.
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
    // Values on both sides of the 8-bit and 16-bit limits, since the engine has to cut the
    // promoted int back itself: 128 with "%hhd" prints -128, and 70000 with "%hu" prints 4464,
    // which is 70000 - 65536.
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
    // Filled with 'x' and without a terminator, so the comparison below holds only if the engine
    // writes one after the three digits that fit.
    char buffer[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(snprintf_(buffer, sizeof(buffer), "%d", 12345), 5);
    EXPECT_STREQ(buffer, "123");

    // A count of 0 leaves no room even for a terminator, so the first character must survive while
    // the length is still answered.
    char untouched[2] = {'x', 'x'};
    EXPECT_EQ(snprintf_(untouched, 0, "%d", 12345), 5);
    EXPECT_EQ(untouched[0], 'x');

    EXPECT_EQ(snprintf_(nullptr, 0, "%s-%d", "abc", 42), 6);
    // A null buffer stores nothing even when the count claims room; "abc-42" still counts 6.
    EXPECT_EQ(snprintf_(nullptr, 100, "%s-%d", "abc", 42), 6);

    // With room for one character, only the terminator is stored.
    char one[1] = {'x'};
    EXPECT_EQ(snprintf_(one, 1, "abc"), 3);
    EXPECT_EQ(one[0], 0);

    int count = 0;
    EXPECT_EQ(format(&count, "%lld", (long long)-1), "-1");
}

/* Huge widths and precisions are held at the bound: the text stays short, the answer is its
 * length, never negative, and the call returns at once. */
TEST(PrintEngine, HugeFieldsSaturateAtTheBound) {
    // The expected lengths are built from the bound, so they follow when it changes; at 4096,
    // `fixed` is 4098.
    const int max = (int)PRINT_FIELD_MAX;
    const int fixed = 2 + max; /* "1." and the precision's digits */
    /* Hidden from the compiler, which would refuse the calls as overflowing. */
    const volatile int top = INT_MAX, bottom = INT_MIN;
    // The calls run while the table is filled, mostly with a null buffer, so just the lengths are
    // compared. INT_MIN has no positive counterpart in an int, and 4294967297 is 2^32 + 1, which
    // would wrap to a width of 1 in 32 bits; both must end at the bound.
    const struct {
        const char* name;
        int count;
        // "%.*e" adds the four characters of "e+00" to `fixed`. "%.*g" comes out one shorter,
        // because the digit before the point uses up one of the significant digits.
        int expected;
    } cases[] = {
        {"%*d with INT_MAX", snprintf_(nullptr, 0, "%*d", top, 7), max},
        {"%*d with INT_MIN", snprintf_(nullptr, 0, "%*d", bottom, 7), max},
        {"%.*f with INT_MAX", snprintf_(nullptr, 0, "%.*f", top, 1.5), fixed},
        {"%99999999999d", snprintf_(nullptr, 0, unchecked("%99999999999d"), 7), max},
        {"%4294967297d", snprintf_(nullptr, 0, unchecked("%4294967297d"), 7), max},
        {"%*c with INT_MAX", snprintf_(nullptr, 0, "%*c", top, 'c'), max},
        {"%-*s with INT_MIN", snprintf_(nullptr, 0, "%-*s", bottom, "ab"), max},
        {"%.*e with INT_MAX", snprintf_(nullptr, 0, "%.*e", top, 1.5), fixed + 4},
        {"%.*g with INT_MAX", snprintf_(nullptr, 0, "%.*g", top, 1.5), fixed - 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.count, c.expected) << c.name;
    // Small on purpose: the field is far longer than the buffer, so the stored part shows how it
    // begins. The negative width aligns left, giving the 7 and 14 blanks before the terminator.
    char buffer[16];
    snprintf_(buffer, sizeof(buffer), "%*d", bottom, 7);
    EXPECT_EQ(std::string(buffer), "7" + std::string(14, ' '));
    // "1.5" and 12 zeros make the 15 characters that fit, out of 4098 counted.
    snprintf_(buffer, sizeof(buffer), "%.*f", top, 1.5);
    EXPECT_EQ(std::string(buffer), "1.5" + std::string(12, '0'));
    /* The precision of a text only cuts it. */
    const std::string longer(PRINT_FIELD_MAX + 10, 'x');
    // 4106 characters pass whole, ten more than the bound that holds for numbers.
    EXPECT_EQ(snprintf_(nullptr, 0, "%.*s", (int)longer.size(), longer.c_str()), (int)longer.size());
}

TEST(PrintEngine, WorkBufferKeepsAtMost32Digits) {
    /* numbers and their zero padding are built in 32 characters */
    char buffer[64];
    // The width asks for 40, but zeros are digits of the work buffer: 31 of them and the 1 fill
    // its 32 places, and no blanks make up the difference.
    EXPECT_EQ(snprintf_(buffer, sizeof(buffer), "%040d", 1), 32);
    EXPECT_EQ(std::string(buffer), std::string(31, '0') + "1");
    /* blanks are not limited */
    EXPECT_EQ(snprintf_(buffer, sizeof(buffer), "%40d", 1), 40);
}

TEST(PrintEngine, FractionDigitsBeyondNineComeAfterTheWholeNumberAndPoint) {
    /* nine fraction digits are computed, the rest of the precision is zeros; the whole number,
     * the point and the sign are never pushed out by them */
    EXPECT_FORMAT("0.5" + std::string(39, '0'), "%.40f", 0.5);
    // The computed digits are 250000000, and 51 zeros complete the precision of 60.
    EXPECT_FORMAT("-12.250000000" + std::string(51, '0'), "%.60f", -12.25);
    // The number takes 33 characters, so a width of 37 leaves four blanks, in front here and
    // behind in the next row. The zeros added after the ninth digit must count in the width.
    EXPECT_FORMAT("    1.5" + std::string(30, '0'), "%37.31f", 1.5);
    EXPECT_FORMAT("1.5" + std::string(30, '0') + "    ", "%-37.31f", 1.5);
    // Sign, four padding zeros and the 33 characters of the number make exactly 38.
    EXPECT_FORMAT("+00001.5" + std::string(30, '0'), "%+038.31f", 1.5);
    // The added zeros belong before the exponent: 5 and 39 zeros are the 40 fraction digits, then
    // comes "e+00".
    EXPECT_FORMAT("2.5" + std::string(39, '0') + "e+00", "%.40e", 2.5);
}

/* Expected texts worked out on the exact decimal value of each double (not on a C library):
 * nearest digits at every exponent, subnormals, ties only where the binary value is one, and the
 * engine's own rules (nine computed fraction digits, exponent form above 1e9, %g). */
struct FloatRow {
    // Not a literal where it is used, so the compiler cannot match it with `value`: every row must
    // hold a conversion that takes a double.
    const char* format;
    double value;
    // Its length also serves as the expected answer, so the text must be complete, including
    // padding and any bar.
    const char* expected;
};

// Rows that look alike can round differently. 0.125 is an exact tie and gives 0.12 with "%.2f",
// whereas 508.95 is stored a little below its decimal form and gives 5.089e+02, not 5.090e+02.
// "%g" picks its form before rounding: 999999.5 has exponent 5, stays plain and becomes 1000000,
// while 1234567 turns to the exponent form. A negative value that rounds to zero keeps its sign,
// as in -0.00.
const FloatRow kFloatRows[] = {
    {"%e", 9.76387529731721e-16, "9.763875e-16"},
    {"%.9e", 9.538861921305487e-10, "9.538861921e-10"},
    {"%g", 9.967658014842484e-162, "9.967658e-162"},
    {"%.2e", 5e-324, "4.94e-324"},
    {"%e", 8.709129576969041e-294, "8.709130e-294"},
    {"%.3g", 9.977055444733735e-20, "9.98e-20"},
    {"%.3e", 48.575, "4.858e+01"},
    {"%.3e", 508.95, "5.089e+02"},
    {"%.40f", 0.5, "0.5000000000000000000000000000000000000000"},
    {"%.40e", 0.5, "5.0000000000000000000000000000000000000000e-01"},
    {"%e", 2.2250738585072014e-308, "2.225074e-308"},
    {"%e", 2.225073858507201e-308, "2.225074e-308"},
    {"%.9e", 1.7976931348623157e+308, "1.797693135e+308"},
    {"%e", 1e+22, "1.000000e+22"},
    {"%e", 1e+23, "1.000000e+23"},
    {"%e", 1e-05, "1.000000e-05"},
    {"%g", 1e-05, "1.000000e-05"},
    {"%.1e", 105000000000.0, "1.1e+11"},
    {"%.1e", 0.125, "1.2e-01"},
    {"%.0e", 25000000000.0, "2e+10"},
    {"%.0e", 15000000000.0, "2e+10"},
    {"%.2f", 0.125, "0.12"},
    {"%.2f", 0.375, "0.38"},
    {"%.0f", 999999.5, "1000000"},
    {"%g", 999999.5, "1000000"},
    {"%g", 9.99999949e-05, "9.999999e-05"},
    {"%g", 0.0001, "0.000100000"},
    {"%.9f", 999999999.9999999, "999999999.999999881"},
    {"%f", 1000000000.0, "1000000000.000000"},
    {"%.9f", 123456789.98765433, "123456789.987654328"},
    {"%.12g", 0.000123, "0.000123000000000"},
    {"%.0g", 0.5, "0"},
    {"%.0g", 5e-07, "5e-07"},
    {"%G", 1.5e-300, "1.500000E-300"},
    {"%E", 9.999999999e+99, "1.000000E+100"},
    {"%.3e", 9.9995e+99, "1.000e+100"},
    {"%e", 1e+100, "1.000000e+100"},
    {"%e", 1e-100, "1.000000e-100"},
    {"%.15f", 0.1, "0.100000000000000"},
    {"%.10e", 0.3333333333333333, "3.3333333330e-01"},
    {"%+12.4e", 31.4159, " +3.1416e+01"},
    {"%-14.3g|", 2.5e-09, "2.50e-09      |"},
    {"%010.2f", -7.125, "-000007.12"},
    {"% .5e", 6.02214076e+23, " 6.02214e+23"},
    {"%+.3f", 0.0005, "+0.001"},
    {"%12.3e", -1e-310, " -1.000e-310"},
    {"%-12.1f|", 1.25, "1.2         |"},
    {"%015.3e", -4.5e-200, "-00004.500e-200"},
    {"%g", 123456.5, "123456"},
    {"%g", 1234567.0, "1.234567e+06"},
    {"%.4g", 0.00099995, "0.0010000"},
    {"%f", 4.9999999995e-07, "0.000000"},
    {"%.9f", 5e-10, "0.000000001"},
    {"%.9f", 4.9999999999e-10, "0.000000000"},
    {"%e", 0.0, "0.000000e+00"},
    {"%+14.4e", -816794.7838408723, "   -8.1679e+05"},
    {"%.9e", 4.987315664883571e-81, "4.987315665e-81"},
    {"%.0g", -8.6155e+20, "-9e+20"},
    {"%.0e", 7.4545e-21, "7e-21"},
    {"%.3g", -1.775239180514647e+27, "-1.78e+27"},
    {"%016.2f", -135297.16690053846, "-000000135297.17"},
    {"%.3e", 9.6345e-17, "9.635e-17"},
    {"%.3e", 3652017.3115629484, "3.652e+06"},
    {"%f", -55.028015340147824, "-55.028015"},
    {"%.0f", 1.7455e-30, "0"},
    {"%.13f", -0.3768711134866325, "-0.3768711130000"},
    {"%.12e", 43438377.57020221, "4.343837757000e+07"},
    {"%G", -2.2222628073566876e+83, "-2.222263E+83"},
    {"%.2f", -4.265716231014922e-307, "-0.00"},
    {"%e", 2.159261332464794e-228, "2.159261e-228"},
    {"%+14.4e", 4.3145998415159966e-269, "  +4.3146e-269"},
    {"%016.2f", 6.352130998734896, "0000000000006.35"},
    {"%.9e", -2.9193696112581445e-127, "-2.919369611e-127"},
    {"%e", -14203.575879758848, "-1.420358e+04"},
    {"%.2f", 2.5115919632590502e+39, "2.51e+39"},
    {"%.3e", 19.732982745210315, "1.973e+01"},
    {"%G", -1.2225e+22, "-1.222500E+22"},
    {"% .5e", 8.3555e+18, " 8.35550e+18"},
    {"%.0f", 1.559921434263768e+27, "2e+27"},
    {"%.9f", -6888701.21532264, "-6888701.215322640"},
    {"%G", -1.537520828893609e-291, "-1.537521E-291"},
    {"%.3g", 8.834158439634301e+157, "8.83e+157"},
    {"%E", 6.9555e-23, "6.955500E-23"},
    {"%f", 8617500000.0, "8.617500e+09"},
    {"%g", -0.0014853596265278816, "-0.00148536"},
    {"%g", -1.0220251425265626e+232, "-1.022025e+232"},
    {"%.12e", 2.5005e+17, "2.500500000000e+17"},
    {"%.2f", -0.3527976412836764, "-0.35"},
    {"%.9e", 2.1735e+30, "2.173500000e+30"},
    {"%.9e", -8.864882268575067e-248, "-8.864882269e-248"},
    {"%g", 1.991971512954384e+276, "1.991972e+276"},
    {"%-16.3g|", -88015.0, "-88015          |"},
    {"%016.2f", 1.8281924550986122e-168, "0000000000000.00"},
    {"%f", -8844.408032624873, "-8844.408033"},
    {"%.0f", 1.4715e+22, "1e+22"},
    {"%.3g", 32.545, "32.5"},
    {"%016.2f", 6.229091638027507e-239, "0000000000000.00"},
    {"%f", 126350000000000.0, "1.263500e+14"},
    {"%016.2f", 8831283.470217431, "0000008831283.47"},
    {"%.12e", -3.7240632544724294e-260, "-3.724063254000e-260"},
    {"%.9f", 3.2358079592277928e-155, "0.000000000"},
    {"%.13f", 2.758428778770298e-167, "0.0000000000000"},
    {"% .5e", 1.520910991473254e-63, " 1.52091e-63"},
    {"%+14.4e", 1.2871164924000664e+67, "   +1.2871e+67"},
    {"%.2f", 1.373475059702236e+135, "1.37e+135"},
    {"%-16.3g|", 2.6212576477331807e+278, "2.62e+278       |"},
    {"%.10g", -6.1746168006383e-266, "-6.174616801e-266"},
    {"%.2f", -7.3705e-12, "-0.00"},
    {"%.12e", 6958930.408276639, "6.958930408000e+06"},
    {"%.2f", 3.7387664327006243, "3.74"},
    {"%.0e", 2.8845e-11, "3e-11"},
    {"%.0e", 1.4814543630555768e-162, "1e-162"},
    {"%.0e", 6.806402623097565, "7e+00"},
    {"%.3e", 0.03104846293122766, "3.105e-02"},
    {"%.3g", 1.7241937929787625e-114, "1.72e-114"},
    {"%.9f", 2.762854215754688e+75, "2.762854216e+75"},
    {"%.10g", -60100.548284337485, "-60100.54828"},
    {"%.3g", 6.7585e+26, "6.76e+26"},
    {"%-16.3g|", 1.2836262379794207e-221, "1.28e-221       |"},
    {"%+14.4e", 1.2803920671042936e+238, "  +1.2804e+238"},
    {"%+14.4e", -3.29830002361959e+87, "   -3.2983e+87"},
    {"%.0f", 0.0005877075151023042, "0"},
    {"%G", -4.287934535011284e-132, "-4.287935E-132"},
    {"%G", 8.232504094638656e-308, "8.232504E-308"},
    {"%.9e", 3.499190442335198, "3.499190442e+00"},
    {"%016.2f", 4630.015982462382, "0000000004630.02"},
    {"%.9e", 779.7059440052018, "7.797059440e+02"},
    {"%.3e", 4.9905e-27, "4.990e-27"},
    {"%.9e", 1.2808452229858107e-101, "1.280845223e-101"},
    {"%g", 5.567219688855672, "5.56722"},
    {"%016.2f", -2.5501605939398174e-114, "-000000000000.00"},
    {"%.0e", -3.816261512770986e-264, "-4e-264"},
    {"%.0e", -2.6675944952816507e-132, "-3e-132"},
    {"%G", -2.6208360792994463, "-2.62084"},
    {"%+14.4e", 1.7143023592987093e+304, "  +1.7143e+304"},
    {"%.9f", 3.0885337376779393e+290, "3.088533738e+290"},
    {"%.2f", 6.572364924994244e-237, "0.00"},
    {"%f", 2.7125330334715896e-113, "0.000000"},
    {"%+14.4e", 2.099125492257199e-301, "  +2.0991e-301"},
    {"%.0g", 3.459844676725227e-294, "3e-294"},
    {"% .5e", -6443500000.0, "-6.44350e+09"},
    {"% .5e", 2.6073453536801994e-32, " 2.60735e-32"},
    {"%.0g", 172963927041485.62, "2e+14"},
    {"%.10g", -5.650487592292276e-277, "-5.650487592e-277"},
    {"%016.2f", 4.2915e-12, "0000000000000.00"},
    {"%G", 610255649.9092407, "6.102556E+08"},
    {"%.9e", 2.7035461200898277e-229, "2.703546120e-229"},
    {"%f", 1.0598060360081913e-28, "0.000000"},
    {"%-16.3g|", 0.14171502190941979, "0.142           |"},
    {"%g", 0.31936963408675384, "0.319370"},
    {"%f", 3.0079693150353347e-111, "0.000000"},
    {"%.3g", 4.534398347087131e+88, "4.53e+88"},
    {"%.0f", 2.6694241491111926e-227, "0"},
    {"%.9e", 4.821946611490948e-151, "4.821946611e-151"},
    {"%g", -1.5884226983916032e+81, "-1.588423e+81"},
    {"% .5e", -742.262159520814, "-7.42262e+02"},
    {"%.3g", 1.0508354496847429e-218, "1.05e-218"},
    {"%f", -85082341215.57054, "-8.508234e+10"},
    {"%.9f", 0.002664720892986872, "0.002664721"},
    {"%e", 7.5469021596832226e+171, "7.546902e+171"},
    {"%.3e", 17.607502648225665, "1.761e+01"},
    {"%.0g", 4.280390698396635e+133, "4e+133"},
    {"%.3e", 1.3555811013981557e-126, "1.356e-126"},
    {"%+14.4e", 156.05, "   +1.5605e+02"},
    {"%.12e", 9.9685e-18, "9.968500000000e-18"},
    {"%+14.4e", 8.62567561546023e-77, "   +8.6257e-77"},
    {"%+14.4e", -166.4144794868909, "   -1.6641e+02"},
    {"%e", 9.280731753273712e+235, "9.280732e+235"},
    {"%.3e", 2.522991618690627e-101, "2.523e-101"},
    {"%.3g", 4.65427575964534e+163, "4.65e+163"},
    {"%.3e", 7.989199084774314e-274, "7.989e-274"},
    {"%.3g", 3.028085378403907e-176, "3.03e-176"},
    {"%E", 2.1706513160513847e-204, "2.170651E-204"},
    {"%.10g", 1.695722787320963e+256, "1.695722787e+256"},
    {"%.9f", 0.090965, "0.090965000"},
    {"%.2f", 1.2174439175682988e+27, "1.22e+27"},
    {"%g", -2532500000.0, "-2.532500e+09"},
    {"%f", -2.6405e-19, "-0.000000"},
    {"%E", 8.075915891941639e+111, "8.075916E+111"},
    {"%+14.4e", 3.1798640116801956e-27, "   +3.1799e-27"},
    {"%.10g", 7.669064963935625e-173, "7.669064964e-173"},
    {"%.9f", 1.2060358514090077e+280, "1.206035851e+280"},
    {"%-16.3g|", -1.8632792211217777e-93, "-1.86e-93       |"},
    {"%E", -9.822798430435327e-174, "-9.822798E-174"},
    {"%f", 1.9787472044707675e+213, "1.978747e+213"},
    {"%-16.3g|", -1.7350713483978192e+46, "-1.74e+46       |"},
    {"%f", -0.00065335, "-0.000653"},
    {"%.9e", 4.1435e+24, "4.143500000e+24"},
    {"%.3e", -10.872237643124723, "-1.087e+01"},
    {"%.10g", -1.0495e-15, "-1.049500000e-15"},
    {"%.3e", 3.701217740004261e+132, "3.701e+132"},
    {"%E", -6.922392958809631e+299, "-6.922393E+299"},
    {"%g", -3.8878654212050275e-44, "-3.887865e-44"},
    {"%.0g", -0.7702673686977792, "-1"},
    {"%.9f", -625.9213474246701, "-625.921347425"},
};

TEST(PrintEngine, FloatsMatchAnExactDecimalOracle) {
    for (const FloatRow& row : kFloatRows) {
        // Larger than the longest row, about 46 characters, so nothing is cut and text and length
        // can both be compared.
        char buffer[128];
        const int count = snprintf_(buffer, sizeof(buffer), unchecked(row.format), row.value);
        // The hexadecimal form in the message shows the exact double, which a rounded decimal
        // would hide.
        EXPECT_STREQ(buffer, row.expected) << row.format << " of " << std::hexfloat << row.value;
        EXPECT_EQ(count, (int)strlen(row.expected)) << row.format;
    }
}

TEST(PrintEngine, FunctionOutput) {
    std::string collected;
    // The lambda captures nothing, as it must to convert to the plain function pointer; the string
    // reaches it through the context instead.
    const int count = fctprintf_(
        [](char c, void* context) { ((std::string*)context)->push_back(c); },
        &collected,
        "%s=%d",
        "key",
        7
    );
    EXPECT_EQ(count, 5);
    // Comparing whole strings would also reveal a terminator passed to the callback, since it
    // would be a sixth character.
    EXPECT_EQ(collected, "key=7");
}
