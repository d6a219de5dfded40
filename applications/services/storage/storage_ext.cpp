/* FatFs back end, one table for both volumes. */

#include "storage_disk.h"
#include "storage_i.h"

#include "core/check.h"
#include "core/log.h"

#include <diskio.h>
#include <ff.h>

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#define TAG "StorageExt"

// Ten characters, within the 11 that a FAT volume label can hold.
#define SD_LABEL           "Velmora SD"
#define MKFS_WORK_SIZE     512
#define BKP_PARTITION_SIZE 524288U /* sectors: 256 MiB */
#define SECTOR_SIZE        512U

// A volume without a file system answers FSE_NOT_EXIST, just like a missing file. Codes without a
// case of their own, such as FR_DISK_ERR or FR_LOCKED, become FSE_INTERNAL; for requests on a
// handle, ext_record keeps the raw code in internal_error_id.
FS_Error storage_ext_parse_error(FRESULT error) {
    switch (error) {
    case FR_OK:
        return FSE_OK;
    case FR_NOT_READY:
        return FSE_NOT_READY;
    case FR_NO_FILE:
    case FR_NO_PATH:
    case FR_NO_FILESYSTEM:
        return FSE_NOT_EXIST;
    case FR_INVALID_NAME:
        return FSE_INVALID_NAME;
    case FR_DENIED:
        return FSE_DENIED;
    case FR_EXIST:
        return FSE_EXIST;
    case FR_INVALID_OBJECT:
    case FR_INVALID_PARAMETER:
        return FSE_INVALID_PARAMETER;
    default:
        return FSE_INTERNAL;
    }
}

static void ext_record(File* file, FRESULT result) {
    file->internal_error_id = result;
    file->error_id = storage_ext_parse_error(result);
}

static void ext_fill_info(const FILINFO* fno, FileInfo* fileinfo) {
    if (!fileinfo)
        return;
    fileinfo->flags = (fno->fattrib & AM_DIR) ? FSF_DIRECTORY : 0;
    fileinfo->size = fno->fsize;
}

/* ---- files ---- */

static bool ext_file_open(
    StorageData* storage,
    File* file,
    const char* path,
    FS_AccessMode access_mode,
    FS_OpenMode open_mode
) {
    // The two enums are translated flag by flag. FSOM_OPEN_EXISTING has no line because
    // FA_OPEN_EXISTING is 0 in FatFs and is what remains when no other open mode is set: with
    // FSAM_READ it gives plain FA_READ.
    uint8_t mode = 0;
    if (access_mode & FSAM_READ)
        mode |= FA_READ;
    if (access_mode & FSAM_WRITE)
        mode |= FA_WRITE;
    if (open_mode & FSOM_OPEN_ALWAYS)
        mode |= FA_OPEN_ALWAYS;
    if (open_mode & FSOM_OPEN_APPEND)
        mode |= FA_OPEN_APPEND;
    if (open_mode & FSOM_CREATE_NEW)
        mode |= FA_CREATE_NEW;
    if (open_mode & FSOM_CREATE_ALWAYS)
        mode |= FA_CREATE_ALWAYS;

    FIL* fil = (FIL*)malloc(sizeof(FIL));
    // Attached before the open and left attached when it fails, so the block is freed in
    // ext_file_close. A failed open therefore still has to be followed by a close.
    storage_set_file_data(storage, file, fil);
    ext_record(file, f_open(fil, path, mode));
    return file->error_id == FSE_OK;
}

static bool ext_file_close(StorageData* storage, File* file) {
    FIL* fil = (FIL*)storage_get_file_data(storage, file);
    // Nothing is attached when the handle has been closed already. The NULL stored at the end of a
    // close leads a repeated one here, where it would otherwise free the block twice.
    if (!fil) {
        ext_record(file, FR_INVALID_OBJECT);
        return false;
    }
    ext_record(file, f_close(fil));
    // Freed whatever f_close answered: after a failed open the close reports an invalid object and
    // returns false, yet the memory is released.
    free(fil);
    storage_set_file_data(storage, file, NULL);
    return file->error_id == FSE_OK;
}

static uint32_t ext_file_read(StorageData* storage, File* file, void* buff, uint32_t count) {
    FIL* fil = (FIL*)storage_get_file_data(storage, file);
    UINT done = 0;
    // At the end of the file f_read answers FR_OK with a short count or 0, so the end shows in the
    // count and not in error_id.
    ext_record(file, f_read(fil, buff, count, &done));
    return done;
}

