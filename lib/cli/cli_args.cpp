/*
 * Takes arguments off the front of a command line held in one string. Each reader copies or
 * converts the first word, cuts it from `args` and trims the rest, so repeated calls walk through
 * the line. A failed read leaves `args` as it was.
 */
#include "cli_args.h"

#include <ruvo/core/check.h>
#include <strint/strint.h>

#define ARGS_TRIM_CHARACTERS " \n\r\t"

size_t args_get_first_word_length(RuvoString* args) {
    ruvo_check(args);
    size_t space = ruvo_string_search_char(args, ' ', 0);
    return space == SIZE_MAX ? ruvo_string_size(args) : space;
}

bool args_read_string_and_trim(RuvoString* args, RuvoString* word) {
    ruvo_check(word);
    size_t length = args_get_first_word_length(args);
    // Also true of a leading space, so `args` must start at a word.
    if (length == 0)
        return false;

    ruvo_string_set_n(word, args, 0, length);
    ruvo_string_right(args, length);
    ruvo_string_trim(args, ARGS_TRIM_CHARACTERS);
    return true;
}

bool args_read_int_and_trim(RuvoString* args, int32_t* value) {
    ruvo_check(value);
    size_t length = args_get_first_word_length(args);
    if (length == 0)
        return false;

    RuvoString* word = ruvo_string_alloc();
    ruvo_string_set_n(word, args, 0, length);
    int32_t parsed = 0;
    bool ok = strint_to_int32(ruvo_string_get_cstr(word), NULL, &parsed, 10) == StrintParseNoError;
    ruvo_string_free(word);
    if (!ok)
        return false;

    *value = parsed;
    ruvo_string_right(args, length);
    ruvo_string_trim(args, ARGS_TRIM_CHARACTERS);
    return true;
}

bool args_read_probably_quoted_string_and_trim(RuvoString* args, RuvoString* word) {
    ruvo_check(args);
    ruvo_check(word);
    if (ruvo_string_size(args) >= 2 && ruvo_string_get_char(args, 0) == '"') {
        size_t closing = ruvo_string_search_char(args, '"', 1);
        if (closing == SIZE_MAX)
            return false;
        // For "ab" c the closing quote is at 3: two characters are taken, then four are dropped
        // with both quotes. An empty pair gives an empty word and true.
        ruvo_string_set_n(word, args, 1, closing - 1);
        ruvo_string_right(args, closing + 1);
        ruvo_string_trim(args, ARGS_TRIM_CHARACTERS);
        return true;
    }
    return args_read_string_and_trim(args, word);
}
