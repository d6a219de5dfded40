#pragma once

/* Strict integer parsing: the whole number must fit, signs and prefixes are checked. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    StrintParseNoError = 0,
    StrintParseSignError = 1,
    StrintParseAbsentError = 2,
    StrintParseOverflowError = 3,
} StrintParseError;

/* Skips white space, takes one optional sign and a prefix ("0x" hex, "0b" binary, "0" octal;
   a base other than 0 overrides the prefix's base, the prefix is skipped all the same), then
   the digits. end (when given) points after the last digit on success. */
StrintParseError strint_to_int32(const char* str, char** end, int32_t* out, uint8_t base);
StrintParseError strint_to_uint32(const char* str, char** end, uint32_t* out, uint8_t base);

#ifdef __cplusplus
}
#endif
