/* Update boot path: before any scheduler or service exists, follows the update pointer to the
 * manifest, loads the updater stage into RAM, checks its CRC-32 and starts it. Every failure
 * returns, and main resets into a normal start. */

#include "update.h"

#include <core/string.h>
#include <crc32/crc32_calc.h>
#include <storage_disk.h>
#include <update_lib/update_manifest.h>

#include <ff.h>

#include <ruvo_hal_clock.h>
#include <ruvo_hal_cortex.h>
#include <ruvo_hal_interrupt.h>
#include <ruvo_hal_mpu.h>
#include <ruvo_hal_sdmmc.h>
#include <stm32u5xx.h>

#include <stdlib.h>
#include <string.h>

// The drive number is fixed here, so it depends on lun 1 being linked as drive 1.
#define UPDATE_POINTER_PATH    "1:/.sys_update.txt"
#define UPDATE_DRIVE_PATH_SIZE 256

// Work area and drive path share one allocation. FatFs refers to fs while the volume is mounted,
// so the block has to outlive the mount.
typedef struct {
    FATFS fs;
    char path[UPDATE_DRIVE_PATH_SIZE];
} UpdateVolume;

// Indexed by lun and shared by the steps below. Entries are null before sys_init and again after
// sys_deinit.
static UpdateVolume* volumes[2];

void platform_boot_update_sys_init(void) {
    ruvo_hal_mpu_init();
    ruvo_hal_clock_init();
    ruvo_hal_interrupt_init();
    // False because main starts no scheduler in update mode, so the driver cannot wait on kernel
    // objects.
    ruvo_hal_sdmmc_init(false);
    for (uint8_t lun = 0; lun < 2; lun++) {
        volumes[lun] = (UpdateVolume*)malloc(sizeof(UpdateVolume));
        storage_disk_link(volumes[lun]->path, lun);
    }
}

void platform_boot_update_sys_deinit(void) {
    // Iterating by reference lets the null reach the array, so a repeated call finds nothing left
    // to release. The unlink needs the path and therefore comes before the free.
    for (UpdateVolume*& volume : volumes) {
        if (volume) {
            FATFS_UnLinkDriverEx(volume->path, 0);
            free(volume);
            volume = NULL;
        }
    }
}

bool platform_boot_update_mount_fs(void) {
    if (!storage_disk_init_card())
        return false;
    for (UpdateVolume* volume : volumes) {
        // Option 1 mounts at once, so an unusable file system is reported here and not at the
        // first open.
        if (f_mount(&volume->fs, volume->path, 1) != FR_OK)
            return false;
        // Only the return code of the query matters: a volume whose free space cannot be
        // determined is refused. The two values are not used.
        DWORD free_clusters = 0;
        FATFS* fs = NULL;
        if (f_getfree(volume->path, &free_clusters, &fs) != FR_OK)
            return false;
    }
    return true;
}

/* Reads up to size_max bytes of a file whose size must be 1 to size_max; null otherwise. */
static char* platform_boot_read_text(const char* path, uint32_t size_max, uint32_t* size_out) {
    FIL* file = (FIL*)malloc(sizeof(FIL));
    char* text = NULL;
    if (f_open(file, path, FA_READ) == FR_OK) {
        const FSIZE_t size = f_size(file);
        // The size is checked before the allocation, which bounds the memory a file can claim. The
        // extra byte holds the terminator.
        if (size >= 1 && size <= size_max) {
            text = (char*)malloc((size_t)size + 1);
            UINT done = 0;
            // A short read counts as a failure even when FatFs reports FR_OK. size_out is written
            // only on success.
            if (f_read(file, text, (UINT)size, &done) != FR_OK || done != size) {
                free(text);
                text = NULL;
            } else {
                text[size] = '\0';
                *size_out = (uint32_t)size;
            }
        }
        f_close(file);
    }
    free(file);
    return text;
}

RuvoString* platform_boot_read_manifest_path(const char* pointer_file_path) {
    uint32_t size = 0;
    char* text = platform_boot_read_text(pointer_file_path, UPDATE_POINTER_SIZE_MAX, &size);
    if (!text)
        return NULL;
    /* The same rule the install checks applied before they wrote it. */
    if (!updater_manifest_pointer_valid(text, size)) {
        free(text);
        return NULL;
    }
    RuvoString* path = ruvo_string_alloc_set_str(text);
    free(text);
    if (ruvo_string_start_with_str(path, "/ext"))
        ruvo_string_replace_at(path, 0, 4, "1:/");
    else
        ruvo_string_replace_at(path, 0, 4, "0:/");
    return path;
}

