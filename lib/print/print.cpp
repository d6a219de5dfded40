#include "print.h"

#include <float.h>
#include <stdint.h>
#include <string.h>

/* Numbers are built backwards in a fixed work buffer; digits that do not fit are dropped. */
#define PRINT_WORK_BUFFER_SIZE        32U
#define PRINT_DEFAULT_FLOAT_PRECISION 6U
#define PRINT_MAX_FRACTION_DIGITS     9U
#define PRINT_MAX_FIXED_FLOAT         1e9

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

typedef void (*OutputRoutine)(char c, void* buffer, size_t index, size_t limit);

struct FctTarget {
    PrintOutputCallback callback;
    void* context;
};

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
    if (c) {
        FctTarget* target = (FctTarget*)buffer;
        target->callback(c, target->context);
    }
}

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

unsigned parse_uint(const char** text) {
    unsigned value = 0;
    while (is_digit(**text))
        value = value * 10U + (unsigned)(*((*text)++) - '0');
    return value;
}

/* Writes `work` (built backwards) forwards and then `zeros` zeros, padded with blanks to
 * `width`. */
void out_reversed_zeros(
    Out& out, const char* work, size_t length, size_t zeros, unsigned width, unsigned flags
) {
    const size_t start = out.index;
    if (!(flags & FlagLeft) && !(flags & FlagZeroPad)) {
        for (size_t i = length + zeros; i < width; i++)
            out.put(' ');
    }
    while (length)
        out.put(work[--length]);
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
    const size_t digits = length;
    /* The precision forces its digits also in a left-justified field. */
    while (length < precision && length < PRINT_WORK_BUFFER_SIZE)
        work[length++] = '0';
    if (!(flags & FlagLeft)) {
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
            if (length > digits)
                length--;
            if (length > digits && base == 16U)
                length--;
        }
        if (base == 16U && length < PRINT_WORK_BUFFER_SIZE) {
            work[length++] = (flags & FlagUpper) ? 'X' : 'x';
        } else if (base == 2U && length < PRINT_WORK_BUFFER_SIZE) {
            work[length++] = 'b';
        }
        if (length < PRINT_WORK_BUFFER_SIZE)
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

    out_reversed(out, work, length, width, flags);
}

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

    if (!value)
        flags &= ~FlagHash;
    if (!(flags & FlagPrecision) || value) {
        do {
            const unsigned digit = (unsigned)(value % base);
            work[length++] =
                (char)(digit < 10U ? '0' + digit : ((flags & FlagUpper) ? 'A' : 'a') + digit - 10U);
            value /= base;
        } while (value && length < PRINT_WORK_BUFFER_SIZE);
    }

    format_integer_digits(out, work, length, negative, base, precision, width, flags);
}

void format_exponent(Out& out, double value, unsigned precision, unsigned width, unsigned flags);