static uint32_t ext_file_write(StorageData* storage, File* file, const void* buff, uint32_t count) {
    FIL* fil = (FIL*)storage_get_file_data(storage, file);
    UINT done = 0;
    FRESULT result = f_write(fil, buff, count, &done);
    /* The library answers a full volume with a short count and FR_OK; the caller learns it as
     * the library's own code for a volume without room (as its mkdir gives). */
    if (result == FR_OK && done < count)
        result = FR_DENIED;
    // The count is returned beside the error. If 1024 bytes are asked for and 512 fit, the caller
    // gets 512 together with FSE_DENIED, and storage_file_write stops there.
    ext_record(file, result);
    return done;
}

static bool ext_file_seek(StorageData* storage, File* file, uint32_t offset, bool from_start) {
    FIL* fil = (FIL*)storage_get_file_data(storage, file);
    // From position 100, an offset of 20 leads to 120. A target past the end makes f_lseek grow a
    // file opened for writing, while one opened for reading stops at its end.
    FSIZE_t target = from_start ? (FSIZE_t)offset : f_tell(fil) + (FSIZE_t)offset;
    ext_record(file, f_lseek(fil, target));
    return file->error_id == FSE_OK;
}

static uint64_t ext_file_tell(StorageData* storage, File* file) {
    FIL* fil = (FIL*)storage_get_file_data(storage, file);
    // The position comes from the FIL in memory, so there is nothing to fail; recording FR_OK
    // replaces the error of an earlier request. Size and eof do the same.
    ext_record(file, FR_OK);
    return f_tell(fil);
}

static bool ext_file_truncate(StorageData* storage, File* file) {
    FIL* fil = (FIL*)storage_get_file_data(storage, file);
    ext_record(file, f_truncate(fil));
    return file->error_id == FSE_OK;
}

static uint64_t ext_file_size(StorageData* storage, File* file) {
    FIL* fil = (FIL*)storage_get_file_data(storage, file);
    ext_record(file, FR_OK);
    return f_size(fil);
}

static bool ext_file_sync(StorageData* storage, File* file) {
    FIL* fil = (FIL*)storage_get_file_data(storage, file);
    ext_record(file, f_sync(fil));
    return file->error_id == FSE_OK;
}

static bool ext_file_eof(StorageData* storage, File* file) {
    FIL* fil = (FIL*)storage_get_file_data(storage, file);
    ext_record(file, FR_OK);
    return f_eof(fil);
}

/* ---- directories ---- */

static bool ext_dir_open(StorageData* storage, File* file, const char* path) {
    DIR* dir = (DIR*)malloc(sizeof(DIR));
    // Ownership is as for files: the block stays attached after a failed open until ext_dir_close
    // frees it.
    storage_set_file_data(storage, file, dir);
    ext_record(file, f_opendir(dir, path));
    return file->error_id == FSE_OK;
}

static bool ext_dir_close(StorageData* storage, File* file) {
    DIR* dir = (DIR*)storage_get_file_data(storage, file);
    if (!dir) {
        ext_record(file, FR_INVALID_OBJECT);
        return false;
    }
    ext_record(file, f_closedir(dir));
    free(dir);
    storage_set_file_data(storage, file, NULL);
    return file->error_id == FSE_OK;
}

static bool ext_dir_read(
    StorageData* storage, File* file, FileInfo* fileinfo, char* name, uint16_t name_length
) {
    DIR* dir = (DIR*)storage_get_file_data(storage, file);
    FILINFO* fno = (FILINFO*)malloc(sizeof(FILINFO));
    ext_record(file, f_readdir(dir, fno));
    ext_fill_info(fno, fileinfo);
    if (name && name_length > 0) {
        // strncpy adds no terminator to a name it has to cut, so the last byte is set by hand: a
        // name_length of 256 keeps at most 255 characters.
        strncpy(name, fno->fname, name_length - 1);
        name[name_length - 1] = '\0';
    }
    // FatFs marks the end of a directory by FR_OK with an empty name. It is turned into
    // FSE_NOT_EXIST so that read loops stop, while internal_error_id stays FR_OK and tells the end
    // from a real error.
    if (file->error_id == FSE_OK && fno->fname[0] == '\0')
        file->error_id = FSE_NOT_EXIST;
    free(fno);
    return file->error_id == FSE_OK;
}

static bool ext_dir_rewind(StorageData* storage, File* file) {
    DIR* dir = (DIR*)storage_get_file_data(storage, file);
    // A null FILINFO makes f_readdir go back to the first entry instead of reading one.
    ext_record(file, f_readdir(dir, NULL));
    return file->error_id == FSE_OK;
}

/* ---- paths ---- */

static FS_Error ext_common_stat(StorageData* storage, const char* path, FileInfo* fileinfo) {
    (void)storage;
    FILINFO* fno = (FILINFO*)malloc(sizeof(FILINFO));
    FRESULT result = f_stat(path, fno);
    if (result == FR_OK)
        ext_fill_info(fno, fileinfo);
    free(fno);
    return storage_ext_parse_error(result);
}

