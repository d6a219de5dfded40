/* Strings, globs, URL decoding, base64, addresses and the formatted output engine. */

#include "mg_internal.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// A null text gives an empty string instead of reaching strlen. The result borrows the caller's
// memory, which must outlive it.
extern "C" struct mg_str mg_str(const char* text) {
    return mg_str_n(text, text == nullptr ? 0 : strlen(text));
}

extern "C" struct mg_str mg_str_n(const char* text, size_t len) {
    struct mg_str s = {text, len};
    return s;
}

// Compares the common prefix as bytes, then lets the shorter string sort first: "ab" against "abc"
// gives -1. The n == 0 case keeps a null buffer away from memcmp.
extern "C" int mg_strcmp(struct mg_str a, struct mg_str b) {
    size_t n = a.len < b.len ? a.len : b.len;
    int r = n == 0 ? 0 : memcmp(a.buf, b.buf, n);
    if (r != 0) {
        return r;
    }
    return a.len < b.len ? -1 : (a.len > b.len ? 1 : 0);
}

// Same order as mg_strcmp after lowering both sides. The casts matter because tolower is undefined
// for negative char values.
extern "C" int mg_strcasecmp(struct mg_str a, struct mg_str b) {
    size_t n = a.len < b.len ? a.len : b.len;
    for (size_t i = 0; i < n; i++) {
        int x = tolower((unsigned char)a.buf[i]);
        int y = tolower((unsigned char)b.buf[i]);
        if (x != y) {
            return x - y;
        }
    }
    return a.len < b.len ? -1 : (a.len > b.len ? 1 : 0);
}

// Matches the whole of s against p: '?' takes one character, '*' and '#' alike take any run,
// including an empty one or one with slashes. caps, when given, needs one slot per wildcard plus
// one for the closing null entry, and may be partly written when the result is false. "/api/42"
// against "/api/#" yields "42" and then the terminator.
extern "C" bool mg_match(struct mg_str s, struct mg_str p, struct mg_str* caps) {
    size_t i = 0, j = 0;
    /* Backtracking point: the last wildcard and where its match may grow from. */
    size_t star_p = (size_t)-1, star_s = 0;
    size_t cap_index = 0, star_cap = 0;
    while (i < s.len || j < p.len) {
        if (j < p.len && p.buf[j] == '?' && i < s.len) {
            if (caps != nullptr) {
                caps[cap_index++] = mg_str_n(s.buf + i, 1);
            }
            i++;
            j++;
        } else if (j < p.len && (p.buf[j] == '*' || p.buf[j] == '#')) {
            // A wildcard starts out empty and grows only when the rest fails to match. Going back
            // to the latest one is enough, since text that an earlier wildcard could give up can
            // be absorbed by the later one.
            star_p = j++;
            star_s = i;
            star_cap = cap_index;
            if (caps != nullptr) {
                caps[cap_index++] = mg_str_n(s.buf + i, 0);
            }
        } else if (j < p.len && i < s.len && p.buf[j] == s.buf[i]) {
            i++;
            j++;
        } else if (star_p != (size_t)-1 && star_s < s.len) {
            /* Let the last wildcard take one more character and try again. */
            star_s++;
            i = star_s;
            j = star_p + 1;
            // Captures made after this wildcard belong to the failed attempt, so their slots are
            // handed out again.
            cap_index = star_cap + 1;
            if (caps != nullptr) {
                // The capture runs from its fixed start to the new position, so growing it changes
                // just the length.
                caps[star_cap].len = (size_t)(s.buf + i - caps[star_cap].buf);
            }
        } else {
            return false;
        }
    }
    if (caps != nullptr) {
        // The null entry marks the end of the captures for a caller that doesn't know how many
        // there are.
        caps[cap_index] = mg_str_n(nullptr, 0);
    }
    return true;
}

