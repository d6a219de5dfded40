/*
 * Counts open brackets in one pass without recursion and hands the text to cJSON only when the
 * depth stays within the limit. The scan checks no syntax beyond strings and brackets; cJSON
 * rejects malformed text.
 */
#include "json_parse.h"

bool json_nesting_within(const char* text, size_t size, unsigned max_depth) {
    if (!text)
        return true;
    unsigned depth = 0;
    bool in_string = false;
    /* No stop at a NUL byte: cJSON skips it as white space and parses on. */
    for (size_t i = 0; i < size; i++) {
        const char c = text[i];
        if (in_string) {
            // Skips the escaped character, so an escaped quote does not end the string.
            if (c == '\\')
                i++;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth)
                return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // A closer with nothing open is ignored; the unsigned depth would wrap otherwise.
            depth--;
        }
    }
    return true;
}

cJSON* json_parse_limited(const char* text, size_t size) {
    if (!text || !json_nesting_within(text, size, JSON_PARSE_DEPTH_MAX))
        return NULL;
    return cJSON_ParseWithLength(text, size);
}
