/*
 * Checks client paths as text and builds file names from them without touching the file system.
 * The element test is the base: http_api_path_is_clean applies it between slashes, and the storage
 * and asset functions add their own prefix rules on top. The output buffer is the caller's, and
 * its content counts only when the result is true.
 */
#include "http_api_path.h"

#include <cstdio>
#include <cstring>

#define ASSETS_ROOT "/ext/assets"
#define STORAGE_VOLUME "/ext"
/* "path" is read with a buffer of this size: at most 63 characters. */
#define STORAGE_PATH_BUFFER 64

namespace {

bool element_is_clean(const char* element, size_t len) {
    if (len == 0) {
        return false;
    }
    bool only_dots = true;
    for (size_t i = 0; i < len; i++) {
        if ((unsigned char)element[i] < 0x20 || element[i] == 0x7f) {
            return false; /* no file system stores these; in a reply header they would break it */
        }
        if (element[i] != '.' && element[i] != ' ') {
            only_dots = false;
        }
    }
    return !only_dots && element[len - 1] != '.' && element[len - 1] != ' ';
}

} // namespace

extern "C" bool http_api_path_is_clean(const char* path, size_t len, bool absolute) {
    if (path == nullptr || memchr(path, '\0', len) != nullptr || memchr(path, '\\', len) != nullptr) {
        return false;
    }
    size_t start = 0;
    if (absolute) {
        if (len == 0 || path[0] != '/') {
            return false;
        }
        start = 1;
    }
    // Runs to i == len so that the last element is tested too. "/ext/a" tests "ext" at i = 4 and
    // "a" at i = 6; "a/" or a lone "/" ends in an empty element and fails.
    for (size_t i = start; i <= len; i++) {
        if (i == len || path[i] == '/') {
            if (!element_is_clean(path + start, i - start)) {
                return false;
            }
            start = i + 1;
        }
    }
    return true;
}

extern "C" bool http_api_path_is_single_name(const char* name, size_t len) {
    return name != nullptr && memchr(name, '/', len) == nullptr && http_api_path_is_clean(name, len, false);
}

extern "C" bool api_storage_parse_path(const struct mg_str* query, char* path, size_t path_size) {
    char value[STORAGE_PATH_BUFFER];
    int n = mg_http_get_var(query, "path", value, sizeof(value));
    if (n <= 0) {
        return false;
    }
    size_t len = (size_t)n;
    if (value[len - 1] == '/') {
        len--;
    }
    const size_t volume_len = strlen(STORAGE_VOLUME);
    // The character after the volume must be a slash, or "/extra" would pass as "/ext". "/ext/"
    // has already become "/ext" here.
    if (len < volume_len || memcmp(value, STORAGE_VOLUME, volume_len) != 0 ||
        (len > volume_len && value[volume_len] != '/')) {
        return false;
    }
    if (!http_api_path_is_clean(value, len, true) || len + 1 > path_size) {
        return false;
    }
    memcpy(path, value, len);
    path[len] = '\0';
    return true;
}

extern "C" bool http_api_asset_path(const char* app_id, size_t app_id_len, const char* file, size_t file_len,
                                    char* out, size_t out_size) {
    if (!http_api_path_is_single_name(app_id, app_id_len) || !http_api_path_is_clean(file, file_len, false)) {
        return false;
    }
    int n = snprintf(out, out_size, "%s/%.*s/%.*s", ASSETS_ROOT, (int)app_id_len, app_id, (int)file_len, file);
    // snprintf returns the length it wanted, so a result of out_size or more means the name was
    // cut; a cut name could be another file's and must not be used.
    return n > 0 && (size_t)n < out_size;
}
