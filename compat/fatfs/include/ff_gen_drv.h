#pragma once

/* Driver link: binds disk drivers to logical drive paths ("0:/", "1:/", ...). */

#include "diskio.h"
#include "ff.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    DSTATUS (*disk_initialize)(BYTE lun);
    DSTATUS (*disk_status)(BYTE lun);
    DRESULT (*disk_read)(BYTE lun, BYTE* buff, DWORD sector, UINT count);
    DRESULT (*disk_write)(BYTE lun, const BYTE* buff, DWORD sector, UINT count);
    DRESULT (*disk_ioctl)(BYTE lun, BYTE cmd, void* buff);
} Diskio_drvTypeDef;

/* Links a driver under the next free drive number and writes its path ("N:/") into path
   (at least 4 bytes). Answers 0 on success, 1 when every drive is taken. */
uint8_t FATFS_LinkDriverEx(const Diskio_drvTypeDef* drv, char* path, uint8_t lun);
uint8_t FATFS_LinkDriver(const Diskio_drvTypeDef* drv, char* path);
/* Unlinks the driver of the drive named by path. Answers 0 on success. */
uint8_t FATFS_UnLinkDriverEx(char* path, uint8_t lun);
uint8_t FATFS_UnLinkDriver(char* path);
uint8_t FATFS_GetAttachedDriversNbr(void);

#ifdef __cplusplus
}
#endif
