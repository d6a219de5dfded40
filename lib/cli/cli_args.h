#pragma once

/* Reading words and integers from a command's argument text, in place: each reader removes what
 * it took and trims the rest. A word ends at the first space. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <ruvo/core/string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Position of the first space, or the whole length. */
size_t args_get_first_word_length(RuvoString* args);
/* False when the first word is empty. */
bool args_read_string_and_trim(RuvoString* args, RuvoString* word);
/* False (args untouched) unless the first word begins with a decimal integer that fits; the
 * whole word is removed, also characters after the digits. */
bool args_read_int_and_trim(RuvoString* args, int32_t* value);
/* A leading double quote takes the text up to the next one (false without it); otherwise as
 * args_read_string_and_trim. */
bool args_read_probably_quoted_string_and_trim(RuvoString* args, RuvoString* word);

#ifdef __cplusplus
}
#endif