// Splits at the first sep: "a,b,c" gives "a" and "b,c". As s is passed by value, b may point at
// the caller's own string, so a loop can consume a list until this returns false. A trailing
// separator leaves an empty rest, which ends such a loop without reporting an empty last item.
extern "C" bool mg_span(struct mg_str s, struct mg_str* a, struct mg_str* b, char sep) {
    if (s.len == 0 || s.buf == nullptr) {
        return false;
    }
    size_t n = 0;
    while (n < s.len && s.buf[n] != sep) {
        n++;
    }
    if (a != nullptr) {
        *a = mg_str_n(s.buf, n);
    }
    if (b != nullptr) {
        *b = n < s.len ? mg_str_n(s.buf + n + 1, s.len - n - 1) : mg_str_n(s.buf + s.len, 0);
    }
    return true;
}

static int hex_value(char ch) {
    if (ch >= '0' && ch <= '9') {
        return ch - '0';
    }
    if (ch >= 'a' && ch <= 'f') {
        return ch - 'a' + 10;
    }
    if (ch >= 'A' && ch <= 'F') {
        return ch - 'A' + 10;
    }
    return -1;
}

// Returns the decoded length, or -1 with dst set to an empty string when the text is malformed or
// doesn't fit. "a%20b" gives 3 and needs a dst of at least 4 bytes. Since %00 decodes to a NUL
// byte, the returned length can exceed strlen(dst).
extern "C" int
mg_url_decode(const char* src, size_t src_len, char* dst, size_t dst_len, int is_form_url_encoded) {
    size_t i = 0, j = 0;
    if (dst == nullptr || dst_len == 0) {
        return -1;
    }
    for (; i < src_len; i++, j++) {
        // Keeps one byte free for the terminator before each character is stored.
        if (j + 1 >= dst_len) {
            dst[0] = '\0';
            return -1;
        }
        if (src[i] == '%') {
            // Both digits must lie inside src: for "%41" at i = 0, i + 2 is 2 and below 3, whereas
            // "%4" fails. The digits 4 and 1 give 4 * 16 + 1 = 65, 'A'.
            int hi = i + 2 < src_len ? hex_value(src[i + 1]) : -1;
            int lo = i + 2 < src_len ? hex_value(src[i + 2]) : -1;
            if (hi < 0 || lo < 0) {
                dst[0] = '\0';
                return -1;
            }
            dst[j] = (char)(hi * 16 + lo);
            i += 2;
        } else if (is_form_url_encoded && src[i] == '+') {
            dst[j] = ' ';
        } else {
            dst[j] = src[i];
        }
    }
    dst[j] = '\0';
    return (int)j;
}

// Refuses a path with a ".." component, a backslash or a NUL byte. "/a/../b" fails at the slash
// that closes the dots, while "/a..b" passes because the dots are only part of a name.
extern "C" bool mg_path_is_sane(struct mg_str path) {
    size_t start = 0;
    for (size_t i = 0; i <= path.len; i++) {
        // One step past the end acts as a slash, so a final ".." is tested like the others.
        char ch = i < path.len ? path.buf[i] : '/';
        if (ch == '\0' || ch == '\\') {
            return false;
        }
        if (ch == '/') {
            if (i - start == 2 && path.buf[start] == '.' && path.buf[start + 1] == '.') {
                return false;
            }
            start = i + 1;
        }
    }
    return true;
}

// Accepts exactly four decimal parts with nothing before, between or after except the dots.
// Leading zeros are read as decimal, so "010" is 10. addr is written after the whole text has
// passed, so a failure leaves it as it was; its port is not touched.
extern "C" bool mg_aton(struct mg_str text, struct mg_addr* addr) {
    uint8_t parts[4];
    size_t i = 0;
    for (int part = 0; part < 4; part++) {
        if (part > 0) {
            if (i >= text.len || text.buf[i] != '.') {
                return false;
            }
            i++;
        }
        unsigned value = 0;
        size_t digits = 0;
        // The limit of 4 digits lets a too long part be noticed below and keeps value far from
        // overflow.
        while (i < text.len && isdigit((unsigned char)text.buf[i]) && digits < 4) {
            value = value * 10 + (unsigned)(text.buf[i] - '0');
            i++;
            digits++;
        }
        if (digits == 0 || digits > 3 || value > 255) {
            return false;
        }
        parts[part] = (uint8_t)value;
    }
    if (i != text.len) {
        return false;
    }
    // The address field is larger than 4 bytes, so the unused part is cleared first.
    memset(addr->ip, 0, sizeof(addr->ip));
    memcpy(addr->ip, parts, 4);
    addr->is_ip6 = false;
    return true;
}

