/* What the downloader reads from a server's head. */

#include "fetch.h"

extern "C" bool fetch_parse_content_length(const char* text, size_t len, size_t* out) {
    while (len > 0 && (*text == ' ' || *text == '\t')) {
        text++;
        len--;
    }
    while (len > 0 && (text[len - 1] == ' ' || text[len - 1] == '\t'))
        len--;
    if (len == 0)
        return false;
    size_t value = 0;
    for (size_t i = 0; i < len; i++) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        const size_t digit = (size_t)(text[i] - '0');
        // Dividing avoids wrapping before the check. With a 32-bit size_t and value 429496729,
        // digit 5 passes and gives 4294967295, while digit 6 is refused. On refusal, out stays
        // untouched.
        if (value > (SIZE_MAX - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    *out = value;
    return true;
}

