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

/* What the update boot path loads: a pointer of 1 to 255 bytes naming a "/ext" or "/bkp" path
 * (it applies no alias), a manifest of 1 to 2047 bytes and an updater stage of 1 byte to 2 MiB.
 * The checks before an install hold an update to the same bounds, so that what they accept can
 * boot. */
#define UPDATE_POINTER_SIZE_MAX  255U
#define UPDATE_MANIFEST_SIZE_MAX 2047U
#define UPDATE_STAGE_SIZE_MAX    (2U * 1024U * 1024U)

/* True when the boot path can follow a pointer of these bytes: within the size, no NUL, and a
 * path below "/ext/" or "/bkp/". */
bool updater_manifest_pointer_valid(const char* path, size_t size);

UpdateManifest* updater_manifest_alloc(void);
void updater_manifest_free(UpdateManifest* manifest);
/* False (manifest unchanged) when the text does not parse. */
bool updater_manifest_init_from_memory(UpdateManifest* manifest, const char* text, size_t size);
/* Reads a file open for reading whole; false for an empty or short file and for one larger than
 * the boot path reads. */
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
