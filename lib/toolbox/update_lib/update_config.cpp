/*
 * Decides whether an unpacked update can be installed, and records the chosen manifest for the
 * next start. A load checks the path's form, the manifest, its version and target, then the
 * stage's presence, size and CRC-32, and stops at the first failure with a code that can be turned
 * into text. Loads share one file handle and one manifest, both owned by the UpdateConfig. Writing
 * the pointer needs no UpdateConfig and repeats none of the version, target or stage checks, so a
 * caller that relies on them must load first and write only after an OK result.
 */
#include "update_config.h"

#include "core/check.h"
#include "core/log.h"
#include "core/record.h"
#include "crc32/crc32_calc_file.h"
#include "path/path.h"

#include <stdlib.h>
#include <string.h>

#define TAG "Updater"

struct UpdateConfig {
    Storage* storage;
    File* file;
    UpdateManifest* config;
};

/* Board r8's target, until the hardware layer's version record provides its own. */
__attribute__((weak)) uint8_t ruvo_hal_version_get_hw_target(void) {
    return 8;
}

// Indexed by the numeric value of UpdateConfigValidation, so the order must follow the enum and a
// new code needs its text at the same position.
static const char* const validation_texts[] = {
    "OK",
    "Manifest path invalid",
    "Manifest folder not found",
    "Manifest invalid",
    "Stage missing",
    "Stage integrity error",
    "Manifest pointer create error",
    "Manifest pointer check error",
    "Target mismatch",
    "Outdated manifest version",
    "Unspecified error",
};

const char* update_config_validation_get_error_str(UpdateConfigValidation value) {
    // The enum is unsigned, so one upper bound is enough: with 11 texts, 10 gives "Unspecified
    // error" and 11 falls through to the fallback.
    if (value < sizeof(validation_texts) / sizeof(validation_texts[0]))
        return validation_texts[value];
    return "Unknown error code";
}

UpdateConfig* update_config_alloc(void) {
    UpdateConfig* update_config = (UpdateConfig*)malloc(sizeof(UpdateConfig));
    // The storage record stays open for the life of the object, since the file handle below is
    // allocated from it.
    update_config->storage = (Storage*)ruvo_record_open(RECORD_STORAGE);
    update_config->file = storage_file_alloc(update_config->storage);
    update_config->config = updater_manifest_alloc();
    return update_config;
}

void update_config_free(UpdateConfig* update_config) {
    ruvo_check(update_config);
    // The file goes before the record is closed, because it was allocated from that storage.
    storage_file_free(update_config->file);
    updater_manifest_free(update_config->config);
    ruvo_record_close(RECORD_STORAGE);
    free(update_config);
}

// Lends the manifest that update_config_load fills. The UpdateConfig still owns it, so the pointer
// must not be freed or used after update_config_free.
UpdateManifest* update_config_get_manifest(UpdateConfig* update_config) {
    ruvo_check(update_config);
    return update_config->config;
}

