#pragma once

#include <string>

/* One float conversion: flags, width, precision and conversion letter (f F e E g G). */
struct FloatSpec {
    bool left, plus, space, zero;
    unsigned width;
    int precision; /* -1: none */
    char conversion;
};

/* What the engine must print for `value`, worked out from its exact decimal value: nearest
 * digits, a tie goes up when the last kept digit is odd or 0 (to the even whole number with no
 * fraction digit), nine fraction digits computed, exponent form above 1e9, %g as the engine has it. */
std::string decimal_oracle_format(double value, const FloatSpec& spec);
