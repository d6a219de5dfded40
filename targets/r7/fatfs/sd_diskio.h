#pragma once

/* The disk driver FatFs calls for both volumes: the medium is one drive, so the drive number is
 * ignored and partition 1 ("/bkp") and partition 2 ("/ext") go to the same card. */

#include <ff_gen_drv.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Milliseconds one read or write call may take. */
#define SD_DISKIO_TIMEOUT_MS 10000U

extern const Diskio_drvTypeDef sd_fatfs_driver;

/* Links sd_fatfs_driver into FatFs; the drive's path ("N:/") is written into `path`. */
void fatfs_init(char* path, uint8_t lun);

#ifdef __cplusplus
}
#endif
