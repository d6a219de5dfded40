#pragma once

/* Small JSON settings files: a missing file is created, an empty or unreadable one counts as an
 * empty object, a missing key (or one of another type) yields the caller's default, which is
 * stored, and the whole object is written back, formatted, when the object is freed (compact when
 * the formatted text would be too large to open again; not at all when even that is). Keys match
 * without regard to letter case. */

#include "core/string.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    JsonConfigStatusOk = 0,
    JsonConfigStatusMissing = 1,
    JsonConfigStatusError = 2,
} JsonConfigStatus;

typedef struct JsonConfig JsonConfig;

JsonConfig* json_config_alloc(void);
/* Once per object. */
JsonConfigStatus json_config_open(JsonConfig* config, const char* file_path);
/* The second half of json_config_open, without the storage: takes `size` bytes of the file's
 * text (NULL for no file) into the object, once per object. Ok when it is one whole JSON text
 * of at most 64 KiB (a number beyond the double range is taken as the largest of its sign);
 * otherwise Missing, and the object starts empty, to be written back. The write-back at
 * json_config_free goes to `file_path`. */
JsonConfigStatus
json_config_open_text(JsonConfig* config, const char* file_path, const char* text, size_t size);
JsonConfigStatus
json_config_read_int(JsonConfig* config, const char* key, int32_t* val, int32_t* val_default);
JsonConfigStatus
json_config_read_number(JsonConfig* config, const char* key, float* val, float* val_default);
JsonConfigStatus
json_config_read_str(JsonConfig* config, const char* key, RuvoString* val, const char* val_default);
JsonConfigStatus json_config_write_int(JsonConfig* config, const char* key, int32_t val);
JsonConfigStatus json_config_write_number(JsonConfig* config, const char* key, float val);
JsonConfigStatus json_config_write_str(JsonConfig* config, const char* key, const char* val);
/* The status of the write-back (Ok when nothing was pending). */
JsonConfigStatus json_config_free(JsonConfig* config);

JsonConfigStatus json_config_read_single_int(
    const char* file_path, const char* key, int32_t* val, int32_t* val_default
);
JsonConfigStatus json_config_read_single_number(
    const char* file_path, const char* key, float* val, float* val_default
);
JsonConfigStatus json_config_write_single_int(const char* file_path, const char* key, int32_t val);
JsonConfigStatus json_config_write_single_number(const char* file_path, const char* key, float val);
JsonConfigStatus
json_config_write_single_str(const char* file_path, const char* key, const char* val);

/* Replaces the file at `file_path` with `size` bytes of `text` so that a reset at any moment
 * leaves the old or the new content, never a cut one: the text is written and closed beside the
 * file ("<file_path>.new") and then moved over it. False when anything failed (the old file then
 * stays). */
bool json_config_save_text(const char* file_path, const char* text, size_t size);

/* Reads a file saved by json_config_save_text: its whole JSON text (malloc'd, NUL-terminated, at
 * most `max_size` bytes) in `*text`. When the file is missing or cut and the new file a reset left
 * beside it is complete, that one is moved into place and read. Ok with the text; Missing when
 * there is no whole text (a leftover new file is removed); Error when the storage cannot be
 * read. */
JsonConfigStatus
json_config_load_text(const char* file_path, size_t max_size, char** text, size_t* size);

#ifdef __cplusplus
}
#endif
