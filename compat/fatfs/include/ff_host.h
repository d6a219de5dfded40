#pragma once

/* Host-only controls of the FAT layer: where each logical volume keeps its files. */

#include "ff.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sets the host folder of logical volume vol (created when missing). A volume without a
   folder is not ready. Call before mounting. */
void ff_host_set_volume_dir(BYTE vol, const char* dir);

/* Forgets every mount, driver link and folder (tests start from a clean state). */
void ff_host_reset(void);

#ifdef __cplusplus
}
#endif