void format_fixed(Out& out, double value, unsigned precision, unsigned width, unsigned flags) {
    static const double pow10[] = {
        1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};
    char work[PRINT_WORK_BUFFER_SIZE];
    size_t length = 0;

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

    int whole = (int)value;
    const double scaled = (value - whole) * pow10[precision];
    unsigned long fraction = (unsigned long)scaled;
    const double rest = scaled - (double)fraction;

    if (rest > 0.5) {
        ++fraction;
    } else if (rest < 0.5) {
    } else if (fraction == 0U || (fraction & 1U)) {
        /* exact tie: the last kept digit goes up when it is odd or 0 */
        ++fraction;
    }
    if (precision > 0U && fraction >= pow10[precision]) {
        fraction = 0;
        ++whole;
    }

    if (precision == 0U) {
        const double half = value - (double)whole;
        if (half > 0.5 || (half == 0.5 && (whole & 1))) {
            /* exact tie goes to the even whole number: 1.5 -> 2, 2.5 -> 2 */
            ++whole;
        }
    } else {
        unsigned count = precision;
        while (length < PRINT_WORK_BUFFER_SIZE) {
            --count;
            work[length++] = (char)('0' + (fraction % 10U));
            if (!(fraction /= 10U))
                break;
        }
        while (length < PRINT_WORK_BUFFER_SIZE && count-- > 0U)
            work[length++] = '0';
        if (length < PRINT_WORK_BUFFER_SIZE)
            work[length++] = '.';
    }

    while (length < PRINT_WORK_BUFFER_SIZE) {
        work[length++] = (char)('0' + (whole % 10));
        if (!(whole /= 10))
            break;
    }

    if (!(flags & FlagLeft) && (flags & FlagZeroPad)) {
        if (width && (negative || (flags & (FlagPlus | FlagSpace))))
            width--;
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

/* Rounds like format_fixed at `precision` digits and tells whether the result reaches 10. */
bool mantissa_rounds_to_ten(double mantissa, unsigned precision) {
    if (precision > PRINT_MAX_FRACTION_DIGITS)
        precision = PRINT_MAX_FRACTION_DIGITS;
    double scale = 1;
    for (unsigned i = 0; i < precision; i++)
        scale *= 10;
    return mantissa * scale + 0.5 >= 10 * scale;
}

void format_exponent(Out& out, double value, unsigned precision, unsigned width, unsigned flags) {
    if (value != value || value > DBL_MAX || value < -DBL_MAX) {
        format_fixed(out, value, precision, width, flags);
        return;
    }

    const bool negative = value < 0;
    if (negative)
        value = -value;

    if (!(flags & FlagPrecision))
        precision = PRINT_DEFAULT_FLOAT_PRECISION;

    int exponent = 0;
    double power = 1.0;
    if (value != 0.0) {
        /* Estimate the decimal exponent from the binary one, then correct the estimate. */
        union {
            uint64_t bits;
            double number;
        } conv;
        conv.number = value;
        int exp2 = (int)((conv.bits >> 52U) & 0x07FFU) - 1023;
        conv.bits = (conv.bits & ((1ULL << 52U) - 1U)) | (1023ULL << 52U);
        exponent = (int
        )(0.1760912590558 + exp2 * 0.301029995663981 + (conv.number - 1.5) * 0.289529654602168);
        exp2 = (int)(exponent * 3.321928094887362 + 0.5);
        const double z = exponent * 2.302585092994046 - exp2 * 0.6931471805599453;
        const double z2 = z * z;
        conv.bits = (uint64_t)(exp2 + 1023) << 52U;
        conv.number *= 1 + 2 * z / (2 - z + (z2 / (6 + (z2 / (10 + z2 / 14)))));
        power = conv.number;
        /* Powers of ten up to 1e22 are exact doubles: use them, so exact powers of ten in the
         * input get their own exponent. */
        if (exponent >= -22 && exponent <= 22) {
            power = 1.0;
            for (int i = 0; i < (exponent < 0 ? -exponent : exponent); i++)
                power *= 10.0;
            if (exponent < 0)
                power = 1.0 / power;
        }
        if (value < power) {
            exponent--;
            power /= 10;
        } else if (value >= power * 10) {
            exponent++;
            power *= 10;
        }
    }

    unsigned exponent_width = (exponent < 100 && exponent > -100) ? 4U : 5U;

    if (flags & FlagAdaptExp) {
        if (value >= 1e-4 && value < 1e6) {
            precision =
                ((int)precision > exponent) ? (unsigned)((int)precision - exponent - 1) : 0U;
            flags |= FlagPrecision;
            exponent_width = 0U;
            exponent = 0;
        } else if (precision > 0 && (flags & FlagPrecision)) {
            --precision;
        }
    }

    if (exponent)
        value /= power;
    /* A mantissa that rounds up to 10 belongs to the next exponent. */
    if (exponent_width && mantissa_rounds_to_ten(value, precision)) {
        value /= 10;
        exponent++;
        exponent_width = (exponent < 100 && exponent > -100) ? 4U : 5U;
    }

    unsigned fixed_width = width > exponent_width ? width - exponent_width : 0U;
    if ((flags & FlagLeft) && exponent_width)
        fixed_width = 0U;

    const size_t start = out.index;
    format_fixed(out, negative ? -value : value, precision, fixed_width, flags & ~FlagAdaptExp);

    if (exponent_width) {
        out.put((flags & FlagUpper) ? 'E' : 'e');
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
}

int format(Out& out, const char* format, va_list args) {
    while (*format) {
        if (*format != '%') {
            out.put(*format++);
            continue;
        }
        format++;

        unsigned flags = 0;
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
                width = 0U - (unsigned)w;
            } else {
                width = (unsigned)w;
            }
            format++;
        }

        unsigned precision = 0;
        if (*format == '.') {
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
        if (!conversion)
            break;
        format++;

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
            if (flags & FlagPrecision)
                flags &= ~FlagZeroPad;

            if (conversion == 'i' || conversion == 'd') {
                long long value;
                if (flags & FlagLongLong) {
                    value = va_arg(args, long long);
                } else if (flags & FlagLong) {
                    value = va_arg(args, long);
                } else {
                    const int v = va_arg(args, int);
                    value = (flags & FlagChar)    ? (signed char)v
                            : (flags & FlagShort) ? (short)v
                                                  : v;
                }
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
            out.put(conversion);
            break;
        }
    }

    out.routine((char)0, out.buffer, out.index < out.limit ? out.index : out.limit - 1U, out.limit);
    return (int)out.index;
}

} // namespace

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
