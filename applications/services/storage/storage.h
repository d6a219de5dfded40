#pragma once

/* Storage API: every file operation goes to the storage service as a request and blocks the
 * caller until the service's thread has handled it. Paths start with "/ext" or "/bkp"; "/data"
 * and "/assets" name the calling application's own folders under "/ext". */

#include "core/pubsub.h"
#include "core/string.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_STORAGE "storage"

#define STORAGE_EXT_PATH_PREFIX        "/ext"
#define STORAGE_BKP_PATH_PREFIX        "/bkp"
#define STORAGE_APP_DATA_PATH_PREFIX   "/data"
#define STORAGE_APP_ASSETS_PATH_PREFIX "/assets"

#define EXT_PATH(path) STORAGE_EXT_PATH_PREFIX "/" path
#define BKP_PATH(path) STORAGE_BKP_PATH_PREFIX "/" path

typedef enum : uint8_t {
    FSE_OK = 0,
    FSE_NOT_READY = 1,
    FSE_EXIST = 2,
    FSE_NOT_EXIST = 3,
    FSE_INVALID_PARAMETER = 4,
    FSE_DENIED = 5,
    FSE_INVALID_NAME = 6,
    FSE_INTERNAL = 7,
    FSE_NOT_IMPLEMENTED = 8,
    FSE_ALREADY_OPEN = 9,
} FS_Error;

typedef enum : uint8_t {
    FSAM_READ = (1 << 0),
    FSAM_WRITE = (1 << 1),
    FSAM_READ_WRITE = FSAM_READ | FSAM_WRITE,
} FS_AccessMode;

typedef enum : uint8_t {
    FSOM_OPEN_EXISTING = 1, /* fail when missing */
    FSOM_OPEN_ALWAYS = 2,   /* create when missing */
    FSOM_OPEN_APPEND = 4,   /* open or create, position at the end */
    FSOM_CREATE_NEW = 8,    /* fail with FSE_EXIST when present */
    FSOM_CREATE_ALWAYS = 16 /* create, or truncate to zero length */
} FS_OpenMode;

typedef enum : uint8_t {
    FSF_DIRECTORY = (1 << 0),
} FS_Flags;

typedef struct {
    uint8_t flags;
    uint64_t size;
} FileInfo;

typedef enum : uint8_t {
    FileTypeClosed = 0,
    FileTypeOpenDir = 1,
    FileTypeOpenFile = 2,
} FileType;

typedef struct Storage Storage;

/* One open file or directory; owned by whoever allocated it. */
typedef struct {
    uint32_t file_id; /* the service's open-list entry while open */
    FileType type;
    FS_Error error_id;         /* of the last request */
    int32_t internal_error_id; /* the file system's raw result of the last request */
    Storage* storage;
} File;

typedef enum : uint8_t {
    StorageEventTypeCardMount = 0,
    StorageEventTypeCardUnmount = 1,
    StorageEventTypeCardMountError = 2,
    StorageEventTypeFileClose = 3,
    StorageEventTypeDirClose = 4,
} StorageEventType;

typedef struct {
    StorageEventType type;
} StorageEvent;

typedef enum : uint8_t {
    FST_UNKNOWN = 0,
    FST_FAT12 = 1,
    FST_FAT16 = 2,
    FST_FAT32 = 3,
    FST_EXFAT = 4,
} SDFsType;

typedef struct {
    SDFsType fs_type;
    uint32_t kb_total;
    uint32_t kb_free;
    uint16_t cluster_size; /* sectors per cluster */
    uint16_t sector_size;
    char label[34];
    uint8_t manufacturer_id;
    char oem_id[3];
    char product_name[6];
    uint8_t product_revision_major;
    uint8_t product_revision_minor;
    uint32_t product_serial_number;
    uint8_t manufacturing_month;
    uint16_t manufacturing_year;
} SDInfo;

const char* filesystem_api_error_get_desc(FS_Error error_id);
const char* storage_error_get_desc(FS_Error error_id);
const char* sd_api_get_fs_type_text(SDFsType fs_type);
bool file_info_is_dir(const FileInfo* file_info);

/* Handles */
File* storage_file_alloc(Storage* storage);
/* Closes an open handle first. */
void storage_file_free(File* file);
/* Counts as open afterwards even when it failed: close or free before opening again. Waits
 * while another handle holds the same path. */
bool storage_file_open(
    File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode
);
/* The same with a bound: waits at most `timeout` ticks (RuvoWaitForever: for ever) for another
 * handle to let go of the path, then fails with FSE_ALREADY_OPEN. */
bool storage_file_open_timeout(
    File* file,
    const char* path,
    FS_AccessMode access_mode,
    FS_OpenMode open_mode,
    uint32_t timeout
);
bool storage_file_close(File* file);
size_t storage_file_read(File* file, void* buff, size_t bytes_to_read);
size_t storage_file_write(File* file, const void* buff, size_t bytes_to_write);
/* Without from_start the offset is added to the current position. */
bool storage_file_seek(File* file, uint32_t offset, bool from_start);
uint64_t storage_file_tell(File* file);
/* Cuts the file at the current position. */
bool storage_file_truncate(File* file);
uint64_t storage_file_size(File* file);
bool storage_file_eof(File* file);
bool storage_file_is_open(File* file);
bool storage_file_is_dir(File* file);
FS_Error storage_file_get_error(File* file);
const char* storage_file_get_error_desc(File* file);

bool storage_dir_open(File* file, const char* path);
/* With a bound, as storage_file_open_timeout. */
bool storage_dir_open_timeout(File* file, const char* path, uint32_t timeout);
bool storage_dir_close(File* file);
/* False at the end (error FSE_NOT_EXIST) or on an error. The name is cut to name_length - 1. */
bool storage_dir_read(File* file, FileInfo* fileinfo, char* name, uint16_t name_length);

/* Paths */
FS_Error storage_common_stat(const char* path, FileInfo* fileinfo);
FS_Error storage_common_timestamp(const char* path, uint32_t* timestamp);
FS_Error storage_common_remove(const char* path);
FS_Error storage_common_mkdir(const char* path);
FS_Error storage_common_fs_info(
    const char* fs_path, uint64_t* total_space, uint64_t* free_space, bool* is_read_only
);
bool storage_common_equivalent_path(const char* path1, const char* path2);
/* Rewrites the path by the path scheme ("/data" and "/assets" become the calling application's
 * folders under "/ext"); the data folder is created as by an open. */
void storage_common_resolve_path(RuvoString* path);
bool storage_common_exists(const char* path);
bool storage_file_exists(const char* path);
bool storage_dir_exists(const char* path);
bool storage_simply_remove(const char* path);
bool storage_simply_mkdir(const char* path);
bool storage_simply_remove_recursive(const char* path);
FS_Error storage_common_copy(const char* old_path, const char* new_path);
FS_Error storage_common_rename(const char* old_path, const char* new_path);
void storage_get_next_filename(
    const char* dirname,
    const char* filename,
    const char* fileextension,
    RuvoString* nextfilename,
    uint8_t max_len
);

/* Medium */
FS_Error storage_sd_format(const char* path);
FS_Error storage_sd_make_filesystem(const char* path);
FS_Error storage_sd_info(const char* path, SDInfo* info);
FS_Error storage_sd_status(const char* path);
void storage_backup_set_readonly(bool readonly);

RuvoPubSub* storage_get_pubsub(Storage* storage);

#ifdef __cplusplus
}
#endif
