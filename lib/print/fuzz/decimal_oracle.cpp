// The decimal oracle of the printf fuzz target, apart from it so the fuzzing build compiles it
// without coverage (its branches say nothing of the engine, and tracing them took a third of a
// run).
#include "decimal_oracle.h"

#include <float.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

/* The decimal oracle: the exact decimal value of a double worked out on a digit string (big
 * numbers in base 10^9, nothing shared with the engine), then the engine's float rules on it:
 * nearest digits, a tie goes up when the last kept digit is odd or 0 (to the even whole number
 * with no fraction digit), nine fraction digits computed, exponent form above 1e9, %g. */
struct Exact {
    std::string digits; /* no leading zeros; empty for 0 */
    int point;          /* value = 0.digits x 10^point */
};

Exact exact_of(double value) {
    uint64_t bits;
    memcpy(&bits, &value, sizeof(bits));
    const int biased = (int)((bits >> 52) & 0x7FF);
    uint64_t mantissa = bits & ((1ULL << 52) - 1);
    int exp2 = -1074;
    if (biased) {
        mantissa |= 1ULL << 52;
        exp2 = biased - 1075;
    }
    Exact out{"", 0};
    if (!mantissa)
        return out;
    std::vector<uint32_t> limbs; /* base 10^9, least significant first */
    for (uint64_t m = mantissa; m; m /= 1000000000U)
        limbs.push_back((uint32_t)(m % 1000000000U));
    auto multiply = [&](uint32_t factor) {
        uint64_t carry = 0;
        for (uint32_t& limb : limbs) {
            carry += (uint64_t)limb * factor;
            limb = (uint32_t)(carry % 1000000000U);
            carry /= 1000000000U;
        }
        while (carry) {
            limbs.push_back((uint32_t)(carry % 1000000000U));
            carry /= 1000000000U;
        }
    };
    int fraction_digits = 0;
    if (exp2 >= 0) {
        for (int left = exp2; left > 0; left -= 20)
            multiply(1U << (left < 20 ? left : 20));
    } else {
        /* m / 2^k = m x 5^k / 10^k */
        fraction_digits = -exp2;
        for (int left = -exp2; left > 0; left -= 12) {
            uint32_t power = 1;
            for (int i = 0; i < (left < 12 ? left : 12); i++)
                power *= 5;
            multiply(power);
        }
    }
    std::string text = std::to_string(limbs.back());
    for (size_t i = limbs.size() - 1; i-- > 0;) {
        const std::string part = std::to_string(limbs[i]);
        text += std::string(9 - part.size(), '0') + part;
    }
    out.point = (int)text.size() - fraction_digits;
    while (!text.empty() && text.back() == '0')
        text.pop_back();
    out.digits = text;
    return out;
}

/* value x 10^scale rounded by the engine's rule, as a decimal string without leading zeros. */
std::string rounded(const Exact& x, int scale, bool fraction_kept) {
    const int keep = x.point + scale;
    std::string whole;
    int against_half; /* -1 below, 0 tie, 1 above */
    if (keep < 0 || x.digits.empty()) {
        against_half = -1;
    } else {
        for (int i = 0; i < keep; i++)
            whole += i < (int)x.digits.size() ? x.digits[(size_t)i] : '0';
        if (keep >= (int)x.digits.size()) {
            against_half = -1;
        } else {
            const char first = x.digits[(size_t)keep];
            against_half = first > '5'   ? 1
                           : first < '5' ? -1
                                         : (keep + 1 < (int)x.digits.size() ? 1 : 0);
        }
    }
    if (whole.empty())
        whole = "0";
    const int last = whole.back() - '0';
    const bool up =
        against_half > 0 ||
        (against_half == 0 && (fraction_kept ? (last % 2 == 1 || last == 0) : last % 2 == 1));
    if (up) {
        size_t i = whole.size();
        while (i > 0 && whole[i - 1] == '9')
            whole[--i] = '0';
        if (i == 0)
            whole.insert(whole.begin(), '1');
        else
            whole[i - 1]++;
    }
    size_t zeros = 0;
    while (zeros + 1 < whole.size() && whole[zeros] == '0')
        zeros++;
    return whole.substr(zeros);
}