// The caller owns the returned manifest and frees it. Null covers an unreadable file, a size out
// of range and a parse failure.
UpdateManifest* platform_boot_load_update_config(const RuvoString* config_path) {
    uint32_t size = 0;
    char* text =
        platform_boot_read_text(ruvo_string_get_cstr(config_path), UPDATE_MANIFEST_SIZE_MAX, &size);
    if (!text)
        return NULL;
    UpdateManifest* manifest = updater_manifest_alloc();
    bool parsed = updater_manifest_init_from_memory(manifest, text, size);
    free(text);
    if (!parsed) {
        updater_manifest_free(manifest);
        return NULL;
    }
    /* Paths are relative to the manifest's folder. */
    RuvoString* folder = ruvo_string_alloc_set(config_path);
    size_t slash = ruvo_string_search_rchar(folder, '/', 0);
    if (slash != SIZE_MAX)
        ruvo_string_left(folder, slash);
    updater_manifest_prefix_paths(manifest, ruvo_string_get_cstr(folder));
    ruvo_string_free(folder);
    return manifest;
}

bool platform_boot_load_and_verify_stage(
    UpdateManifest* manifest, void** out_buffer, size_t* out_size
) {
    *out_buffer = NULL;
    *out_size = 0;
    const RuvoString* stage = updater_manifest_get_path(manifest, UpdateManifestPathStage);
    if (!stage || ruvo_string_empty(stage))
        return false;
    FIL* file = (FIL*)malloc(sizeof(FIL));
    void* buffer = NULL;
    size_t size = 0;
    bool result = false;
    if (f_open(file, ruvo_string_get_cstr(stage), FA_READ) == FR_OK) {
        size = (size_t)f_size(file);
        if (size >= 1 && size <= UPDATE_STAGE_SIZE_MAX) {
            buffer = malloc(size);
            UINT done = 0;
            // The order of the conditions matters: the CRC is computed only once the whole file
            // has been read, never over a partly filled buffer.
            result = f_read(file, buffer, (UINT)size, &done) == FR_OK && done == size &&
                     crc32_calc_buffer(0, buffer, size) ==
                         updater_manifest_get_updater_stage_crc32(manifest);
        }
        f_close(file);
    }
    free(file);
    // One exit serves every failure. The buffer is still null if the open or the size check
    // failed, and free accepts that.
    if (!result) {
        free(buffer);
        return false;
    }
    *out_buffer = buffer;
    *out_size = size;
    return true;
}

void platform_boot_jump_to_stage(void* buffer, size_t size) {
    // Interrupts go off before the copy, because a handler running afterwards could use data that
    // the stage has overwritten.
    __disable_irq();
    /* The firmware's own data at the start of RAM is no longer needed; the areas may overlap. */
    memmove((void*)(uintptr_t)SRAM1_BASE, buffer, size);
    ruvo_hal_cortex_jump(RuvoHalCortexJumpSRAM);
}

// Success never returns, so a return is always false. The outputs are set as each step completes
// and tell the caller what to undo.
bool platform_boot_exec_update(RuvoString** out_manifest_path, bool* out_mounted) {
    *out_manifest_path = NULL;
    *out_mounted = false;
    if (!platform_boot_update_mount_fs())
        return false;
    *out_mounted = true;
    *out_manifest_path = platform_boot_read_manifest_path(UPDATE_POINTER_PATH);
    if (!*out_manifest_path)
        return false;
    UpdateManifest* manifest = platform_boot_load_update_config(*out_manifest_path);
    if (!manifest)
        return false;
    void* stage = NULL;
    size_t stage_size = 0;
    const bool loaded = platform_boot_load_and_verify_stage(manifest, &stage, &stage_size);
    // Freed before the result is looked at, so both outcomes release it. The stage buffer does not
    // depend on it.
    updater_manifest_free(manifest);
    if (!loaded)
        return false;
    platform_boot_jump_to_stage(stage, stage_size);
}

void platform_boot_to_update(void) {
    platform_boot_update_sys_init();
    RuvoString* manifest_path = NULL;
    bool mounted = false;
    platform_boot_exec_update(&manifest_path, &mounted);
    if (mounted) {
        // Unmounting precedes sys_deinit, which frees both the work areas and the path strings
        // used here.
        f_mount(NULL, volumes[1]->path, 0);
        f_mount(NULL, volumes[0]->path, 0);
    }
    platform_boot_update_sys_deinit();
    if (manifest_path)
        ruvo_string_free(manifest_path);
}
