#pragma once

/* Check of an unpacked update (manifest version, hardware target, the updater stage's CRC-32)
 * and the update pointer file that tells the next start which manifest to use. Nothing here
 * authenticates an update: the stage is only checked against the manifest beside it. */

#include "update_manifest.h"

#include <storage.h>

#ifdef __cplusplus
extern "C" {
#endif

#define UPDATE_POINTER_FILE_PATH STORAGE_EXT_PATH_PREFIX "/.sys_update.txt"
#define UPDATE_MANIFEST_VERSION  1

typedef enum : uint8_t {
    UpdateConfigValidationOK = 0,
    UpdateConfigValidationManifestPathInvalid = 1,
    UpdateConfigValidationManifestFolderNotFound = 2,
    UpdateConfigValidationManifestInvalid = 3,
    UpdateConfigValidationStageMissing = 4,
    UpdateConfigValidationStageIntegrityError = 5,
    UpdateConfigValidationManifestPointerCreateError = 6,
    UpdateConfigValidationManifestPointerCheckError = 7,
    UpdateConfigValidationTargetMismatch = 8,
    UpdateConfigValidationOutdatedManifestVersion = 9,
    UpdateConfigValidationUnspecifiedError = 10,
} UpdateConfigValidation;

typedef struct UpdateConfig UpdateConfig;

UpdateConfig* update_config_alloc(void);
void update_config_free(UpdateConfig* update_config);
UpdateConfigValidation update_config_load(UpdateConfig* update_config, const char* manifest_path);
UpdateManifest* update_config_get_manifest(UpdateConfig* update_config);
const char* update_config_validation_get_error_str(UpdateConfigValidation value);
bool update_config_write_pointer_file(Storage* storage, const char* manifest_path);

/* The device's hardware target (the board's version record). */
uint8_t ruvo_hal_version_get_hw_target(void);

#ifdef __cplusplus
}
#endif
