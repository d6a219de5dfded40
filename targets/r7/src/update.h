#pragma once

/* Update boot path: loads the updater stage named by the update manifest and runs it. */

#include <core/string.h>
#include <update_lib/update_manifest.h>

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Returns only when the update stage could not be started. */
void platform_boot_to_update(void);

void platform_boot_update_sys_init(void);
void platform_boot_update_sys_deinit(void);
bool platform_boot_update_mount_fs(void);
/* The manifest path named by the pointer file (drive prefix in place of "/ext", "/bkp"). */
RuvoString* platform_boot_read_manifest_path(const char* pointer_file_path);
UpdateManifest* platform_boot_load_update_config(const RuvoString* config_path);
/* On false the buffer is freed and both outputs are null and 0. */
bool platform_boot_load_and_verify_stage(
    UpdateManifest* manifest, void** out_buffer, size_t* out_size
);
[[noreturn]] void platform_boot_jump_to_stage(void* buffer, size_t size);
bool platform_boot_exec_update(RuvoString** out_manifest_path, bool* out_mounted);

#ifdef __cplusplus
}
#endif
