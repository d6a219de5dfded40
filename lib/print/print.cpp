/*
 * Walks a format string and turns each conversion into characters, which go one at a time through
 * an output routine that stores them, drops them or hands them to a callback. The entry points
 * choose that routine and put it in an Out; format then parses flags, width, precision and length
 * in that order and sends the argument down the integer, float, text or character path. Floats are
 * scaled by a power of ten in exact whole-number arithmetic, rounded once, and split into whole
 * and fraction digits. Out counts characters even when they are not stored, so the answer is the
 * full length. All working state lives on the stack of the call.
 */
#include "print.h"

#include <float.h>
#include <limits.h>
#include <stdint.h>
#include <string.h>

/* Numbers are built backwards in a fixed work buffer; digits that do not fit are dropped. */
#define PRINT_WORK_BUFFER_SIZE        32U
#define PRINT_DEFAULT_FLOAT_PRECISION 6U
// Together with the limit below, this keeps a scaled fixed number at 1e9 x 10^9 = 10^18 or less,
// which fits 64 bits. Its digits and point take at most 10 + 1 + 9 = 20 places of the work buffer.
#define PRINT_MAX_FRACTION_DIGITS     9U
#define PRINT_MAX_FIXED_FLOAT         1e9

// One bit set describes a conversion all the way down. FlagPrecision tells an explicit precision
// of 0 from none at all, and FlagAdaptExp marks %g and %G.
enum {
    FlagZeroPad = 1U << 0,
    FlagLeft = 1U << 1,
    FlagPlus = 1U << 2,
    FlagSpace = 1U << 3,
    FlagHash = 1U << 4,
    FlagUpper = 1U << 5,
    FlagChar = 1U << 6,
    FlagShort = 1U << 7,
    FlagLong = 1U << 8,
    FlagLongLong = 1U << 9,
    FlagPrecision = 1U << 10,
    FlagAdaptExp = 1U << 11,
};

namespace {

// Takes one character and its place in the whole output. The index may lie at or past the limit,
// and the routine decides what happens then.
typedef void (*OutputRoutine)(char c, void* buffer, size_t index, size_t limit);

// Carries the callback and its context through the single buffer pointer that an output routine
// receives.
struct FctTarget {
    PrintOutputCallback callback;
    void* context;
};

// Characters past the end are dropped without an error, while the caller's index keeps counting
// them.
void out_buffer(char c, void* buffer, size_t index, size_t limit) {
    if (index < limit)
        ((char*)buffer)[index] = c;
}

void out_null(char c, void* buffer, size_t index, size_t limit) {
    (void)c;
    (void)buffer;
    (void)index;
    (void)limit;
}

void out_fct(char c, void* buffer, size_t index, size_t limit) {
    (void)index;
    (void)limit;
    // The closing terminator from format must not reach the callback. A zero character printed
    // with %c is held back too, though it still counts in the length.
    if (c) {
        FctTarget* target = (FctTarget*)buffer;
        target->callback(c, target->context);
    }
}

// The destination and the running position. The index moves on for every character put, stored or
// not, so at the end it is the length of the complete text.
struct Out {
    OutputRoutine routine;
    void* buffer;
    size_t limit;
    size_t index;