/* ---- base64 ---- */

static const char BASE64_ALPHABET[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Turns 3 bytes into 4 characters of 6 bits, with '=' for missing input. "Ma" (77, 97) gives
// indexes 19, 22 and 4 and one pad: "TWE=".
static size_t base64_out(mg_pfn_t out, void* param, const unsigned char* p, size_t n) {
    size_t written = 0;
    for (size_t i = 0; i < n; i += 3) {
        unsigned a = p[i];
        unsigned b = i + 1 < n ? p[i + 1] : 0;
        unsigned c = i + 2 < n ? p[i + 2] : 0;
        out(BASE64_ALPHABET[a >> 2], param);
        out(BASE64_ALPHABET[((a & 3) << 4) | (b >> 4)], param);
        out(i + 1 < n ? BASE64_ALPHABET[((b & 15) << 2) | (c >> 6)] : '=', param);
        out(i + 2 < n ? BASE64_ALPHABET[c & 63] : '=', param);
        written += 4;
    }
    return written;
}

namespace {
// Bounded sink for the output functions. pos goes on counting past the end of buf, so it tells the
// length the full text would have had.
struct BufOut {
    char* buf;
    size_t len;
    size_t pos;
};
void buf_out(char ch, void* param) {
    BufOut* b = static_cast<BufOut*>(param);
    // The last byte of buf is kept for a terminator that the caller of the sink writes.
    if (b->pos + 1 < b->len) {
        b->buf[b->pos] = ch;
    }
    b->pos++;
}
} // namespace

extern "C" size_t mg_base64_encode(const unsigned char* p, size_t n, char* buf, size_t len) {
    // Rounds up to whole groups: 20 bytes give 22 / 3 * 4 = 28 characters, so len must be at least
    // 29. A buffer that is too small gets nothing, not a cut text.
    size_t need = (n + 2) / 3 * 4;
    if (buf == nullptr || len < need + 1) {
        return 0;
    }
    BufOut b{buf, len, 0};
    base64_out(buf_out, &b, p, n);
    buf[need] = '\0';
    return need;
}

static int base64_value(char ch) {
    // strchr also finds the terminating NUL of the alphabet, so that character is turned away
    // first.
    const char* at = ch == '\0' ? nullptr : strchr(BASE64_ALPHABET, ch);
    return at == nullptr ? -1 : (int)(at - BASE64_ALPHABET);
}

// Takes complete groups of 4 and returns 0 on any malformed group or lack of room; groups decoded
// before the failure remain in dst.
extern "C" size_t mg_base64_decode(const char* src, size_t n, char* dst, size_t len) {
    if (n % 4 != 0 || dst == nullptr) {
        return 0;
    }
    size_t out = 0;
    for (size_t i = 0; i < n; i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; k++) {
            char ch = src[i + k];
            // Padding is accepted only in the last two places of the final group, and the test on
            // pad below refuses a digit after it.
            if (ch == '=' && i + 4 == n && k >= 2) {
                v[k] = 0;
                pad++;
            } else if (pad > 0 || (v[k] = base64_value(ch)) < 0) {
                return 0;
            }
        }
        unsigned triple = ((unsigned)v[0] << 18) | ((unsigned)v[1] << 12) | ((unsigned)v[2] << 6) | (unsigned)v[3];
        // Each pad drops a byte: "TWE=" makes the triple 0x4D6100, of which the 2 bytes 0x4D and
        // 0x61, "Ma", are stored.
        int bytes = 3 - pad;
        if (out + (size_t)bytes + 1 > len) {
            return 0;
        }
        for (int k = 0; k < bytes; k++) {
            dst[out++] = (char)((triple >> (16 - 8 * k)) & 0xff);
        }
    }
    dst[out] = '\0';
    return out;
}

