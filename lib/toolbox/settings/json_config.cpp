#include "json_config.h"
#include "json_config_i.h"

#include "core/check.h"
#include "core/record.h"

#include <storage.h>

#include <cjson/cJSON.h>
#include <json_parse.h>

#include <float.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

struct JsonConfig {
    RuvoString* file_path;
    cJSON* root;
    bool write_pending;
    bool opened;
};

JsonConfig* json_config_alloc(void) {
    JsonConfig* config = (JsonConfig*)malloc(sizeof(JsonConfig));
    config->file_path = ruvo_string_alloc();
    config->root = NULL;
    config->write_pending = false;
    config->opened = false;
    return config;
}

/* The whole file at `path` when it holds one JSON text: Ok; Missing when it is absent, empty,
 * too large or not a whole JSON text; Error when the storage fails. */
static JsonConfigStatus json_config_read_whole(
    Storage* storage, const char* path, size_t max_size, char** text, size_t* size
) {
    *text = NULL;
    *size = 0;
    File* file = storage_file_alloc(storage);
    JsonConfigStatus status = JsonConfigStatusMissing;
    if (!storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        if (storage_file_get_error(file) != FSE_NOT_EXIST)
            status = JsonConfigStatusError;
    } else {
        const uint64_t length = storage_file_size(file);
        if (length > 0 && length <= max_size) {
            char* data = (char*)malloc(length + 1);
            if (storage_file_read(file, data, length) != length) {
                status = JsonConfigStatusError;
                free(data);
            } else {
                data[length] = '\0';
                cJSON* root = json_parse_limited(data, length);
                if (root) {
                    cJSON_Delete(root);
                    *text = data;
                    *size = length;
                    status = JsonConfigStatusOk;
                } else {
                    free(data);
                }
            }
        }
    }
    storage_file_free(file);
    return status;
}

JsonConfigStatus
json_config_load_text(const char* file_path, size_t max_size, char** text, size_t* size) {
    ruvo_check(file_path && text && size);
    Storage* storage = (Storage*)ruvo_record_open(RECORD_STORAGE);
    RuvoString* fresh = ruvo_string_alloc_printf("%s.new", file_path);
    JsonConfigStatus status = json_config_read_whole(storage, file_path, max_size, text, size);
    if (status == JsonConfigStatusMissing) {
        /* A save was cut after its new file was complete. */
        status = json_config_read_whole(storage, ruvo_string_get_cstr(fresh), max_size, text, size);
        if (status == JsonConfigStatusOk)
            storage_common_rename(ruvo_string_get_cstr(fresh), file_path);
        else if (status == JsonConfigStatusError)
            status = JsonConfigStatusMissing;
    }
    if (status != JsonConfigStatusError)
        storage_simply_remove(ruvo_string_get_cstr(fresh));
    ruvo_string_free(fresh);
    ruvo_record_close(RECORD_STORAGE);
    return status;
}

bool json_config_save_text(const char* file_path, const char* text, size_t size) {
    ruvo_check(file_path && text);
    Storage* storage = (Storage*)ruvo_record_open(RECORD_STORAGE);
    RuvoString* fresh = ruvo_string_alloc_printf("%s.new", file_path);
    File* file = storage_file_alloc(storage);
    bool saved =
        storage_file_open(file, ruvo_string_get_cstr(fresh), FSAM_WRITE, FSOM_CREATE_ALWAYS) &&
        storage_file_write(file, text, size) == size;
    /* closing flushes: only a complete new file is moved over the old one */
    saved = storage_file_close(file) && saved;
    storage_file_free(file);
    if (saved)
        saved = storage_common_rename(ruvo_string_get_cstr(fresh), file_path) == FSE_OK;
    if (!saved)
        storage_simply_remove(ruvo_string_get_cstr(fresh));
    ruvo_string_free(fresh);
    ruvo_record_close(RECORD_STORAGE);
    return saved;
}

/* Once per object: the path the object is written back to. */
static void json_config_set_path(JsonConfig* config, const char* file_path) {
    ruvo_check(config);
    ruvo_check(file_path);
    ruvo_check(!config->opened);
    config->opened = true;
    ruvo_string_set_str(config->file_path, file_path);
}

/* cJSON parses a number beyond the double range as infinity and prints infinity as null: such a
 * number is taken as the largest double of its sign, so that what a read finds now is what it
 * finds after the write-back. Recursion as deep as the parse allowed. */
