/* JSON getters: the text's structure is walked here along the path, and each value is parsed
 * and measured by cJSON (its parse-end pointer gives offsets into the caller's text). */

#include "mg_internal.h"

#include <cjson/cJSON.h>

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

/* Deepest nesting of objects and arrays a value may have before cJSON is asked to parse it. */
const int JSON_MAX_DEPTH = 32;

// Gives the first offset at or after `i` that is not JSON white space, or `len` when only white
// space is left, so callers must test the result against `len` before they read there.
size_t skip_ws(const char* s, size_t len, size_t i) {
    while (i < len && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) {
        i++;
    }
    return i;
}

/* False when the value at `i` nests deeper than the limit (strings are skipped). */
bool depth_ok(const char* s, size_t len, size_t i) {
    // Scalars have no nesting. Only a value that opens with a bracket needs the scan.
    if (i >= len || (s[i] != '{' && s[i] != '[')) {
        return true;
    }
    int depth = 0;
    for (; i < len; i++) {
        char ch = s[i];
        if (ch == '"') {
            // Brackets inside a string must not count. A backslash skips the character after it,
            // so an escaped quote does not end the string. An unterminated string runs to `len`,
            // and the text is then left for cJSON to reject.
            for (i++; i < len && s[i] != '"'; i++) {
                if (s[i] == '\\') {
                    i++;
                }
            }
        } else if (ch == '{' || ch == '[') {
            // The value's own bracket counts as level 1: 32 nested arrays pass, the 33rd opening
            // bracket fails. The count starts at the value being parsed, not at the root of the
            // document.
            if (++depth > JSON_MAX_DEPTH) {
                return false;
            }
        } else if (ch == '}' || ch == ']') {
            if (--depth <= 0) {
                return true;
            }
        } else if (depth == 0 && (ch == ',' || ch == ':')) {
            return true;
        }
    }
    return true;
}

/* Parses the value at `i`: its end offset, or a negative MG_JSON_ code. `*item` receives the
 * parsed value when asked for. */
long parse_value(const char* s, size_t len, size_t i, cJSON** item) {
    if (i >= len) {
        return MG_JSON_INVALID;
    }
    if (!depth_ok(s, len, i)) {
        return MG_JSON_TOO_DEEP;
    }
    const char* end = nullptr;
    // The last argument 0 lets other text follow the value, which is the normal case for a member
    // or element in the middle of a document.
    cJSON* value = cJSON_ParseWithLengthOpts(s + i, len - i, &end, 0);
    if (value == nullptr || end == nullptr) {
        cJSON_Delete(value);
        return MG_JSON_INVALID;
    }
    // `end` points into the caller's text just behind the value, so the difference from `s` is an
    // offset in the whole text although parsing began at `i`.
    long stop = (long)(end - s);
    // The tree belongs to the caller only when it was asked for. When only the end offset matters,
    // it is released here.
    if (item != nullptr) {
        *item = value;
    } else {
        cJSON_Delete(value);
    }
    return stop;
}

/* Finds the value that `path` names; its offset, or a negative code. */
long find(struct mg_str json, const char* path, long* end_out) {
    // Walks the path one step at a time, with `pos` at the value reached so far. In
    // {"a":1,"b":[2,3]} the path $.b[1] moves `pos` from 0 to 11 and then to 14. The path "$"
    // alone names the whole value.
    const char* s = json.buf;
    size_t len = json.len;
    if (s == nullptr || path == nullptr || path[0] != '$') {
        return MG_JSON_NOT_FOUND;
    }
    const char* p = path + 1;
    size_t pos = skip_ws(s, len, 0);
    while (*p != '\0') {
        if (*p == '.') {
            const char* key = ++p;
            // A key runs to the next '.' or '[', so a member whose name contains one of these
            // cannot be reached by a path.
            while (*p != '\0' && *p != '.' && *p != '[') {
                p++;
            }
            size_t key_len = (size_t)(p - key);
            if (pos >= len || s[pos] != '{') {
                return MG_JSON_NOT_FOUND;
            }
            pos = skip_ws(s, len, pos + 1);
            bool found = false;
            while (!found) {
                if (pos < len && s[pos] == '}') {
                    return MG_JSON_NOT_FOUND;
                }
                if (pos >= len || s[pos] != '"') {
                    return MG_JSON_INVALID;
                }
                cJSON* name = nullptr;
                // The name goes through cJSON too, so the comparison sees it with its escapes
                // decoded. Among duplicate names the first one wins.
                long name_end = parse_value(s, len, pos, &name);
                if (name_end < 0) {
                    return name_end;
                }
                found = cJSON_IsString(name) && strlen(name->valuestring) == key_len &&
                        memcmp(name->valuestring, key, key_len) == 0;
                cJSON_Delete(name);
                pos = skip_ws(s, len, (size_t)name_end);
                if (pos >= len || s[pos] != ':') {
                    return MG_JSON_INVALID;
                }
                pos = skip_ws(s, len, pos + 1);
                if (found) {
                    break;
                }
                // Not the wanted member: its value is parsed just to learn where it ends. An error
                // in a skipped value therefore ends the search with that error's code.
                long value_end = parse_value(s, len, pos, nullptr);
                if (value_end < 0) {
                    return value_end;
                }
                pos = skip_ws(s, len, (size_t)value_end);
                if (pos < len && s[pos] == ',') {
                    pos = skip_ws(s, len, pos + 1);
                } else if (pos >= len || s[pos] != '}') {
                    return MG_JSON_INVALID;
                }
            }
        } else if (*p == '[') {
            char* stop = nullptr;
            unsigned long index = strtoul(p + 1, &stop, 10);
            if (stop == p + 1 || *stop != ']') {
                return MG_JSON_NOT_FOUND;
            }
            p = stop + 1;
            if (pos >= len || s[pos] != '[') {
                return MG_JSON_NOT_FOUND;
            }
            pos = skip_ws(s, len, pos + 1);
            // `k` is the number of elements passed. The closing bracket is tested before the
            // index, so an empty array and an index equal to the length both give
            // MG_JSON_NOT_FOUND. For [10,20,30] and $[1], 10 is skipped and `pos` stops at 4.
            for (unsigned long k = 0;; k++) {
                if (pos < len && s[pos] == ']') {
                    return MG_JSON_NOT_FOUND;
                }
                if (k == index) {
                    break;
                }
                long value_end = parse_value(s, len, pos, nullptr);
                if (value_end < 0) {
                    return value_end;
                }
                pos = skip_ws(s, len, (size_t)value_end);
                if (pos < len && s[pos] == ',') {
                    pos = skip_ws(s, len, pos + 1);
                } else if (pos >= len || s[pos] != ']') {
                    return MG_JSON_INVALID;
                }
            }
        } else {
            return MG_JSON_NOT_FOUND;
        }
    }
    // Checks the value found and measures it. Text behind it is not examined, so an error further
    // on in the document goes unnoticed.
    long end = parse_value(s, len, pos, nullptr);
    if (end < 0) {
        return end;
    }
    *end_out = end;
    return (long)pos;
}

