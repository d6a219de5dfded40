/*
 * Feeds the same bytes to the storage path, asset path, percentage and key name parsers and aborts
 * when an accepted result breaks its rules. Refusals are fine; only what a parser lets through is
 * checked.
 */
#include <http_api_display_parse.h>
#include <http_api_path.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

/* What a refused path may never hold once accepted. */
void check_clean(const char* path) {
    if (strstr(path, "//") != nullptr || strchr(path, '\\') != nullptr || strstr(path, "/../") != nullptr ||
        strstr(path, "/./") != nullptr)
        abort();
    size_t len = strlen(path);
    if (len >= 3 && strcmp(path + len - 3, "/..") == 0)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    /* As a whole query. */
    struct mg_str query = mg_str_n(text, size);
    char path[64];
    if (api_storage_parse_path(&query, path, sizeof(path))) {
        // The character after "/ext" is checked as well, so that "/external" does not pass as a
        // path below it.
        if (strncmp(path, "/ext", 4) != 0 || (path[4] != '\0' && path[4] != '/'))
            abort();
        check_clean(path);
    }
    /* Split at the first NUL-free '|' into an app id and a file. */
    const char* bar = static_cast<const char*>(memchr(text, '|', size));
    if (bar != nullptr) {
        char asset[160];
        size_t app_len = (size_t)(bar - text);
        if (http_api_asset_path(text, app_len, bar + 1, size - app_len - 1, asset, sizeof(asset))) {
            // The length proves nothing was cut or dropped: "ab|c.wav" has 8 bytes and must give
            // "/ext/assets/ab/c.wav", 20 characters or 13 + 8 - 1.
            if (strncmp(asset, "/ext/assets/", 12) != 0 || strlen(asset) != 13 + size - 1)
                abort();
            check_clean(asset);
        }
    }
    std::string value(text, size);
    uint8_t percent = 0;
    if (api_parse_percent(value.c_str(), true, &percent) && percent > 100 && percent != 255)
        abort();
    if (api_input_find_key(value.c_str()) >= API_INPUT_KEYS_COUNT)
        abort();
    return 0;
}