// Each failure sets its code and breaks to the single exit, where the folder string is freed. A
// failed load does not clear the manifest: if parsing fails it keeps the previous load's values,
// and after a later failure it holds the rejected ones, so only an OK result makes its content
// usable.
UpdateConfigValidation update_config_load(UpdateConfig* update_config, const char* manifest_path) {
    ruvo_check(update_config);
    ruvo_check(manifest_path);
    File* file = update_config->file;
    UpdateManifest* manifest = update_config->config;
    RuvoString* folder = ruvo_string_alloc();
    path_extract_dirname(manifest_path, folder);
    UpdateConfigValidation result = UpdateConfigValidationOK;

    do {
        // The handle is reused by the next load and again for the stage below, so it has to be
        // closed before each open.
        if (storage_file_is_open(file))
            storage_file_close(file);
        /* The pointer will name this path, and the boot path follows only full ones. */
        if (!updater_manifest_pointer_valid(manifest_path, strlen(manifest_path))) {
            RUVO_LOG_E(TAG, "Manifest path '%s' cannot be followed at boot", manifest_path);
            result = UpdateConfigValidationManifestPathInvalid;
            break;
        }
        if (!storage_file_open(file, manifest_path, FSAM_READ, FSOM_OPEN_EXISTING)) {
            RUVO_LOG_E(TAG, "Failed to open manifest '%s'", manifest_path);
            result = UpdateConfigValidationManifestPathInvalid;
            break;
        }
        if (!updater_manifest_init_from_file(manifest, file)) {
            RUVO_LOG_E(TAG, "Failed to read manifest '%s'", manifest_path);
            storage_file_close(file);
            result = UpdateConfigValidationManifestInvalid;
            break;
        }
        storage_file_close(file);
        // Paths in the manifest are relative to its own folder. This must run once after each
        // successful parse, since a second run would put the folder in front again.
        updater_manifest_prefix_paths(manifest, ruvo_string_get_cstr(folder));
        // Borrowed from the manifest and fetched after the prefixing, so it already names the full
        // path; it is not freed here.
        const RuvoString* stage = updater_manifest_get_path(manifest, UpdateManifestPathStage);
        RUVO_LOG_I(TAG, "Updater stage from manifest: %s", ruvo_string_get_cstr(stage));

        // Checked before the target and the stage, so a manifest of another format is reported as
        // outdated whatever its other fields hold. A missing version reads as 0 and fails here
        // too.
        const uint32_t version = updater_manifest_get_version(manifest);
        if (version != UPDATE_MANIFEST_VERSION) {
            RUVO_LOG_E(
                TAG,
                "Manifest version mismatch: expected %d, got %lu",
                UPDATE_MANIFEST_VERSION,
                (unsigned long)version
            );
            result = UpdateConfigValidationOutdatedManifestVersion;
            break;
        }
        const uint8_t device = ruvo_hal_version_get_hw_target();
        if (updater_manifest_get_target(manifest) != device) {
            RUVO_LOG_E(
                TAG,
                "Target mismatch: manifest for '%u', device is '%u'",
                updater_manifest_get_target(manifest),
                device
            );
            result = UpdateConfigValidationTargetMismatch;
            break;
        }
        // This still detects a missing key after the prefixing, because empty paths are left empty
        // instead of becoming the bare folder.
        if (ruvo_string_empty(stage)) {
            RUVO_LOG_E(TAG, "Stage path is empty in manifest");
            result = UpdateConfigValidationStageMissing;
            break;
        }
        if (!storage_file_open(file, ruvo_string_get_cstr(stage), FSAM_READ, FSOM_OPEN_EXISTING)) {
            RUVO_LOG_E(TAG, "Failed to open stage file %s", ruvo_string_get_cstr(stage));
            result = UpdateConfigValidationStageMissing;
            break;
        }
        /* The boot path loads the whole stage into RAM, and only up to this size. */
        const uint64_t stage_size = storage_file_size(file);
        if (stage_size < 1 || stage_size > UPDATE_STAGE_SIZE_MAX) {
            storage_file_close(file);
            RUVO_LOG_E(
                TAG,
                "Stage %s size %llu is outside 1 to %lu bytes",
                ruvo_string_get_cstr(stage),
                (unsigned long long)stage_size,
                (unsigned long)UPDATE_STAGE_SIZE_MAX
            );
            result = UpdateConfigValidationStageIntegrityError;
            break;
        }
        // The CRC is taken while the file is open, and the handle is closed before the comparison
        // so that both outcomes leave it closed.
        const uint32_t crc = crc32_calc_file(file, NULL, NULL);
        storage_file_close(file);
        const uint32_t expected = updater_manifest_get_updater_stage_crc32(manifest);
        if (crc != expected) {
            RUVO_LOG_E(
                TAG,
                "Stage %s CRC mismatch: expected %08lX, got %08lX",
                ruvo_string_get_cstr(stage),
                (unsigned long)expected,
                (unsigned long)crc
            );
            result = UpdateConfigValidationStageIntegrityError;
            break;
        }
    } while (0);

    ruvo_string_free(folder);
    return result;
}

// Replaces the pointer file's content with the manifest path. True means that the open, the full
// write and the close all succeeded.
bool update_config_write_pointer_file(Storage* storage, const char* manifest_path) {
    ruvo_check(storage);
    ruvo_check(manifest_path);
    RUVO_LOG_D(TAG, "Saving '%s' to pointer file", manifest_path);
    // Both checks come before the open because FSOM_CREATE_ALWAYS discards the old pointer: a
    // refused path leaves the existing one untouched.
    if (!updater_manifest_pointer_valid(manifest_path, strlen(manifest_path))) {
        RUVO_LOG_E(TAG, "Manifest path '%s' cannot be followed at boot", manifest_path);
        return false;
    }
    if (!storage_file_exists(manifest_path)) {
        RUVO_LOG_E(TAG, "Manifest path '%s' does not exist", manifest_path);
        return false;
    }
    File* file = storage_file_alloc(storage);
    bool result = false;
    const size_t size = strlen(manifest_path);
    if (!storage_file_open(file, UPDATE_POINTER_FILE_PATH, FSAM_WRITE, FSOM_CREATE_ALWAYS)) {
        RUVO_LOG_E(
            TAG,
            "Failed to open pointer file %s for writing: %s",
            UPDATE_POINTER_FILE_PATH,
            storage_file_get_error_desc(file)
        );
    } else if (storage_file_write(file, manifest_path, size) != size) {
        RUVO_LOG_E(
            TAG,
            "Failed to write to pointer file %s: %s",
            UPDATE_POINTER_FILE_PATH,
            storage_file_get_error_desc(file)
        );
    } else {
        // The close counts towards the result, so a failure at that point is not reported as a
        // saved pointer.
        result = storage_file_close(file);
    }
    storage_file_free(file);
    return result;
}