// Gives the parsed value at `path`, which the caller must release with cJSON_Delete, or NULL for
// every kind of failure. The value is parsed a second time here because find() keeps only offsets.
cJSON* get_item(struct mg_str json, const char* path) {
    long end = 0;
    long off = find(json, path, &end);
    if (off < 0) {
        return nullptr;
    }
    cJSON* item = nullptr;
    if (parse_value(json.buf, json.len, (size_t)off, &item) < 0) {
        return nullptr;
    }
    return item;
}

} // namespace

// Returns the value's offset and puts its length into `toklen`, which may be NULL. $[1] in
// [10,20,30] gives 4 and length 2. Strings are measured with their quotes.
extern "C" int mg_json_get(struct mg_str json, const char* path, int* toklen) {
    long end = 0;
    long off = find(json, path, &end);
    if (off < 0 || off > INT_MAX) {
        if (toklen != nullptr) {
            *toklen = 0;
        }
        return off < 0 ? (int)off : MG_JSON_INVALID;
    }
    if (toklen != nullptr) {
        *toklen = (int)(end - off);
    }
    return (int)off;
}

// `*v` is written only on success. A NULL `v` just tests the type. A missing value arrives as
// NULL, which cJSON's type checks and cJSON_Delete accept.
extern "C" bool mg_json_get_num(struct mg_str json, const char* path, double* v) {
    cJSON* item = get_item(json, path);
    bool ok = cJSON_IsNumber(item);
    if (ok && v != nullptr) {
        *v = item->valuedouble;
    }
    cJSON_Delete(item);
    return ok;
}

extern "C" bool mg_json_get_bool(struct mg_str json, const char* path, bool* v) {
    cJSON* item = get_item(json, path);
    bool ok = cJSON_IsBool(item);
    if (ok && v != nullptr) {
        *v = cJSON_IsTrue(item);
    }
    cJSON_Delete(item);
    return ok;
}

extern "C" long mg_json_get_long(struct mg_str json, const char* path, long dflt) {
    double v = 0;
    // NaN has to be caught here, since both range comparisons below would be false for it.
    if (!mg_json_get_num(json, path, &v) || std::isnan(v)) {
        return dflt;
    }
    // The limits are tested before the cast because converting an out-of-range double is
    // undefined. With a 64-bit long, LONG_MAX rounds up to 2^63 as a double, hence >= and not >.
    // Within the range the fraction is dropped: 2.9 gives 2, -2.9 gives -2.
    if (v >= (double)LONG_MAX) {
        return LONG_MAX;
    }
    if (v <= (double)LONG_MIN) {
        return LONG_MIN;
    }
    return (long)v;
}

// Returns the decoded text in its own malloc block, which the caller must free, because the parsed
// item is deleted before returning. NULL means no such value, not a string, or no memory.
extern "C" char* mg_json_get_str(struct mg_str json, const char* path) {
    cJSON* item = get_item(json, path);
    char* result = nullptr;
    if (cJSON_IsString(item)) {
        size_t n = strlen(item->valuestring);
        result = static_cast<char*>(malloc(n + 1));
        if (result != nullptr) {
            memcpy(result, item->valuestring, n + 1);
        }
    }
    cJSON_Delete(item);
    return result;
}