std::string
pad_number(const std::string& sign, const std::string& body, unsigned width, const FloatSpec& f) {
    std::string text = sign + body;
    if (text.size() >= width)
        return text;
    if (f.left)
        return text + std::string(width - text.size(), ' ');
    if (f.zero)
        return sign + std::string(width - text.size(), '0') + body;
    return std::string(width - text.size(), ' ') + text;
}

/* `digits` with `precision` of them after the point, then `zeros` zeros. */
std::string point_text(const std::string& digits, unsigned precision, unsigned zeros) {
    std::string padded = digits;
    if (padded.size() < precision + 1)
        padded.insert(0, precision + 1 - padded.size(), '0');
    std::string body = padded.substr(0, padded.size() - precision);
    if (precision)
        body += "." + padded.substr(padded.size() - precision);
    return body + std::string(zeros, '0');
}

std::string oracle_float(double value, FloatSpec f);

std::string oracle_fixed(double value, FloatSpec f) {
    if (value > 1e9 || value < -1e9) {
        f.conversion = f.conversion == 'F' ? 'E' : 'e'; /* F keeps its upper case */
        return oracle_float(value, f);
    }
    const std::string sign = value < 0 ? "-" : f.plus ? "+" : f.space ? " " : "";
    unsigned precision = f.precision < 0 ? 6U : (unsigned)f.precision;
    const unsigned zeros = precision > 9 ? precision - 9 : 0;
    precision -= zeros;
    const std::string q =
        rounded(exact_of(value < 0 ? -value : value), (int)precision, precision > 0);
    return pad_number(sign, point_text(q, precision, zeros), f.width, f);
}

std::string oracle_float(double value, FloatSpec f) {
    if (value != value || value > DBL_MAX || value < -DBL_MAX) {
        const std::string text = value != value ? "nan"
                                 : value < 0    ? "-inf"
                                 : f.plus       ? "+inf"
                                                : "inf";
        f.zero = false;
        return pad_number("", text, f.width, f);
    }
    const char conversion = (char)(f.conversion | 0x20);
    if (conversion == 'f')
        return oracle_fixed(value, f);
    const bool upper = f.conversion == 'E' || f.conversion == 'G';
    const double magnitude = value < 0 ? -value : value;
    const Exact x = exact_of(magnitude);
    int exponent = x.digits.empty() ? 0 : x.point - 1;
    unsigned precision = f.precision < 0 ? 6U : (unsigned)f.precision;
    if (conversion == 'g') {
        if (magnitude >= 1e-4 && magnitude < 1e6) {
            FloatSpec fixed = f;
            fixed.precision = (int)precision > exponent ? (int)precision - exponent - 1 : 0;
            return oracle_fixed(value, fixed);
        }
        if (precision > 0 && f.precision >= 0)
            precision--;
    }
    const std::string sign = value < 0 ? "-" : f.plus ? "+" : f.space ? " " : "";
    const unsigned zeros = precision > 9 ? precision - 9 : 0;
    precision -= zeros;
    std::string q = x.digits.empty() ? "0" : rounded(x, (int)precision - exponent, precision > 0);
    if (q.size() > precision + 1) {
        q.pop_back();
        exponent++;
    }
    const unsigned magnitude_exp = (unsigned)(exponent < 0 ? -exponent : exponent);
    std::string tail = std::string(1, upper ? 'E' : 'e') + (exponent < 0 ? "-" : "+") +
                       (magnitude_exp < 10 ? "0" : "") + std::to_string(magnitude_exp);
    const std::string body = point_text(q, precision, zeros);
    if (f.left)
        return pad_number(sign, body + tail, f.width, f);
    return pad_number(sign, body, f.width > tail.size() ? f.width - (unsigned)tail.size() : 0, f) +
           tail;
}

} // namespace

std::string decimal_oracle_format(double value, const FloatSpec& spec) {
    return oracle_float(value, spec);
}
