#include "json_config.h"

#include "core/check.h"
#include "core/record.h"

#include <storage.h>

#include <cjson/cJSON.h>
#include <json_parse.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

/* Larger files are treated as unreadable rather than read into memory. */
#define JSON_CONFIG_SIZE_MAX 65536U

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

JsonConfigStatus json_config_open(JsonConfig* config, const char* file_path) {
    ruvo_check(config);
    ruvo_check(file_path);
    ruvo_check(!config->opened);
    config->opened = true;
    ruvo_string_set_str(config->file_path, file_path);
    Storage* storage = (Storage*)ruvo_record_open(RECORD_STORAGE);
    File* file = storage_file_alloc(storage);
    JsonConfigStatus status = JsonConfigStatusError;
    if (storage_file_open(file, file_path, FSAM_READ_WRITE, FSOM_OPEN_ALWAYS)) {
        const uint64_t size = storage_file_size(file);
        if (size == 0 || size > JSON_CONFIG_SIZE_MAX) {
            config->root = cJSON_CreateObject();
            config->write_pending = true;
            status = JsonConfigStatusMissing;
        } else {
            char* text = (char*)malloc(size + 1);
            if (storage_file_read(file, text, size) == size) {
                text[size] = '\0';
                config->root = json_parse_limited(text, size);
                status = JsonConfigStatusOk;
                if (!config->root) {
                    config->root = cJSON_CreateObject();
                    config->write_pending = true;
                    status = JsonConfigStatusMissing;
                }
            }
            free(text);
        }
    }
    storage_file_free(file);
    ruvo_record_close(RECORD_STORAGE);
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
    ruvo_check(config->root);
    ruvo_check(key);
    if (cJSON_IsObject(config->root)) {
        cJSON_DeleteItemFromObject(config->root, key);
        cJSON_AddItemToObject(config->root, key, item);
    } else {
        /* A file that held no object is rewritten as one. */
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

JsonConfigStatus json_config_free(JsonConfig* config) {
    ruvo_check(config);
    JsonConfigStatus status = JsonConfigStatusOk;
    if (config->write_pending && config->root) {
        status = JsonConfigStatusError;
        Storage* storage = (Storage*)ruvo_record_open(RECORD_STORAGE);
        File* file = storage_file_alloc(storage);
        if (storage_file_open(
                file, ruvo_string_get_cstr(config->file_path), FSAM_WRITE, FSOM_CREATE_ALWAYS
            )) {
            char* text = cJSON_Print(config->root);
            if (text) {
                const size_t size = strlen(text);
                if (storage_file_write(file, text, size) == size)
                    status = JsonConfigStatusOk;
                cJSON_free(text);
            }
        }
        storage_file_free(file);
        ruvo_record_close(RECORD_STORAGE);
    }
    cJSON_Delete(config->root);
    ruvo_string_free(config->file_path);
    free(config);
    return status;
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