/* ---- formatted output ---- */

static size_t out_text(mg_pfn_t out, void* param, const char* s, size_t n) {
    for (size_t i = 0; i < n; i++) {
        out(s[i], param);
    }
    return n;
}

// Printer for %m and %M that escapes text for a JSON string. It takes a size_t and then a pointer,
// and the arguments must have just these types because va_arg reads them blindly. Length 0 means
// the text ends in a NUL; a null pointer prints nothing.
extern "C" size_t mg_print_esc(mg_pfn_t out, void* param, va_list* ap) {
    size_t len = va_arg(*ap, size_t);
    const char* s = va_arg(*ap, const char*);
    if (s == nullptr) {
        s = "";
        len = 0;
    } else if (len == 0) {
        len = strlen(s);
    }
    size_t n = 0;
    for (size_t i = 0; i < len; i++) {
        unsigned char ch = (unsigned char)s[i];
        const char* esc = nullptr;
        switch (ch) {
        case '"': esc = "\\\""; break;
        case '\\': esc = "\\\\"; break;
        case '\b': esc = "\\b"; break;
        case '\f': esc = "\\f"; break;
        case '\n': esc = "\\n"; break;
        case '\r': esc = "\\r"; break;
        case '\t': esc = "\\t"; break;
        default: break;
        }
        if (esc != nullptr) {
            n += out_text(out, param, esc, 2);
        } else if (ch < 0x20) {
            char tmp[8];
            snprintf(tmp, sizeof(tmp), "\\u%04x", ch);
            n += out_text(out, param, tmp, 6);
        } else {
            out((char)ch, param);
            n++;
        }
    }
    return n;
}

// Takes a size_t and a pointer. A null pointer prints nothing, but its length is still consumed so
// that the arguments after it line up.
extern "C" size_t mg_print_base64(mg_pfn_t out, void* param, va_list* ap) {
    size_t len = va_arg(*ap, size_t);
    const unsigned char* p = va_arg(*ap, const unsigned char*);
    return base64_out(out, param, p, p == nullptr ? 0 : len);
}

extern "C" size_t mg_print_ip(mg_pfn_t out, void* param, va_list* ap) {
    const struct mg_addr* a = va_arg(*ap, const struct mg_addr*);
    char tmp[20];
    int n = snprintf(tmp, sizeof(tmp), "%u.%u.%u.%u", a->ip[0], a->ip[1], a->ip[2], a->ip[3]);
    return out_text(out, param, tmp, (size_t)n);
}

extern "C" size_t mg_print_ip_port(mg_pfn_t out, void* param, va_list* ap) {
    const struct mg_addr* a = va_arg(*ap, const struct mg_addr*);
    char tmp[28];
    // The port is held with its two bytes swapped: a stored 0x5000 gives (0x00 << 8) | 0x50 = 80.
    unsigned port = (unsigned)(((a->port & 0xff) << 8) | (a->port >> 8));
    int n = snprintf(tmp, sizeof(tmp), "%u.%u.%u.%u:%u", a->ip[0], a->ip[1], a->ip[2], a->ip[3], port);
    return out_text(out, param, tmp, (size_t)n);
}

/* One printf conversion at a time: the conversion text is copied and handed to snprintf with
 * exactly the argument it names, so the argument list is walked here and stays in step. */
