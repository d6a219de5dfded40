#pragma once

/* Paths that clients hand the API (storage, asset, drawing and sound files, application ids).
 * None may leave its volume or name a file other than the one it spells: refused are a NUL or another
 * control character, a backslash, an empty element ("//"), an element made only of dots and blanks ("." and ".."
 * among them) and an element ending in a dot or blank (the file system would drop those and
 * open another name). The tests run on the decoded text. */

#include <mongoose.h>

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Elements separated by "/"; `absolute` asks for (and skips) one leading "/". */
bool http_api_path_is_clean(const char* path, size_t len, bool absolute);
/* One clean element, no "/". */
bool http_api_path_is_single_name(const char* name, size_t len);

/* The storage resources' path: the query variable "path" (decoded, at most 63 characters), one
 * trailing "/" dropped, then "/ext" itself or below it, clean. False for anything else. */
bool api_storage_parse_path(const struct mg_str* query, char* path, size_t path_size);

/* The asset file of a client application: "/ext/assets/<app_id>/<file>", where `app_id` is one
 * clean element and `file` a clean relative path. False (nothing written) when either is not. */
bool http_api_asset_path(const char* app_id, size_t app_id_len, const char* file, size_t file_len, char* out,
                         size_t out_size);

#ifdef __cplusplus
}
#endif
