#pragma once

/* FAT file system layer: the R0.12 API subset the firmware uses. File data lives in one host
   folder per logical volume (see ff_host.h); the partition table and each volume's boot record
   live on the medium behind the disk driver, so the medium's presence, health and size come
   from the driver as they would on the device. */

#include "ffconf.h"
#include "integer.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef char TCHAR;
#define _T(x)    x
#define _TEXT(x) x

typedef QWORD FSIZE_t;

/* Logical volume to physical drive and partition (1-4; 0 finds the volume by itself). */
typedef struct {
    BYTE pd;
    BYTE pt;
} PARTITION;
extern PARTITION VolToPart[_VOLUMES];

/* File system object of a mounted volume */
typedef struct {
    BYTE fs_type;   /* FS_FAT12..FS_EXFAT, 0 when not mounted */
    BYTE drv;       /* physical drive */
    BYTE vol;       /* logical volume */
    BYTE n_fats;    /* number of FATs */
    WORD id;        /* mount id: objects of an older mount are stale */
    WORD csize;     /* sectors per cluster */
    DWORD n_fatent; /* number of FAT entries (clusters + 2) */
    DWORD free_clst;
    DWORD volbase;     /* first sector of the volume */
    DWORD volsize;     /* sectors of the volume */
    BYTE win[_MAX_SS]; /* sector buffer: lives with the object, where the disk's DMA reaches */
} FATFS;

/* Object identifier shared by files and directories */
typedef struct {
    FATFS* fs;
    WORD id;
    BYTE attr;
    BYTE stat;
    DWORD sclust;
    FSIZE_t objsize;
} _FDID;

typedef struct {
    _FDID obj;
    BYTE flag; /* FA_* access bits and the modified flag */
    BYTE err;
    FSIZE_t fptr;
    int host_fd;
    QWORD buf_sector; /* file sector held in the file's sector buffer, plus 1 (0: none) */
} FIL;

typedef struct {
    _FDID obj;
    DWORD dptr;     /* entries returned so far */
    QWORD last_seq; /* creation number of the last entry returned */
    int host_fd;
    void* host_cache;
} DIR;

typedef struct {
    FSIZE_t fsize;
    WORD fdate;
    WORD ftime;
    BYTE fattrib;
    TCHAR altname[13];
    TCHAR fname[_MAX_LFN + 1];
} FILINFO;

typedef enum {
    FR_OK = 0,
    FR_DISK_ERR,
    FR_INT_ERR,
    FR_NOT_READY,
    FR_NO_FILE,
    FR_NO_PATH,
    FR_INVALID_NAME,
    FR_DENIED,
    FR_EXIST,
    FR_INVALID_OBJECT,
    FR_WRITE_PROTECTED,
    FR_INVALID_DRIVE,
    FR_NOT_ENABLED,
    FR_NO_FILESYSTEM,
    FR_MKFS_ABORTED,
    FR_TIMEOUT,
    FR_LOCKED,
    FR_NOT_ENOUGH_CORE,
    FR_TOO_MANY_OPEN_FILES,
    FR_INVALID_PARAMETER,
} FRESULT;

FRESULT f_open(FIL* fp, const TCHAR* path, BYTE mode);
FRESULT f_close(FIL* fp);
FRESULT f_read(FIL* fp, void* buff, UINT btr, UINT* br);
FRESULT f_write(FIL* fp, const void* buff, UINT btw, UINT* bw);
FRESULT f_lseek(FIL* fp, FSIZE_t ofs);
FRESULT f_truncate(FIL* fp);
FRESULT f_sync(FIL* fp);
FRESULT f_opendir(DIR* dp, const TCHAR* path);
FRESULT f_closedir(DIR* dp);
FRESULT f_readdir(DIR* dp, FILINFO* fno);
FRESULT f_mkdir(const TCHAR* path);
FRESULT f_unlink(const TCHAR* path);
FRESULT f_stat(const TCHAR* path, FILINFO* fno);
FRESULT f_getfree(const TCHAR* path, DWORD* nclst, FATFS** fatfs);
FRESULT f_getlabel(const TCHAR* path, TCHAR* label, DWORD* vsn);
FRESULT f_setlabel(const TCHAR* label);
FRESULT f_mount(FATFS* fs, const TCHAR* path, BYTE opt);
FRESULT f_mkfs(const TCHAR* path, BYTE opt, DWORD au, void* work, UINT len);
FRESULT f_fdisk(BYTE pdrv, const DWORD* szt, void* work);

#define f_eof(fp)       ((int)((fp)->fptr == (fp)->obj.objsize))
#define f_error(fp)     ((fp)->err)
#define f_tell(fp)      ((fp)->fptr)
#define f_size(fp)      ((fp)->obj.objsize)
#define f_rewind(fp)    f_lseek((fp), 0)
#define f_rewinddir(dp) f_readdir((dp), 0)

/* Open mode flags */
#define FA_READ          0x01
#define FA_WRITE         0x02
#define FA_OPEN_EXISTING 0x00
#define FA_CREATE_NEW    0x04
#define FA_CREATE_ALWAYS 0x08
#define FA_OPEN_ALWAYS   0x10
#define FA_OPEN_APPEND   0x30

/* f_mkfs format options */
#define FM_FAT   0x01
#define FM_FAT32 0x02
#define FM_EXFAT 0x04
#define FM_ANY   0x07
#define FM_SFD   0x08

/* File system types */
#define FS_FAT12 1
#define FS_FAT16 2
#define FS_FAT32 3
#define FS_EXFAT 4

/* Attribute bits */
#define AM_RDO 0x01
#define AM_HID 0x02
#define AM_SYS 0x04
#define AM_DIR 0x10
#define AM_ARC 0x20

#ifdef __cplusplus
}
#endif
