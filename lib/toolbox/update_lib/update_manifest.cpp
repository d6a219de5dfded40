/*
 * Turns the JSON text of an update manifest into numbers and strings that the manifest object
 * owns. Reading from a file checks the size and loads the text, then hands it to the memory
 * parser, which overwrites each field so that nothing from an earlier parse survives a successful
 * one. Missing or wrongly typed fields become 0 or an empty string instead of an error, which
 * leaves it to the caller to judge the values. Paths stay as written until the prefix step joins
 * them to a folder.
 */
#include "update_manifest.h"

#include "core/check.h"
#include "path/path.h"

#include <cjson/cJSON.h>
#include <json_parse.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

struct UpdateManifest {
    uint32_t version;
    uint32_t updater_stage_crc32;
    // One slot for each UpdateManifestPath value; the last enumerator sets the size, so a path
    // added after it must move this bound and the one in updater_manifest_get_path.
    RuvoString* paths[UpdateManifestPathDfu + 1];
    RuvoString* update_name;
    uint8_t target;
};

// Position i fills paths[i], so the keys must keep the enum's order and may not outnumber the
// slots.
static const char* const path_keys[] = {
    "updater_stage",
    "updater_resources",
    "updater_sil_fw",
    "updater_sil_radio_fw",
    "updater_dfu",
};

UpdateManifest* updater_manifest_alloc(void) {
    UpdateManifest* manifest = (UpdateManifest*)malloc(sizeof(UpdateManifest));
    manifest->version = 0;
    manifest->updater_stage_crc32 = 0;
    manifest->target = 0;
    for (RuvoString*& path : manifest->paths)
        path = ruvo_string_alloc();
    manifest->update_name = ruvo_string_alloc();
    return manifest;
}

void updater_manifest_free(UpdateManifest* manifest) {
    if (!manifest)
        return;
    for (RuvoString* path : manifest->paths)
        ruvo_string_free(path);
    ruvo_string_free(manifest->update_name);
    free(manifest);
}

/* Fraction dropped, negative and non-finite values 0, large ones held at the top. */
static uint32_t json_to_uint32(const cJSON* item) {
    if (!cJSON_IsNumber(item))
        return 0;
    double value = item->valuedouble;
    // Written as a negated comparison so that NaN, for which each comparison is false, also gives
    // 0.
    if (!(value > 0))
        return 0;
    // Clamped before the cast, as converting a double beyond the range of uint32_t is undefined.
    // For example, 3.9 gives 3 and 5000000000 gives 4294967295.
    if (value >= 4294967295.0)
        return UINT32_MAX;
    return (uint32_t)value;
}

static void json_to_string(const cJSON* item, RuvoString* out) {
    if (cJSON_IsString(item) && item->valuestring)
        ruvo_string_set_str(out, item->valuestring);
    else
        ruvo_string_reset(out);
}

bool updater_manifest_init_from_memory(UpdateManifest* manifest, const char* text, size_t size) {
    ruvo_check(manifest);
    ruvo_check(text);
    ruvo_check(size > 0);
    cJSON* root = json_parse_limited(text, size);
    if (!root)
        return false;
    manifest->version = json_to_uint32(cJSON_GetObjectItem(root, "version"));
    manifest->updater_stage_crc32 =
        json_to_uint32(cJSON_GetObjectItem(root, "updater_stage_crc32"));
    /* The low byte of the integer value, as the chip's conversion keeps it. */
    const cJSON* target = cJSON_GetObjectItem(root, "target");
    manifest->target = 0;
    // The bound lies just under 2^63, which keeps the int64_t conversion defined. The second cast
    // then keeps the value modulo 256: 8 stays 8, 264 also gives 8 and -1 gives 255.
    if (cJSON_IsNumber(target) && isfinite(target->valuedouble) &&
        fabs(target->valuedouble) < 9.2e18)
        manifest->target = (uint8_t)(int64_t)target->valuedouble;
    for (size_t i = 0; i < sizeof(path_keys) / sizeof(path_keys[0]); i++)
        json_to_string(cJSON_GetObjectItem(root, path_keys[i]), manifest->paths[i]);
    json_to_string(cJSON_GetObjectItem(root, "update_name"), manifest->update_name);
    // The strings were set from text inside the tree, so it is deleted only after the last of them
    // has been read.
    cJSON_Delete(root);
    return true;
}

bool updater_manifest_init_from_file(UpdateManifest* manifest, File* file) {
    ruvo_check(manifest);
    ruvo_check(file);
    const uint64_t size = storage_file_size(file);
    // Refusing 0 here also keeps an empty file from reaching the size check of the memory parser,
    // which would crash instead of returning false.
    if (size == 0 || size > UPDATE_MANIFEST_SIZE_MAX)
        return false;
    char* text = (char*)malloc(size + 1);
    bool result = false;
    // A short read skips the parser, so the manifest keeps its earlier content.
    if (storage_file_read(file, text, size) == size) {
        text[size] = '\0';
        result = updater_manifest_init_from_memory(manifest, text, size);
    }
    free(text);
    return result;
}

bool updater_manifest_pointer_valid(const char* path, size_t size) {
    ruvo_check(path);
    if (size < 1 || size > UPDATE_POINTER_SIZE_MAX || memchr(path, '\0', size))
        return false;
    // More than 5 bytes means at least one character after the prefix: "/ext/" is refused and
    // "/ext/a" passes. The length test also comes first so that memcmp stays within the given
    // bytes.
    return size > 5 && (memcmp(path, "/ext/", 5) == 0 || memcmp(path, "/bkp/", 5) == 0);
}

void updater_manifest_prefix_paths(UpdateManifest* manifest, const char* prefix) {
    ruvo_check(manifest);
    ruvo_check(prefix);
    for (RuvoString* path : manifest->paths) {
        if (ruvo_string_empty(path))
            continue;
        RuvoString* joined = ruvo_string_alloc_set_str(prefix);
        path_append(joined, ruvo_string_get_cstr(path));
        // The slot keeps its own string object and takes over the joined content, so pointers
        // handed out earlier by updater_manifest_get_path see the new path.
        ruvo_string_move(path, joined);
    }
}

// The returned string belongs to the manifest and changes with the next parse or prefixing.
const RuvoString* updater_manifest_get_path(UpdateManifest* manifest, UpdateManifestPath path) {
    ruvo_check(manifest);
    if (path > UpdateManifestPathDfu)
        return NULL;
    return manifest->paths[path];
}

const RuvoString* updater_manifest_get_update_name(UpdateManifest* manifest) {
    ruvo_check(manifest);
    return manifest->update_name;
}

uint32_t updater_manifest_get_updater_stage_crc32(UpdateManifest* manifest) {
    ruvo_check(manifest);
    return manifest->updater_stage_crc32;
}

uint8_t updater_manifest_get_target(UpdateManifest* manifest) {
    ruvo_check(manifest);
    return manifest->target;
}

uint32_t updater_manifest_get_version(UpdateManifest* manifest) {
    ruvo_check(manifest);
    return manifest->version;
}
