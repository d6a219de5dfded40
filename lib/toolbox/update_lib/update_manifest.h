#pragma once

/* The update manifest ("update.json"): its reader and its paths. A null object is a crash. */

#include "core/string.h"

#include <storage.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    UpdateManifestPathStage = 0,
    UpdateManifestPathResources = 1,
    UpdateManifestPath917 = 2,
    UpdateManifestPath917Radio = 3,
    UpdateManifestPathDfu = 4,
} UpdateManifestPath;

typedef struct UpdateManifest UpdateManifest;

UpdateManifest* updater_manifest_alloc(void);
void updater_manifest_free(UpdateManifest* manifest);
/* False (manifest unchanged) when the text does not parse. */
bool updater_manifest_init_from_memory(UpdateManifest* manifest, const char* text, size_t size);
/* Reads a file open for reading whole; false for an empty, oversized or short file. */
bool updater_manifest_init_from_file(UpdateManifest* manifest, File* file);
void updater_manifest_prefix_paths(UpdateManifest* manifest, const char* prefix);
/* Null for an unknown path id. */
const RuvoString* updater_manifest_get_path(UpdateManifest* manifest, UpdateManifestPath path);
const RuvoString* updater_manifest_get_update_name(UpdateManifest* manifest);
uint32_t updater_manifest_get_updater_stage_crc32(UpdateManifest* manifest);
uint8_t updater_manifest_get_target(UpdateManifest* manifest);
uint32_t updater_manifest_get_version(UpdateManifest* manifest);

#ifdef __cplusplus
}
#endif
