#pragma once

/* Update boot path: loads the updater stage named by the update manifest and runs it. */

#ifdef __cplusplus
extern "C" {
#endif

/* Returns only when the update stage could not be started. */
void platform_boot_to_update(void);

#ifdef __cplusplus
}
#endif
