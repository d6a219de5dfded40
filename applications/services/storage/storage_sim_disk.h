#pragma once

/* Temporary medium of the simulator, until the SD/MMC card model and the board's disk driver
 * replace it: a sparse image file in the data folder that holds the sectors the FAT layer writes
 * (partition table and boot records; file data stays in the volume folders). */

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define STORAGE_SIM_DISK_IMAGE   "storage_sim_disk.img"
#define STORAGE_SIM_DISK_SECTORS 8388608U /* 4 GiB */

/* Points volume 0 at <data_dir>/bkp and volume 1 at <data_dir>/ext, hands the image-file disk
 * and the host clock to the storage service, and on a new data folder partitions and formats the
 * medium as a new device comes (files already in the volume folders are kept). Call once before
 * the firmware starts. */
bool storage_sim_disk_attach(const char* data_dir);

#ifdef __cplusplus
}
#endif