static FS_Error ext_common_remove(StorageData* storage, const char* path) {
    (void)storage;
    // f_unlink refuses a folder that still has entries with FR_DENIED.
    // storage_simply_remove_recursive relies on this and empties folders before it removes them.
    return storage_ext_parse_error(f_unlink(path));
}

static FS_Error ext_common_mkdir(StorageData* storage, const char* path) {
    (void)storage;
    return storage_ext_parse_error(f_mkdir(path));
}

static FS_Error ext_common_fs_info(
    StorageData* storage, const char* fs_path, uint64_t* total_space, uint64_t* free_space
) {
    (void)fs_path;
    SDData* sd = storage->data;
    DWORD free_clusters = 0;
    FATFS* fs = NULL;
    FRESULT result = f_getfree(sd->path, &free_clusters, &fs);
    if (result == FR_OK) {
        // n_fatent is the number of clusters plus 2. With 1002 entries and 64 sectors per cluster
        // the volume has 1000 * 64 * 512 = 32768000 bytes. The cast comes first so that the
        // product is computed in 64 bits.
        if (total_space)
            *total_space = (uint64_t)(fs->n_fatent - 2) * fs->csize * SECTOR_SIZE;
        if (free_space)
            *free_space = (uint64_t)free_clusters * fs->csize * SECTOR_SIZE;
    }
    return storage_ext_parse_error(result);
}

static bool ext_equivalent_path(const char* path1, const char* path2) {
    // FAT and exFAT names ignore case, so "A.txt" and "a.txt" are one file. Whole paths are
    // compared; a path inside the other does not count as equal here.
    return strcasecmp(path1, path2) == 0;
}

/* ---- volume ---- */

static FS_Error ext_mount(StorageData* storage) {
    SDData* sd = storage->data;
    // The 1 mounts at once, so a missing card or file system is reported here and not by the first
    // file access. On failure the status stays as it was.
    FRESULT result = f_mount(sd->fs, sd->path, 1);
    if (result == FR_OK)
        storage->status = StorageStatusOK;
    return storage_ext_parse_error(result);
}

static FS_Error ext_unmount(StorageData* storage) {
    SDData* sd = storage->data;
    FRESULT result = f_mount(NULL, sd->path, 0);
    if (result == FR_OK)
        storage->status = StorageStatusNotReady;
    return storage_ext_parse_error(result);
}

/* The label is written through the volume's own drive prefix. */
static FRESULT ext_set_label(SDData* sd) {
    char label[sizeof(sd->path) + sizeof(SD_LABEL)];
    strcpy(label, sd->path);
    /* "N:/" -> "N:" */
    label[2] = '\0';
    strcat(label, SD_LABEL);
    return f_setlabel(label);
}

static FS_Error sd_format_card(StorageData* storage) {
    SDData* sd = storage->data;
    void* work = malloc(MKFS_WORK_SIZE);
    // The status follows the stages, so a failure leaves the one that was reached: not accessible
    // while f_mkfs runs, no file system until the label is written, not mounted until f_mount
    // succeeds, then OK.
    storage->status = StorageStatusNotAccessible;
    FRESULT result = f_mkfs(sd->path, FM_ANY, 0, work, MKFS_WORK_SIZE);
    free(work);
    if (result != FR_OK)
        return storage_ext_parse_error(result);
    storage->status = StorageStatusNoFS;
    result = ext_set_label(sd);
    if (result != FR_OK)
        return storage_ext_parse_error(result);
    storage->status = StorageStatusNotMounted;
    result = f_mount(sd->fs, sd->path, 1);
    if (result != FR_OK)
        return storage_ext_parse_error(result);
    storage->status = StorageStatusOK;
    return FSE_OK;
}