static void json_config_bound_numbers(cJSON* item) {
    for (; item; item = item->next) {
        if (cJSON_IsNumber(item) && isinf(item->valuedouble))
            cJSON_SetNumberValue(item, item->valuedouble > 0 ? DBL_MAX : -DBL_MAX);
        json_config_bound_numbers(item->child);
    }
}

JsonConfigStatus
json_config_open_text(JsonConfig* config, const char* file_path, const char* text, size_t size) {
    json_config_set_path(config, file_path);
    if (text && size > 0 && size <= JSON_CONFIG_SIZE_MAX) {
        config->root = json_parse_limited(text, size);
        if (config->root) {
            json_config_bound_numbers(config->root);
            return JsonConfigStatusOk;
        }
    }
    config->root = cJSON_CreateObject();
    config->write_pending = true;
    return JsonConfigStatusMissing;
}

/* Makes sure the file at `file_path` can be written back (created empty when absent). */
static bool json_config_create(const char* file_path) {
    Storage* storage = (Storage*)ruvo_record_open(RECORD_STORAGE);
    File* file = storage_file_alloc(storage);
    const bool opened = storage_file_open(file, file_path, FSAM_READ_WRITE, FSOM_OPEN_ALWAYS);
    storage_file_free(file);
    ruvo_record_close(RECORD_STORAGE);
    return opened;
}

JsonConfigStatus json_config_open(JsonConfig* config, const char* file_path) {
    ruvo_check(config);
    ruvo_check(file_path);
    ruvo_check(!config->opened);
    char* text = NULL;
    size_t size = 0;
    JsonConfigStatus status = json_config_load_text(file_path, JSON_CONFIG_SIZE_MAX, &text, &size);
    if (status == JsonConfigStatusMissing && !json_config_create(file_path))
        status = JsonConfigStatusError;
    if (status == JsonConfigStatusError) {
        /* no tree: reads answer their defaults, and the close reports the write-back failed */
        json_config_set_path(config, file_path);
    } else {
        status = json_config_open_text(config, file_path, text, size);
    }
    free(text);
    return status;
}

static cJSON* json_config_find(JsonConfig* config, const char* key) {
    ruvo_check(config);
    ruvo_check(config->root);
    ruvo_check(key);
    /* Case-insensitive: the first member of that name. */
    return cJSON_GetObjectItem(config->root, key);
}

static void json_config_replace(JsonConfig* config, const char* key, cJSON* item) {
    ruvo_check(config);
    ruvo_check(key);
    /* A file that could not be opened (its volume not ready) holds no tree: the value is kept
     * in a new one, and the close reports that it cannot be written. */
    if (cJSON_IsObject(config->root)) {
        /* Every member of that name goes: a file written by hand may hold one twice, and the
         * first one left would be what the next read finds instead of this value. */
        while (cJSON_GetObjectItem(config->root, key))
            cJSON_DeleteItemFromObject(config->root, key);
        cJSON_AddItemToObject(config->root, key, item);
    } else {
        /* A file that held no object is rewritten as one. */
        if (config->root)
            cJSON_Delete(config->root);
        config->root = cJSON_CreateObject();
        cJSON_AddItemToObject(config->root, key, item);
    }
    config->write_pending = true;
}

JsonConfigStatus json_config_write_int(JsonConfig* config, const char* key, int32_t val) {
    json_config_replace(config, key, cJSON_CreateNumber(val));
    return JsonConfigStatusOk;
}

JsonConfigStatus json_config_write_number(JsonConfig* config, const char* key, float val) {
    json_config_replace(config, key, cJSON_CreateNumber(val));
    return JsonConfigStatusOk;
}

JsonConfigStatus json_config_write_str(JsonConfig* config, const char* key, const char* val) {
    ruvo_check(val);
    json_config_replace(config, key, cJSON_CreateString(val));
    return JsonConfigStatusOk;
}

JsonConfigStatus
json_config_read_int(JsonConfig* config, const char* key, int32_t* val, int32_t* val_default) {
    ruvo_check(val);
    cJSON* item = cJSON_IsObject(config->root) ? json_config_find(config, key) : NULL;
    if (cJSON_IsNumber(item)) {
        double v = item->valuedouble;
        *val = isnan(v)             ? 0
               : v >= 2147483647.0  ? INT32_MAX
               : v <= -2147483648.0 ? INT32_MIN
                                    : (int32_t)v;
        return JsonConfigStatusOk;
    }
    if (val_default) {
        json_config_write_int(config, key, *val_default);
        *val = *val_default;
    }
    return JsonConfigStatusMissing;
}