extern "C" size_t mg_vxprintf(mg_pfn_t out, void* param, const char* fmt, va_list* ap) {
    size_t n = 0;
    while (*fmt != '\0') {
        if (*fmt != '%') {
            out(*fmt++, param);
            n++;
            continue;
        }
        const char* start = fmt++;
        if (*fmt == '%') {
            out('%', param);
            n++;
            fmt++;
            continue;
        }
        // The limits on sl below bound the copy: flags stop at 8, the width at 16, the precision
        // at 24, and two length letters, the conversion and a NUL bring it to 28 of 32 bytes.
        char spec[32];
        size_t sl = 0;
        spec[sl++] = '%';
        int width = -1, precision = -1;
        bool star_width = false, star_precision = false;
        while (*fmt != '\0' && strchr("-+ #0", *fmt) != nullptr && sl < 8) {
            spec[sl++] = *fmt++;
        }
        if (*fmt == '*') {
            star_width = true;
            // A star takes its int here, ahead of the value, in the order printf defines.
            width = va_arg(*ap, int);
            spec[sl++] = *fmt++;
        } else {
            while (isdigit((unsigned char)*fmt) && sl < 16) {
                spec[sl++] = *fmt++;
            }
        }
        if (*fmt == '.') {
            spec[sl++] = *fmt++;
            if (*fmt == '*') {
                star_precision = true;
                precision = va_arg(*ap, int);
                spec[sl++] = *fmt++;
            } else {
                while (isdigit((unsigned char)*fmt) && sl < 24) {
                    spec[sl++] = *fmt++;
                }
            }
        }
        char length[3] = {0, 0, 0};
        size_t ll = 0;
        while (*fmt != '\0' && strchr("hlzjt", *fmt) != nullptr && ll < 2) {
            length[ll++] = *fmt;
            spec[sl++] = *fmt++;
        }
        char conv = *fmt;
        // The format ended inside a conversion, so the fragment is printed as it stands: "100%"
        // comes out whole.
        if (conv == '\0') {
            n += out_text(out, param, start, strlen(start));
            break;
        }
        fmt++;
        spec[sl++] = conv;
        spec[sl] = '\0';

        if (conv == 'm' || conv == 'M') {
            // The argument is a printer function that takes its own arguments from the same list;
            // %m puts double quotes around its output and %M doesn't. "%m" with mg_print_esc, a
            // size_t 2 and "hi" prints "hi" in quotes. Width and precision have no effect here.
            mg_pm_t printer = va_arg(*ap, mg_pm_t);
            if (conv == 'm') {
                out('"', param);
                n++;
            }
            n += printer(out, param, ap);
            if (conv == 'm') {
                out('"', param);
                n++;
            }
            continue;
        }

        char small[64];
        char* text = small;
        int produced = 0;
        // Formats one value with whichever star arguments were read. It is generic so that the
        // value reaches snprintf in the type va_arg gave it.
        auto emit = [&](auto value) {
            if (star_width && star_precision) {
                produced = snprintf(small, sizeof(small), spec, width, precision, value);
            } else if (star_width) {
                produced = snprintf(small, sizeof(small), spec, width, value);
            } else if (star_precision) {
                produced = snprintf(small, sizeof(small), spec, precision, value);
            } else {
                produced = snprintf(small, sizeof(small), spec, value);
            }
            // snprintf returns the full length even when it had to cut, so the text is formatted
            // again into a heap block of that size. If the allocation fails, this conversion
            // prints nothing and the rest of the format continues.
            if (produced >= (int)sizeof(small)) {
                text = static_cast<char*>(malloc((size_t)produced + 1));
                if (text == nullptr) {
                    produced = 0;
                    text = small;
                    return;
                }
                if (star_width && star_precision) {
                    snprintf(text, (size_t)produced + 1, spec, width, precision, value);
                } else if (star_width) {
                    snprintf(text, (size_t)produced + 1, spec, width, value);
                } else if (star_precision) {
                    snprintf(text, (size_t)produced + 1, spec, precision, value);
                } else {
                    snprintf(text, (size_t)produced + 1, spec, value);
                }
            }
        };
        // Selects the type for va_arg, which must match what the caller passed. 'h' and 'hh' need
        // no case, since such values are promoted to int and snprintf narrows them through the
        // copied length letters.
        bool is_long = length[0] == 'l' && length[1] == '\0';
        bool is_long_long = length[0] == 'l' && length[1] == 'l';
        bool is_size = length[0] == 'z' || length[0] == 't';
        bool is_max = length[0] == 'j';
        switch (conv) {
        case 'd':
        case 'i':
            if (is_long_long || is_max) {
                emit(va_arg(*ap, long long));
            } else if (is_long || is_size) {
                emit(va_arg(*ap, long));
            } else {
                emit(va_arg(*ap, int));
            }
            break;
        case 'u':
        case 'x':
        case 'X':
        case 'o':
        case 'b':
            if (is_long_long || is_max) {
                emit(va_arg(*ap, unsigned long long));
            } else if (is_long || is_size) {
                emit(va_arg(*ap, unsigned long));
            } else {
                emit(va_arg(*ap, unsigned int));
            }
            break;
        case 'c':
            emit(va_arg(*ap, int));
            break;
        case 's': {
            const char* s = va_arg(*ap, const char*);
            emit(s == nullptr ? "(null)" : s);
            break;
        }
        case 'p':
            emit(va_arg(*ap, void*));
            break;
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
            emit(va_arg(*ap, double));
            break;
        default:
            /* Unknown conversion: printed as it stands. */
            n += out_text(out, param, start, (size_t)(fmt - start));
            continue;
        }
        if (produced > 0) {
            // Uses the count and not a NUL search, so %c with value 0 still sends its one byte. A
            // negative snprintf result sends nothing.
            n += out_text(out, param, text, (size_t)produced);
        }
        if (text != small) {
            free(text);
        }
    }
    return n;
}