static FS_Error sd_card_info(StorageData* storage, SDInfo* info) {
    SDData* sd = storage->data;
    memset(info, 0, sizeof(SDInfo));
    char label[34] = {};
    FRESULT result = f_getlabel(sd->path, label, NULL);
    if (result == FR_OK) {
        // Copies 33 of the 34 bytes; the last one keeps the zero from the memset and ends the
        // string.
        memcpy(info->label, label, sizeof(info->label) - 1);
        DWORD free_clusters = 0;
        FATFS* fs = NULL;
        result = f_getfree(sd->path, &free_clusters, &fs);
        if (result == FR_OK) {
            switch (fs->fs_type) {
            case FS_FAT12:
                info->fs_type = FST_FAT12;
                break;
            case FS_FAT16:
                info->fs_type = FST_FAT16;
                break;
            case FS_FAT32:
                info->fs_type = FST_FAT32;
                break;
            case FS_EXFAT:
                info->fs_type = FST_EXFAT;
                break;
            default:
                info->fs_type = FST_UNKNOWN;
                break;
            }
            // Sectors of 512 bytes become KiB in whole steps of 512: 1000 clusters of 64 sectors
            // are 64000 sectors, 64000 / 1024 gives 62, and 62 * 512 gives 31744 KiB, rounded down
            // from 32000.
            info->kb_total = (uint32_t)(((uint64_t)(fs->n_fatent - 2) * fs->csize / 1024) * 512);
            info->kb_free = (uint32_t)(((uint64_t)free_clusters * fs->csize / 1024) * 512);
            info->cluster_size = fs->csize;
            info->sector_size = SECTOR_SIZE;
        }
    }
    // The card's identity is filled in even when the volume could not be read. The return value
    // still reports the volume's error, so a caller can get a failure along with valid card
    // fields.
    StorageDiskIdentity identity = {};
    if (storage_disk_get_identity(&identity)) {
        info->manufacturer_id = identity.manufacturer_id;
        memcpy(info->oem_id, identity.oem_id, sizeof(info->oem_id));
        memcpy(info->product_name, identity.product_name, sizeof(info->product_name));
        info->product_revision_major = identity.product_revision_major;
        info->product_revision_minor = identity.product_revision_minor;
        info->product_serial_number = identity.product_serial_number;
        info->manufacturing_month = identity.manufacturing_month;
        info->manufacturing_year = identity.manufacturing_year;
    }
    return storage_ext_parse_error(result);
}

static const char* ext_prefix(StorageData* storage) {
    return storage->data->path;
}

static const FS_Api fs_api = {
    .file =
        {
            .open = ext_file_open,
            .close = ext_file_close,
            .read = ext_file_read,
            .write = ext_file_write,
            .seek = ext_file_seek,
            .tell = ext_file_tell,
            .truncate = ext_file_truncate,
            .size = ext_file_size,
            .sync = ext_file_sync,
            .eof = ext_file_eof,
        },
    .dir =
        {
            .open = ext_dir_open,
            .close = ext_dir_close,
            .read = ext_dir_read,
            .rewind = ext_dir_rewind,
        },
    .common =
        {
            .stat = ext_common_stat,
            .remove = ext_common_remove,
            .mkdir = ext_common_mkdir,
            .fs_info = ext_common_fs_info,
            .equivalent_path = ext_equivalent_path,
        },
    .storage =
        {
            .mount = ext_mount,
            .unmount = ext_unmount,
            .format = sd_format_card,
            .info = sd_card_info,
            .prefix = ext_prefix,
        },
};

void storage_ext_init(StorageData* storage, uint8_t lun) {
    SDData* sd = (SDData*)malloc(sizeof(SDData));
    sd->fs = (FATFS*)malloc(sizeof(FATFS));
    // Linking writes the drive path into sd->path, which the mount, format and info functions use
    // from then on. Drive paths are given out in order of linking, so the order of the init calls
    // decides which volume becomes "0:/".
    storage_disk_link(sd->path, lun);
    storage->data = sd;
    storage->fs_api = &fs_api;
}

FS_Error storage_ext_mk_partititons(void) {
    DWORD sector_count = 0;
    DRESULT dres = disk_ioctl(0, GET_SECTOR_COUNT, &sector_count);
    if (dres != RES_OK) {
        RUVO_LOG_E(TAG, "disk_ioctl failed: %d", dres);
        return FSE_INTERNAL;
    }
    /* A medium no larger than the backup partition leaves nothing for the second one. */
    if (sector_count <= BKP_PARTITION_SIZE) {
        RUVO_LOG_E(TAG, "f_fdisk failed: %d", FR_INVALID_PARAMETER);
        return FSE_INVALID_PARAMETER;
    }
    // Sizes in sectors, with zeros for the unused entries. A card of 62333952 sectors gets 524288
    // for the first partition and the remaining 61809664 for the second.
    DWORD table[4] = {BKP_PARTITION_SIZE, sector_count - BKP_PARTITION_SIZE, 0, 0};
    void* work = malloc(MKFS_WORK_SIZE);
    FRESULT result = f_fdisk(0, table, work);
    // The partition table has to stand before the file systems are made in it. The chain stops at
    // the first failure and result keeps that code for the return. Mounting and the volume status
    // are left to the caller.
    if (result != FR_OK) {
        RUVO_LOG_E(TAG, "f_fdisk failed: %d", result);
    } else if ((result = f_mkfs("0:/", FM_EXFAT, 0, work, MKFS_WORK_SIZE)) != FR_OK) {
        RUVO_LOG_E(TAG, "f_mkfs \"0:/\" failed: %d", result);
    } else if ((result = f_mkfs("1:/", FM_EXFAT, 0, work, MKFS_WORK_SIZE)) != FR_OK) {
        RUVO_LOG_E(TAG, "f_mkfs \"1:/\" failed: %d", result);
    }
    free(work);
    return storage_ext_parse_error(result);
}
