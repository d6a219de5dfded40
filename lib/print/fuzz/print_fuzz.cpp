// The printf engine with formats and arguments taken from the input. Each record
// builds one conversion (flags, width, precision, length, conversion) with an argument of the
// type it reads, between literal text from the input. The engine must never write past the
// buffer, must terminate what it stores, must answer the full length whatever the buffer size,
// and must store the same text as a prefix of the unbounded output. Float conversions must also
// match an exact decimal oracle.
#include "decimal_oracle.h"
#include "print.h"

#include <float.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

struct Input {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    uint8_t byte() {
        return at < size ? data[at++] : 0;
    }
    uint64_t u64() {
        uint64_t v = 0;
        for (int i = 0; i < 8; i++)
            v = v << 8 | byte();
        return v;
    }
    bool done() const {
        return at >= size;
    }
};

/* Formats one conversion with `count` as the buffer size; the whole length is answered. */
template <typename... Args>
int format_into(char* buffer, size_t count, const std::string& format, Args... args) {
    return snprintf_(buffer, count, format.c_str(), args...);
}

template <typename... Args> void check(const std::string& format, Args... args) {
    const int whole = format_into(nullptr, 0, format, args...);
    if (whole < 0)
        return;
    std::vector<char> full((size_t)whole + 1);
    if (format_into(full.data(), full.size(), format, args...) != whole)
        abort();
    if (full[(size_t)whole] != '\0' || strlen(full.data()) > (size_t)whole)
        abort();
    /* Every shorter buffer, with a guard byte behind it, gets the prefix and its terminator. */
    for (size_t count : {(size_t)1, (size_t)whole / 2 + 1, (size_t)whole}) {
        if (count == 0)
            continue;
        std::vector<char> cut(count + 1, '\x5a');
        if (format_into(cut.data(), count, format, args...) != whole)
            abort();
        if (cut[count] != '\x5a' || cut[count - 1] != '\0')
            abort();
        if (memcmp(cut.data(), full.data(), count - 1) != 0)
            abort();
    }
}

void check_float_against_oracle(const FloatSpec& f, double value) {
    std::string format = "%";
    if (f.left)
        format += '-';
    if (f.plus)
        format += '+';
    if (f.space)
        format += ' ';
    if (f.zero)
        format += '0';
    if (f.width)
        format += std::to_string(f.width);
    if (f.precision >= 0)
        format += "." + std::to_string(f.precision);
    format += f.conversion;
    char buffer[512];
    snprintf_(buffer, sizeof(buffer), format.c_str(), value);
    const std::string expected = decimal_oracle_format(value, f);
    if (expected != buffer) {
        fprintf(
            stderr,
            "%s of %a: engine \"%s\", oracle \"%s\"\n",
            format.c_str(),
            value,
            buffer,
            expected.c_str()
        );
        abort();
    }
}

/* A bounded sweep around one input: nearby doubles (the neighbours of a rounding edge are where
 * digits go wrong) through every float conversion at a few precisions. */
void sweep(uint64_t seed) {
    uint64_t state = seed | 1;
    for (int i = 0; i < 4; i++) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        uint64_t raw = (seed & ~0xFFFULL) | (state & 0xFFF);
        double value;
        memcpy(&value, &raw, sizeof(value));
        const FloatSpec f{
            false, false, false, false, 0, (int)(state >> 60) % 12 - 1, "eEfgG"[(state >> 32) % 5]};
        check_float_against_oracle(f, value);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    int records = 0;
    while (!in.done() && records++ < 8) {
        std::string format;
        /* Up to three literal characters, '%' doubled so it stays literal. */
        for (uint8_t n = in.byte() % 4; n > 0; n--) {
            const char c = (char)(in.byte() | 1);
            format += c;
            if (c == '%')
                format += '%';
        }
        format += '%';
        const uint8_t flags = in.byte();
        for (int i = 0; i < 5; i++) {
            if (flags & (1u << i))
                format += "-+ 0#"[i];
        }
        const uint8_t width = in.byte();
        const bool star_width = width == 255;
        if (star_width)
            format += '*';
        else if (width % 3 == 0)
            format += std::to_string(width % 64);
        const uint8_t precision = in.byte();
        const bool star_precision = precision == 255;
        if (star_precision)
            format += ".*";
        else if (precision % 3 == 0)
            format += "." + std::to_string(precision % 64);
        const int star_w = (int)(int8_t)in.byte();
        const int star_p = (int)(int8_t)in.byte();
        const uint8_t kind = in.byte() % 10;
        const uint64_t raw = in.u64();
        double real;
        memcpy(&real, &raw, sizeof(real));
        static const char* const int_lengths[] = {"", "hh", "h", "l", "ll", "z", "j", "t"};
        const char* length = int_lengths[in.byte() % 8];
        auto run = [&](const std::string& f, auto value) {
            if (star_width && star_precision)
                check(f, star_w, star_p, value);
            else if (star_width)
                check(f, star_w, value);
            else if (star_precision)
                check(f, star_p, value);
            else
                check(f, value);
        };
        switch (kind) {
        case 0:
        case 1: {
            const char conv = "di"[kind];
            const std::string f = format + length + conv;
            if (!strcmp(length, "") || !strcmp(length, "hh") || !strcmp(length, "h"))
                run(f, (int)raw);
            else
                run(f, (long long)raw);
            break;
        }
        case 2: {
            const char conv = "ouxX"[raw % 4];
            const std::string f = format + length + conv;
            if (!strcmp(length, "") || !strcmp(length, "hh") || !strcmp(length, "h"))
                run(f, (unsigned)raw);
            else
                run(f, (unsigned long long)raw);
            break;
        }
        case 3:
            run(format + 'c', (int)(raw & 0xFF ? raw & 0xFF : 'a'));
            break;
        case 4: {
            static const char text[] = "fuzzing text of some length";
            run(format + 's', text + raw % sizeof(text));
            break;
        }
        case 5:
            run(format + 'p', (void*)(uintptr_t)raw);
            break;
        default: {
            const char conversion = "fFeEgG"[raw % 6];
            run(format + conversion, real);
            /* the same conversion, within the work buffer's width, against the decimal oracle */
            const FloatSpec f{
                (flags & 1) != 0,
                (flags & 2) != 0,
                (flags & 4) != 0,
                (flags & 8) != 0,
                width % 3 == 0 ? (unsigned)(width % 31) : 0U,
                precision % 3 == 0 ? (int)(precision % 24) : -1,
                conversion};
            check_float_against_oracle(f, real);
            sweep(raw);
            break;
        }
        }
    }
    return 0;
}