    void put(char c) {
        routine(c, buffer, index++, limit);
    }
};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

/* Reads every digit; the value is held at INT_MAX, the largest an int argument can give. */
unsigned parse_uint(const char** text) {
    unsigned value = 0;
    while (is_digit(**text)) {
        const unsigned digit = (unsigned)(*((*text)++) - '0');
        // Testing before multiplying avoids overflow. After 214748364 a digit 7 still fits and
        // gives 2147483647; with a digit 8 the bound drops to 214748363, so the value is held at
        // INT_MAX and stays there for later digits.
        value = value > (INT_MAX - digit) / 10U ? (unsigned)INT_MAX : value * 10U + digit;
    }
    return value;
}

/* Writes `work` (built backwards) forwards and then `zeros` zeros, padded with blanks to
 * `width`. */
void out_reversed_zeros(
    Out& out, const char* work, size_t length, size_t zeros, unsigned width, unsigned flags
) {
    // The index covers all output so far, so the left-justified field is measured from here.
    const size_t start = out.index;
    // With the zero flag the callers have already put their padding into the work buffer, so no
    // blanks are added in front.
    if (!(flags & FlagLeft) && !(flags & FlagZeroPad)) {
        for (size_t i = length + zeros; i < width; i++)
            out.put(' ');
    }
    while (length)
        out.put(work[--length]);
    // These follow the digits in reading order: they are the fraction digits asked for beyond the
    // computed ones.
    while (zeros--)
        out.put('0');
    if (flags & FlagLeft) {
        while (out.index - start < width)
            out.put(' ');
    }
}

void out_reversed(Out& out, const char* work, size_t length, unsigned width, unsigned flags) {
    out_reversed_zeros(out, work, length, 0, width, flags);
}

// Adds everything that stands before the digits. The buffer is read backwards, so the order of the
// steps is the reverse of what is printed: leading zeros first, then the base prefix, then the
// sign.
void format_integer_digits(
    Out& out,
    char* work,
    size_t length,
    bool negative,
    unsigned base,
    unsigned precision,
    unsigned width,
    unsigned flags
) {
    // Remembers how many real digits there are, so that the prefix step below can tell padding
    // zeros from them.
    const size_t digits = length;
    /* The precision forces its digits also in a left-justified field. */
    while (length < precision && length < PRINT_WORK_BUFFER_SIZE)
        work[length++] = '0';
    if (!(flags & FlagLeft)) {
        // Leaves one place for the sign, which is added after the zeros. "%05d" of -42 pads to
        // four places, 0042, and the sign makes it -0042.
        if (width && (flags & FlagZeroPad) && (negative || (flags & (FlagPlus | FlagSpace)))) {
            width--;
        }
        while ((flags & FlagZeroPad) && length < width && length < PRINT_WORK_BUFFER_SIZE) {
            work[length++] = '0';
        }
    }

    if (flags & FlagHash) {
        /* The prefix takes the place of leading zeros rather than widening the field; it never
         * takes the place of a digit. */
        if (!(flags & FlagPrecision) && length && (length == precision || length == width)) {
            // "%#06x" of 0x2a arrives as 00002a. Two padding zeros are dropped here and the prefix
            // fills their places, giving 0x002a, still six wide.
            if (length > digits)
                length--;
            if (length > digits && base == 16U)
                length--;
        }
        // The letter goes in before the zero, because the zero must be printed first. Octal gets
        // the zero alone.
        if (base == 16U && length < PRINT_WORK_BUFFER_SIZE) {
            work[length++] = (flags & FlagUpper) ? 'X' : 'x';
        } else if (base == 2U && length < PRINT_WORK_BUFFER_SIZE) {
            work[length++] = 'b';
        }
        if (length < PRINT_WORK_BUFFER_SIZE)
            work[length++] = '0';
    }

    // Written last so that it is printed first. A minus sign wins over the plus flag, and plus
    // wins over the space flag.
    if (length < PRINT_WORK_BUFFER_SIZE) {
        if (negative) {
            work[length++] = '-';
        } else if (flags & FlagPlus) {
            work[length++] = '+';
        } else if (flags & FlagSpace) {
            work[length++] = ' ';
        }
    }

    out_reversed(out, work, length, width, flags);
}

// Takes the magnitude and the sign apart, so that the most negative value needs no special case.
// The digits come from repeated division, lowest first.
void format_integer(
    Out& out,
    unsigned long long value,
    bool negative,
    unsigned base,
    unsigned precision,
    unsigned width,
    unsigned flags
) {
    char work[PRINT_WORK_BUFFER_SIZE];
    size_t length = 0;

    // Zero gets no base prefix: "%#x" of 0 prints 0.
    if (!value)
        flags &= ~FlagHash;
    // Zero with an explicit precision produces no digit of its own, so "%.0d" of 0 prints nothing
    // and "%.2d" gets both zeros from the precision. Without a precision the loop runs at least
    // once and writes a single 0.
    if (!(flags & FlagPrecision) || value) {
        do {
            const unsigned digit = (unsigned)(value % base);
            work[length++] =
                (char)(digit < 10U ? '0' + digit : ((flags & FlagUpper) ? 'A' : 'a') + digit - 10U);
            // A 64-bit value needs at most 22 octal digits, so only base 2 can reach the end of
            // the buffer; the low 32 digits are then kept.
            value /= base;
        } while (value && length < PRINT_WORK_BUFFER_SIZE);
    }

    format_integer_digits(out, work, length, negative, base, precision, width, flags);
}

/* Exact decimal digits of a double: value x 10^scale is worked out on whole numbers (no rounding
 * on the way), so every digit and every tie is exact at any exponent. A double is m x 2^e with
 * m < 2^53; the scale needed is below 10^340, so 1024 bits hold every product. */
#define PRINT_BIG_LIMBS 32U

// An unsigned whole number. The top used limb is never zero, and zero itself has no used limbs;
// comparison and division rely on this. Limbs at or above `used` hold no meaningful value.
struct Big {
    uint32_t limb[PRINT_BIG_LIMBS]; /* least significant first */
    unsigned used;
};

void big_set(Big& big, uint64_t value) {
    big.used = 0;
    while (value) {
        big.limb[big.used++] = (uint32_t)value;
        value >>= 32U;
    }
}

// Multiplies in place. A limb product plus the carry stays below 2^64, so the sum cannot overflow.
// The factor must not be zero, or zero limbs would remain at the top.
void big_mul(Big& big, uint32_t factor) {
    uint64_t carry = 0;
    for (unsigned i = 0; i < big.used; i++) {
        carry += (uint64_t)big.limb[i] * factor;
        big.limb[i] = (uint32_t)carry;
        carry >>= 32U;
    }
    if (carry && big.used < PRINT_BIG_LIMBS)
        big.limb[big.used++] = (uint32_t)carry;
}

void big_mul_pow5(Big& big, unsigned power) {
    /* 5^13 is the largest power of five below 2^32 */
    for (; power >= 13U; power -= 13U)
        big_mul(big, 1220703125U);
    // Fewer than 13 factors are left, so this product fits 32 bits. A power of 30 is two steps of
    // 5^13 and a final factor of 5^4 = 625.
    uint32_t rest = 1;
    while (power--)
        rest *= 5U;
    big_mul(big, rest);
}

// Shifts in place by whole limbs and then by the remaining bits. For 40 bits, limb 0 moves to limb
// 1 shifted by 8, and its top 8 bits go to limb 2.
void big_shl(Big& big, unsigned bits) {
    if (!big.used)
        return;
    const unsigned words = bits / 32U, shift = bits % 32U;
    // The extra limb takes the bits pushed out of the top one; if it stays zero it is trimmed at
    // the end.
    unsigned used = big.used + words + 1U;
    if (used > PRINT_BIG_LIMBS)
        used = PRINT_BIG_LIMBS;
    // Runs from the top down, so each source limb is read before it is overwritten.
    for (unsigned i = used; i-- > 0;) {
        uint32_t word = 0;
        if (i >= words && i - words < big.used) {
            word = big.limb[i - words] << shift;
        }
        // A shift of zero must skip this part: shifting a 32-bit limb by 32 is undefined.
        if (shift && i >= words + 1U && i - words - 1U < big.used)
            word |= big.limb[i - words - 1U] >> (32U - shift);
        big.limb[i] = word;
    }
    big.used = used;
    while (big.used && !big.limb[big.used - 1U])
        big.used--;
}

// Comparing the limb counts first is valid only because neither number has zero limbs at the top.
int big_cmp(const Big& a, const Big& b) {
    if (a.used != b.used)
        return a.used < b.used ? -1 : 1;
    for (unsigned i = a.used; i-- > 0;) {
        if (a.limb[i] != b.limb[i])
            return a.limb[i] < b.limb[i] ? -1 : 1;
    }
    return 0;
}

/* a -= b, with a >= b */
void big_sub(Big& a, const Big& b) {
    int64_t borrow = 0;
    for (unsigned i = 0; i < a.used; i++) {
        int64_t d = (int64_t)a.limb[i] - borrow - (i < b.used ? (int64_t)b.limb[i] : 0);
        // Becomes 1 when this limb went below zero. Adding 2^32 then brings the limb back into
        // range, and the next limb pays for it.
        borrow = d < 0;
        a.limb[i] = (uint32_t)(d + (borrow << 32));
    }
    while (a.used && !a.limb[a.used - 1U])
        a.used--;
}

/* numerator / denominator for a quotient below 2^64; the numerator becomes the rest. Schoolbook
 * division in base 2^32 (Knuth's algorithm D): the denominator is shifted until its top limb has
 * its high bit set, so each estimated quotient limb is at most two too large. */
uint64_t big_divide(Big& numerator, const Big& denominator) {
    // The numerator is already the rest in this case. Returning here also guarantees that the
    // numerator has at least as many limbs as the denominator, so m cannot wrap.
    if (big_cmp(numerator, denominator) < 0)
        return 0;
    const unsigned n = denominator.used, m = numerator.used - n;
    // The denominator must not be zero. Its top limb is then nonzero, which the count of leading
    // zeros needs.
    const unsigned shift = (unsigned)__builtin_clz(denominator.limb[n - 1U]);
    // Both numbers are shifted by the same amount, which leaves the quotient unchanged. The
    // numerator gets one more limb for the bits that move out of its top.
    uint32_t v[PRINT_BIG_LIMBS], u[PRINT_BIG_LIMBS + 1U];
    for (unsigned i = n; i-- > 0;) {
        v[i] = denominator.limb[i] << shift;
        if (shift && i)
            v[i] |= denominator.limb[i - 1U] >> (32U - shift);
    }
    u[numerator.used] = shift ? numerator.limb[numerator.used - 1U] >> (32U - shift) : 0U;
    for (unsigned i = numerator.used; i-- > 0;) {
        u[i] = numerator.limb[i] << shift;
        if (shift && i)
            u[i] |= numerator.limb[i - 1U] >> (32U - shift);
    }
    uint64_t quotient = 0;
    // Yields one quotient limb per turn, highest first.
    for (unsigned j = m + 1U; j-- > 0;) {
        const uint64_t top = (uint64_t)u[j + n] << 32U | u[j + n - 1U];
        uint64_t estimate = top / v[n - 1U], rest = top % v[n - 1U];
        // Checks the estimate against the second limb of the denominator and lowers it while it is
        // provably too large. Once the rest needs more than 32 bits the test can no longer
        // succeed, so the loop stops.
        while (estimate >> 32U ||
               (n > 1U && estimate * v[n - 2U] > (rest << 32U | u[j + n - 2U]))) {
            estimate--;
            rest += v[n - 1U];
            if (rest >> 32U)
                break;
        }
        /* u[j..j+n] -= estimate x v, adding v back once when that went below zero */
        int64_t borrow = 0, difference;
        for (unsigned i = 0; i < n; i++) {
            const uint64_t product = estimate * v[i];
            difference = (int64_t)u[i + j] - borrow - (int64_t)(product & 0xFFFFFFFFU);
            u[i + j] = (uint32_t)difference;
            // The high half of the product is owed by the next limb. When the difference went
            // below zero its upper half is negative, and subtracting it adds to that debt.
            borrow = (int64_t)(product >> 32U) - (difference >> 32);
        }
        difference = (int64_t)u[j + n] - borrow;
        u[j + n] = (uint32_t)difference;
        // The estimate was still one too large. The carry that leaves the top limb in the addition
        // cancels the borrow and is dropped on purpose.
        if (difference < 0) {
            estimate--;
            uint64_t carry = 0;
            for (unsigned i = 0; i < n; i++) {
                carry += (uint64_t)u[i + j] + v[i];
                u[i + j] = (uint32_t)carry;
                carry >>= 32U;
            }
            u[j + n] += (uint32_t)carry;
        }
        // The quotient fits 64 bits, so limbs from 2 upwards are zero. Skipping them also avoids a
        // shift by 64 or more.
        if (j < 2U)
            quotient |= estimate << (32U * j);
    }
    /* the rest, shifted back */
    for (unsigned i = 0; i < n; i++) {
        numerator.limb[i] = u[i] >> shift;
        if (shift)
            numerator.limb[i] |= u[i + 1U] << (32U - shift);
    }
    // The rest is smaller than the denominator, so it needs no more limbs than that.
    numerator.used = n;
    while (numerator.used && !numerator.limb[numerator.used - 1U])
        numerator.used--;
    return quotient;
}

/* The whole part of |value| x 10^scale (below 2^63), and where the rest lies against one half:
 * -1 below, 0 exactly on it, 1 above. */
uint64_t scaled_digits(double value, int scale, int* against_half) {
    uint64_t bits;
    // The sign bit is masked out of both fields below, so a negative value gives the same digits
    // as its magnitude.
    memcpy(&bits, &value, sizeof(bits));
    const unsigned biased = (unsigned)((bits >> 52U) & 0x7FFU);
    uint64_t mantissa = bits & ((1ULL << 52U) - 1U);
    // This exponent belongs to subnormals, which have no hidden leading bit. A normal number gets
    // that bit back and an exponent of biased - 1075: 1.5 becomes 3 x 2^51 with exponent -52.
    int exp2 = -1074;
    if (biased) {
        mantissa |= 1ULL << 52U;
        exp2 = (int)biased - 1075;
    }
    /* far below one half: nothing to work out (and the denominator would not fit) */
    int top = exp2;
    // Ends with `top` as the binary exponent of the leading bit, so |value| is below 2^(top + 1).
    for (uint64_t rest = mantissa; rest >>= 1U;)
        top++;
    // The factor is log2(10), so the left side bounds the binary logarithm of the scaled value.
    // Below -1.5 the scaled value is under about 0.36, clearly less than one half, and the margin
    // covers rounding in this floating-point estimate. Zero also leaves here.
    if (!mantissa || top + 1 + scale * 3.3219280948873623 < -1.5) {
        *against_half = -1;
        return 0;
    }
    /* value x 10^scale = mantissa x 2^(exp2 + scale) x 5^scale = numerator / denominator */
    const int twos = exp2 + scale;
    Big numerator, denominator;
    big_set(numerator, mantissa);
    big_set(denominator, 1);
    if (scale > 0)
        big_mul_pow5(numerator, (unsigned)scale);
    else if (scale < 0)
        big_mul_pow5(denominator, (unsigned)-scale);
    if (twos > 0)
        big_shl(numerator, (unsigned)twos);
    else if (twos < 0)
        big_shl(denominator, (unsigned)-twos);

    /* the rest against one half: rest < half exactly when rest < denominator - rest */
    uint64_t quotient = big_divide(numerator, denominator);
    Big other = denominator;
    // The division left the rest in the numerator, and it is below the denominator, as the
    // subtraction requires. For 1.5 at scale 0 the rest and its complement are both 2^51: an exact
    // tie.
    big_sub(other, numerator);
    *against_half = big_cmp(numerator, other);
    return quotient;
}

/* Rounds |value| x 10^scale to a whole number: to the nearest; an exact tie goes up when the
 * last kept digit is odd or 0, or, with no fraction digit kept, to the even number. */
uint64_t scaled_rounded(double value, int scale, bool fraction_kept) {
    int against_half;
    uint64_t digits = scaled_digits(value, scale, &against_half);
    const unsigned last = (unsigned)(digits % 10U);
    // "%.1e" of 125 ties at 12.5 and stays at 1.2e+02, while 105 ties at 10.5 and goes up to
    // 1.1e+02 because its last digit is 0. With no fraction digit, 2.5 gives 2 and 3.5 gives 4.
    if (against_half > 0 ||
        (against_half == 0 && (fraction_kept ? (last & 1U) || last == 0U : (digits & 1U)))) {
        digits++;
    }
    return digits;
}

uint64_t power_of_ten(unsigned power) {
    uint64_t result = 1;
    while (power--)
        result *= 10U;
    return result;
}

/* The decimal exponent of a finite |value| > 0: 10^exponent <= |value| < 10^(exponent + 1). */
int decimal_exponent(double value) {
    uint64_t bits;
    memcpy(&bits, &value, sizeof(bits));
    int exp2 = (int)((bits >> 52U) & 0x7FFU) - 1023;
    if (exp2 == -1023) {
        /* subnormal: the binary exponent of its leading bit */
        uint64_t mantissa = bits & ((1ULL << 52U) - 1U);
        exp2 = -1074;
        while (mantissa >>= 1U)
            exp2++;
    }
    /* an estimate from the binary exponent, then the exact check on the leading digits */
    int exponent = (int)(exp2 * 0.30102999566398120) - (exp2 < 0 ? 1 : 0);
    for (;;) {
        int against_half;
        // With the right exponent this scaling leaves exactly two whole digits. For 15 the
        // estimate is 0 and gives 150, so the exponent becomes 1, which gives 15 and ends the
        // loop. The digits are cut, not rounded, so 9.99 is not taken for 10.
        const uint64_t lead = scaled_digits(value, 1 - exponent, &against_half);
        if (lead >= 100U)
            exponent++;
        else if (lead < 10U)
            exponent--;
        else
            return exponent;
    }
}

// Declared early because the two float formats call each other. This cannot go round forever:
// fixed passes on only finite values beyond its limit, while exponent passes back only special
// values and %g values below 1e6.
void format_exponent(Out& out, double value, unsigned precision, unsigned width, unsigned flags);

/* Writes a number from its whole part and `precision` fraction digits, then `zeros` zeros. */
void out_fixed_digits(
    Out& out,
    bool negative,
    uint64_t whole,
    uint64_t fraction,
    unsigned precision,
    size_t zeros,
    unsigned width,
    unsigned flags
) {
    char work[PRINT_WORK_BUFFER_SIZE];
    size_t length = 0;
    // Runs for the full precision even when the fraction has become zero, which keeps its leading
    // zeros: a fraction of 5 at precision 2 is written as 05.
    for (unsigned i = 0; i < precision && length < PRINT_WORK_BUFFER_SIZE; i++) {
        work[length++] = (char)('0' + fraction % 10U);
        fraction /= 10U;
    }
    if (precision && length < PRINT_WORK_BUFFER_SIZE)
        work[length++] = '.';
    // Writes at least one digit, so a whole part of zero appears as 0.
    while (length < PRINT_WORK_BUFFER_SIZE) {
        work[length++] = (char)('0' + whole % 10U);
        if (!(whole /= 10U))
            break;
    }

    if (!(flags & FlagLeft) && (flags & FlagZeroPad)) {
        // The sign's place is reserved before the zeros go in, as in the integer path.
        if (width && (negative || (flags & (FlagPlus | FlagSpace))))
            width--;
        // The trailing zeros are not in the buffer yet but take up room in the field, so they
        // count here.
        while (length + zeros < width && length < PRINT_WORK_BUFFER_SIZE)
            work[length++] = '0';
    }

    if (length < PRINT_WORK_BUFFER_SIZE) {
        if (negative) {
            work[length++] = '-';
        } else if (flags & FlagPlus) {
            work[length++] = '+';
        } else if (flags & FlagSpace) {
            work[length++] = ' ';
        }
    }

    out_reversed_zeros(out, work, length, zeros, width, flags);
}

void format_fixed(Out& out, double value, unsigned precision, unsigned width, unsigned flags) {
    /* Special values are padded with blanks even when zero-padding was asked for. */
    if (value != value) {
        out_reversed(out, "nan", 3, width, flags & ~FlagZeroPad);
        return;
    }
    if (value < -DBL_MAX) {
        out_reversed(out, "fni-", 4, width, flags & ~FlagZeroPad);
        return;
    }
    if (value > DBL_MAX) {
        out_reversed(
            out,
            (flags & FlagPlus) ? "fni+" : "fni",
            (flags & FlagPlus) ? 4U : 3U,
            width,
            flags & ~FlagZeroPad
        );
        return;
    }
    // Larger values would overflow the 64-bit scaled digits at nine fraction digits. The flags
    // pass unchanged, so the exponent form applies width, sign and padding itself.
    if (value > PRINT_MAX_FIXED_FLOAT || value < -PRINT_MAX_FIXED_FLOAT) {
        format_exponent(out, value, precision, width, flags);
        return;
    }

    bool negative = false;
    if (value < 0) {
        negative = true;
        value = 0 - value;
    }

    if (!(flags & FlagPrecision))
        precision = PRINT_DEFAULT_FLOAT_PRECISION;
    /* Only nine fraction digits are computed; further requested digits are zeros, written
     * after the work buffer (which holds only what is computed). */
    size_t zeros = 0;
    if (precision > PRINT_MAX_FRACTION_DIGITS) {
        zeros = precision - PRINT_MAX_FRACTION_DIGITS;
        precision = PRINT_MAX_FRACTION_DIGITS;
    }

    // Rounding the whole scaled number once lets a carry run into the whole part: 9.999 at
    // precision 2 becomes 1000, which splits into 10 and 00.
    const uint64_t digits = scaled_rounded(value, (int)precision, precision > 0U);
    const uint64_t one = power_of_ten(precision);
    out_fixed_digits(out, negative, digits / one, digits % one, precision, zeros, width, flags);
}

void format_exponent(Out& out, double value, unsigned precision, unsigned width, unsigned flags) {
    // Special values have no exponent; the fixed form prints them before it could pass anything
    // back here.
    if (value != value || value > DBL_MAX || value < -DBL_MAX) {
        format_fixed(out, value, precision, width, flags);
        return;
    }

    const bool negative = value < 0;
    if (negative)
        value = -value;

    if (!(flags & FlagPrecision))
        precision = PRINT_DEFAULT_FLOAT_PRECISION;

    // Zero is kept away from the exponent search and printed with exponent 0.
    int exponent = value != 0.0 ? decimal_exponent(value) : 0;

    if (flags & FlagAdaptExp) {
        if (value >= 1e-4 && value < 1e6) {
            // For %g the precision counts significant digits, and those before the point are taken
            // off. 123.456 has exponent 2, so a precision of 6 leaves 6 - 2 - 1 = 3 fraction
            // digits.
            precision =
                ((int)precision > exponent) ? (unsigned)((int)precision - exponent - 1) : 0U;
            // The sign is put back because the fixed form works it out again. FlagPrecision is set
            // so that a computed precision of 0 is not replaced by the default.
            format_fixed(
                out,
                negative ? -value : value,
                precision,
                width,
                (flags & ~FlagAdaptExp) | FlagPrecision
            );
            return;
        }
        // The digit before the point uses up one of the significant digits asked for.
        if (precision > 0 && (flags & FlagPrecision))
            --precision;
    }

    size_t zeros = 0;
    if (precision > PRINT_MAX_FRACTION_DIGITS) {
        zeros = precision - PRINT_MAX_FRACTION_DIGITS;
        precision = PRINT_MAX_FRACTION_DIGITS;
    }
    // The scale leaves one whole digit and the fraction digits: 1234.5 at precision 2 has exponent
    // 3, is scaled by 10^-1 and rounds to 123, printed as 1.23e+03.
    uint64_t digits =
        value != 0.0 ? scaled_rounded(value, (int)precision - exponent, precision > 0U) : 0U;
    /* A mantissa that rounds up to 10 belongs to the next exponent. */
    if (digits >= power_of_ten(precision + 1U)) {
        // 9.999 at precision 2 rounds to 1000; it becomes 100 with exponent 1 and prints 1.00e+01.
        // Dividing loses nothing, as the digits are then exactly a power of ten.
        digits /= 10U;
        exponent++;
    }
    // The letter, the sign and two or three digits. This must follow the carry above, which can
    // turn exponent 99 into 100.
    const unsigned exponent_width = (exponent < 100 && exponent > -100) ? 4U : 5U;

    // The mantissa is padded to what the exponent leaves of the field. When left-justified it gets
    // no padding, because the blanks belong after the exponent.
    unsigned fixed_width = width > exponent_width ? width - exponent_width : 0U;
    if (flags & FlagLeft)
        fixed_width = 0U;

    const size_t start = out.index;
    const uint64_t one = power_of_ten(precision);
    out_fixed_digits(
        out, negative, digits / one, digits % one, precision, zeros, fixed_width, flags
    );

    out.put((flags & FlagUpper) ? 'E' : 'e');
    // The width covers the sign and the digits, so zero padding gives at least two digits, as in
    // e+05. FlagPrecision stays off, so an exponent of zero still prints as e+00.
    format_integer(
        out,
        (unsigned long long)(exponent < 0 ? -exponent : exponent),
        exponent < 0,
        10,
        0,
        exponent_width - 1,
        FlagZeroPad | FlagPlus
    );
    if (flags & FlagLeft) {
        while (out.index - start < width)
            out.put(' ');
    }
}

// Reads arguments strictly in the order the format asks for them: a star width, a star precision,
// then the value. A wrong type at one step would also upset the later ones.
int format(Out& out, const char* format, va_list args) {
    while (*format) {
        if (*format != '%') {
            out.put(*format++);
            continue;
        }
        format++;

        unsigned flags = 0;
        // Flags may come in any order and may repeat; the first other character ends them.
        for (bool more = true; more;) {
            switch (*format) {
            case '0':
                flags |= FlagZeroPad;
                format++;
                break;
            case '-':
                flags |= FlagLeft;
                format++;
                break;
            case '+':
                flags |= FlagPlus;
                format++;
                break;
            case ' ':
                flags |= FlagSpace;
                format++;
                break;
            case '#':
                flags |= FlagHash;
                format++;
                break;
            default:
                more = false;
                break;
            }
        }

        unsigned width = 0;
        if (is_digit(*format)) {
            width = parse_uint(&format);
        } else if (*format == '*') {
            const int w = va_arg(args, int);
            if (w < 0) {
                flags |= FlagLeft;
                // Negating as unsigned also works for INT_MIN, whose magnitude does not fit an
                // int.
                width = 0U - (unsigned)w;
            } else {
                width = (unsigned)w;
            }
            format++;
        }

        unsigned precision = 0;
        if (*format == '.') {
            // Set by the point itself, so a point with no number after it means a precision of
            // zero.
            flags |= FlagPrecision;
            format++;
            if (is_digit(*format)) {
                precision = parse_uint(&format);
            } else if (*format == '*') {
                const int p = va_arg(args, int);
                precision = p > 0 ? (unsigned)p : 0U;
                format++;
            }
        }

        // A doubled letter sets both of its flags, so the code below tests the longer or narrower
        // type first.
        switch (*format) {
        case 'l':
            flags |= FlagLong;
            format++;
            if (*format == 'l') {
                flags |= FlagLongLong;
                format++;
            }
            break;
        case 'h':
            flags |= FlagShort;
            format++;
            if (*format == 'h') {
                flags |= FlagChar;
                format++;
            }
            break;
        case 'j':
            flags |= FlagLongLong;
            format++;
            break;
        case 'z':
        case 't':
            flags |= FlagLong;
            format++;
            break;
        default:
            break;
        }

        const char conversion = *format;
        // The format ended inside a conversion: nothing is printed for it and no value is read.
        if (!conversion)
            break;
        format++;

        /* A field never grows past the bound; a text's precision only cuts, so it stays. */
        if (width > PRINT_FIELD_MAX)
            width = PRINT_FIELD_MAX;
        if (precision > PRINT_FIELD_MAX && conversion != 's')
            precision = PRINT_FIELD_MAX;

        switch (conversion) {
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        case 'o':
        case 'b': {
            unsigned base = 10U;
            if (conversion == 'x' || conversion == 'X') {
                base = 16U;
            } else if (conversion == 'o') {
                base = 8U;
            } else if (conversion == 'b') {
                base = 2U;
            } else {
                flags &= ~FlagHash;
            }
            if (conversion == 'X')
                flags |= FlagUpper;
            if (conversion != 'i' && conversion != 'd')
                flags &= ~(FlagPlus | FlagSpace);
            // An explicit precision already says how many zeros to write, so the zero flag gives
            // way and the field is padded with blanks.
            if (flags & FlagPrecision)
                flags &= ~FlagZeroPad;

            if (conversion == 'i' || conversion == 'd') {
                long long value;
                if (flags & FlagLongLong) {
                    value = va_arg(args, long long);
                } else if (flags & FlagLong) {
                    value = va_arg(args, long);
                } else {
                    // Arguments narrower than int are promoted when passed, so an int is read and
                    // then cut to the type named: "%hhd" of 200 prints -56.
                    const int v = va_arg(args, int);
                    value = (flags & FlagChar)    ? (signed char)v
                            : (flags & FlagShort) ? (short)v
                                                  : v;
                }
                // The subtraction is done unsigned, so the smallest long long gives 2^63 without
                // overflow.
                const unsigned long long magnitude =
                    value < 0 ? 0ULL - (unsigned long long)value : (unsigned long long)value;
                format_integer(out, magnitude, value < 0, base, precision, width, flags);
            } else {
                unsigned long long value;
                if (flags & FlagLongLong) {
                    value = va_arg(args, unsigned long long);
                } else if (flags & FlagLong) {
                    value = va_arg(args, unsigned long);
                } else {
                    const unsigned v = va_arg(args, unsigned);
                    value = (flags & FlagChar)    ? (unsigned char)v
                            : (flags & FlagShort) ? (unsigned short)v
                                                  : v;
                }
                format_integer(out, value, false, base, precision, width, flags);
            }
            break;
        }
        case 'f':
        case 'F':
            // The fixed form does not look at this flag itself; it takes effect when a large value
            // moves to the exponent form and needs a capital E.
            if (conversion == 'F')
                flags |= FlagUpper;
            format_fixed(out, va_arg(args, double), precision, width, flags);
            break;
        case 'e':
        case 'E':
        case 'g':
        case 'G':
            if (conversion == 'g' || conversion == 'G')
                flags |= FlagAdaptExp;
            if (conversion == 'E' || conversion == 'G')
                flags |= FlagUpper;
            format_exponent(out, va_arg(args, double), precision, width, flags);
            break;
        case 'c': {
            // Starts at 1 to count the character itself, so a width of 3 gives two blanks.
            unsigned l = 1U;
            if (!(flags & FlagLeft)) {
                while (l++ < width)
                    out.put(' ');
            }
            out.put((char)va_arg(args, int));
            if (flags & FlagLeft) {
                while (l++ < width)
                    out.put(' ');
            }
            break;
        }
        case 's': {
            const char* text = va_arg(args, const char*);
            if (!text)
                text = "(null)";
            // The padding is worked out from the text after cutting: "%5.2s" of "abc" prints three
            // blanks and ab.
            size_t l = (flags & FlagPrecision) ? strnlen(text, precision) : strlen(text);
            if (!(flags & FlagLeft)) {
                while (l++ < width)
                    out.put(' ');
            }
            /* The limit before the byte: a precision may bound a text with no terminator. */
            for (size_t i = 0; (!(flags & FlagPrecision) || i < (size_t)precision) && text[i]; i++)
                out.put(text[i]);
            if (flags & FlagLeft) {
                while (l++ < width)
                    out.put(' ');
            }
            break;
        }
        case 'p':
            /* Exactly the pointer's width in upper-case digits; the caller's width is ignored. */
            format_integer(
                out,
                (unsigned long long)(uintptr_t)va_arg(args, void*),
                false,
                16U,
                0,
                sizeof(void*) * 2U,
                FlagZeroPad | FlagUpper
            );
            break;
        default:
            // An unknown letter is printed as it is and uses up no argument. This is also how "%%"
            // prints a percent sign.
            out.put(conversion);
            break;
        }
    }

    // Calls the routine directly so that the terminator is not counted. Text that was cut gets it
    // in the last place of the buffer. With a limit of 0 the index wraps to the largest size_t,
    // which out_buffer rejects, so nothing is written.
    out.routine((char)0, out.buffer, out.index < out.limit ? out.index : out.limit - 1U, out.limit);
    /* The length is counted in size_t; an int answer is held at its largest value. */
    return out.index > (size_t)INT_MAX ? INT_MAX : (int)out.index;
}

} // namespace

// A null buffer only measures the text. An answer equal to or above `count` means the stored text
// was cut.
extern "C" int vsnprintf_(char* buffer, size_t count, const char* fmt, va_list args) {
    Out out = {buffer ? out_buffer : out_null, buffer, count, 0};
    return format(out, fmt, args);
}

extern "C" int snprintf_(char* buffer, size_t count, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const int result = vsnprintf_(buffer, count, fmt, args);
    va_end(args);
    return result;
}

extern "C" int
vfctprintf_(PrintOutputCallback callback, void* context, const char* fmt, va_list args) {
    FctTarget target = {callback, context};
    // The largest limit means nothing is cut. The target lives on this stack frame, which lasts
    // until format has finished.
    Out out = {out_fct, &target, SIZE_MAX, 0};
    return format(out, fmt, args);
}

extern "C" int fctprintf_(PrintOutputCallback callback, void* context, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const int result = vfctprintf_(callback, context, fmt, args);
    va_end(args);
    return result;
}