extern "C" size_t mg_xprintf(mg_pfn_t out, void* param, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    size_t n = mg_vxprintf(out, param, fmt, &ap);
    va_end(ap);
    return n;
}

// Returns the length of the complete text, cut or not, so a result of len or more means
// truncation. For "hello" with len 4, buf holds "hel" and the result is 5.
extern "C" size_t mg_vsnprintf(char* buf, size_t len, const char* fmt, va_list* ap) {
    BufOut b{buf, len, 0};
    size_t n = mg_vxprintf(buf_out, &b, fmt, ap);
    if (len > 0) {
        buf[b.pos < len ? b.pos : len - 1] = '\0';
    }
    return n;
}

extern "C" size_t mg_snprintf(char* buf, size_t len, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    size_t n = mg_vsnprintf(buf, len, fmt, &ap);
    va_end(ap);
    return n;
}

namespace {
// Growing sink for mg_vmprintf. failed stays set once an allocation fails, so later characters are
// dropped instead of leaving a gap in the text.
struct HeapOut {
    char* buf;
    size_t len;
    size_t size;
    bool failed;
};
void heap_out(char ch, void* param) {
    HeapOut* h = static_cast<HeapOut*>(param);
    if (h->failed) {
        return;
    }
    // Doubles from 64 bytes, keeping one byte beyond the character being stored.
    if (h->len + 2 > h->size) {
        size_t size = h->size == 0 ? 64 : h->size * 2;
        // The result goes to a separate pointer because a failed realloc leaves the old block
        // allocated; mg_vmprintf frees it.
        char* p = static_cast<char*>(realloc(h->buf, size));
        if (p == nullptr) {
            h->failed = true;
            return;
        }
        h->buf = p;
        h->size = size;
    }
    h->buf[h->len++] = ch;
}
} // namespace

// Returns heap text that the caller must free, or null if any allocation failed. The terminator
// goes through heap_out too, so an empty format gives an allocated "" and not null.
extern "C" char* mg_vmprintf(const char* fmt, va_list* ap) {
    HeapOut h{nullptr, 0, 0, false};
    mg_vxprintf(heap_out, &h, fmt, ap);
    heap_out('\0', &h);
    if (h.failed) {
        free(h.buf);
        return nullptr;
    }
    return h.buf;
}

extern "C" char* mg_mprintf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char* s = mg_vmprintf(fmt, &ap);
    va_end(ap);
    return s;
}

/* ---- log level ---- */

int mg_log_level = MG_LL_INFO;

extern "C" void mg_log_set(int level) {
    mg_log_level = level;
}