JsonConfigStatus
json_config_read_number(JsonConfig* config, const char* key, float* val, float* val_default) {
    ruvo_check(val);
    cJSON* item = cJSON_IsObject(config->root) ? json_config_find(config, key) : NULL;
    if (cJSON_IsNumber(item)) {
        *val = (float)item->valuedouble;
        return JsonConfigStatusOk;
    }
    if (val_default) {
        json_config_write_number(config, key, *val_default);
        *val = *val_default;
    }
    return JsonConfigStatusMissing;
}

JsonConfigStatus json_config_read_str(
    JsonConfig* config, const char* key, RuvoString* val, const char* val_default
) {
    ruvo_check(val);
    cJSON* item = cJSON_IsObject(config->root) ? json_config_find(config, key) : NULL;
    if (cJSON_IsString(item) && item->valuestring) {
        ruvo_string_set_str(val, item->valuestring);
        return JsonConfigStatusOk;
    }
    if (val_default) {
        json_config_write_str(config, key, val_default);
        ruvo_string_set_str(val, val_default);
    }
    return JsonConfigStatusMissing;
}

char* json_config_print(const JsonConfig* config) {
    ruvo_check(config);
    if (!config->root)
        return NULL;
    /* Formatted for reading by hand, but a file the next open could read: its tabs grow with
     * the nesting, so a text that loaded can print several times larger. */
    char* text = cJSON_Print(config->root);
    if (text && strlen(text) > JSON_CONFIG_SIZE_MAX) {
        cJSON_free(text);
        text = cJSON_PrintUnformatted(config->root);
        if (text && strlen(text) > JSON_CONFIG_SIZE_MAX) {
            cJSON_free(text);
            text = NULL;
        }
    }
    return text;
}

static void json_config_delete(JsonConfig* config) {
    cJSON_Delete(config->root);
    ruvo_string_free(config->file_path);
    free(config);
}

JsonConfigStatus json_config_free(JsonConfig* config) {
    ruvo_check(config);
    JsonConfigStatus status = JsonConfigStatusOk;
    if (config->write_pending && config->root) {
        status = JsonConfigStatusError;
        char* text = json_config_print(config);
        if (text) {
            if (json_config_save_text(ruvo_string_get_cstr(config->file_path), text, strlen(text)))
                status = JsonConfigStatusOk;
            cJSON_free(text);
        }
    }
    json_config_delete(config);
    return status;
}

void json_config_free_unsaved(JsonConfig* config) {
    ruvo_check(config);
    json_config_delete(config);
}

JsonConfigStatus json_config_read_single_int(
    const char* file_path, const char* key, int32_t* val, int32_t* val_default
) {
    JsonConfig* config = json_config_alloc();
    JsonConfigStatus status = json_config_open(config, file_path);
    if (status == JsonConfigStatusError) {
        if (val_default)
            *val = *val_default;
    } else {
        status = json_config_read_int(config, key, val, val_default);
    }
    json_config_free(config);
    return status;
}

JsonConfigStatus json_config_read_single_number(
    const char* file_path, const char* key, float* val, float* val_default
) {
    JsonConfig* config = json_config_alloc();
    JsonConfigStatus status = json_config_open(config, file_path);
    if (status == JsonConfigStatusError) {
        if (val_default)
            *val = *val_default;
    } else {
        status = json_config_read_number(config, key, val, val_default);
    }
    json_config_free(config);
    return status;
}

template <typename Write>
static JsonConfigStatus json_config_write_single(const char* file_path, Write write) {
    JsonConfig* config = json_config_alloc();
    JsonConfigStatus status = json_config_open(config, file_path);
    if (status == JsonConfigStatusError) {
        json_config_free(config);
        return status;
    }
    write(config);
    return json_config_free(config);
}

JsonConfigStatus json_config_write_single_int(const char* file_path, const char* key, int32_t val) {
    return json_config_write_single(file_path, [&](JsonConfig* c) {
        json_config_write_int(c, key, val);
    });
}

JsonConfigStatus
json_config_write_single_number(const char* file_path, const char* key, float val) {
    return json_config_write_single(file_path, [&](JsonConfig* c) {
        json_config_write_number(c, key, val);
    });
}

JsonConfigStatus
json_config_write_single_str(const char* file_path, const char* key, const char* val) {
    return json_config_write_single(file_path, [&](JsonConfig* c) {
        json_config_write_str(c, key, val);
    });
}
