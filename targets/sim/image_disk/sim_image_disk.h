#pragma once

/* A medium in a sparse image file that holds the sectors the FAT layer writes (partition table
 * and boot records; file data stays in the volume folders): the factory format of the
 * simulator's new card, and a light medium for benchmarks that leave the card driver out. */

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SIM_IMAGE_DISK_IMAGE   "storage_sim_disk.img"
#define SIM_IMAGE_DISK_SECTORS 8388608U /* 4 GiB */

/* Partitions and formats the medium in image_path (sectors of 512 bytes) as a new device comes:
 * /bkp 256 MiB and /ext the rest, both exFAT. Runs over empty scratch folders inside data_dir,
 * so files already in the volume folders are kept and taken in at the first mount. Leaves the
 * FAT layer's volume folders unset. */
bool sim_image_disk_format(const char* image_path, uint32_t sectors, const char* data_dir);

/* Points volume 0 at <data_dir>/bkp and volume 1 at <data_dir>/ext, hands the image-file disk
 * <data_dir>/storage_sim_disk.img and the host clock to the storage service, formatting a new
 * image first. Call once before the firmware starts. */
bool sim_image_disk_attach(const char* data_dir);

#ifdef __cplusplus
}
#endif
