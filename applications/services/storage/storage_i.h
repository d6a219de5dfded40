/*
 * Lets other threads use two FatFs volumes, backup and external, through one service thread. A
 * StorageMessage names a command and points to its SAData arguments and SAReturn result;
 * storage_app_run takes it from the queue, storage_process_message finds the volume by path or by
 * open handle, calls that volume's FS_Api and then unlocks the message's lock. Each volume keeps a
 * list of open handles, which ties a File to its path, its opener and its back-end object. The
 * volumes, these lists and the two path strings have no lock of their own and rely on requests
 * being handled one at a time.
 */
#pragma once

/* The storage service's object, its request messages and its back-end interface. */

#include "storage.h"

#include "core/api_lock.h"
#include "core/message_queue.h"
#include "core/thread.h"

#include <ff.h>

#ifdef __cplusplus
extern "C" {
#endif

#define STORAGE_MESSAGE_QUEUE_SIZE 8
/* Capacity set aside at start-up for the two path strings that successive requests reuse. */
#define STORAGE_PATH_RESERVE       256
/* Largest single transfer: the request's size field is 16 bits. */
#define STORAGE_TRANSFER_MAX 65535U
/* internal_error_id of an open refused because the calling thread itself holds the path: waiting
 * for a close would wait for ever. */
#define STORAGE_OPEN_HELD_BY_CALLER (-1)

/* The command decides which member of SAData is read and which member of SAReturn is set:
   StorageCommandFileTruncate, for example, reads data->file and sets bool_value. A new command
   needs its own case in storage_process_message. */
typedef enum : uint8_t {
    StorageCommandFileOpen = 0,
    StorageCommandFileClose = 1,
    StorageCommandFileRead = 2,
    StorageCommandFileWrite = 3,
    StorageCommandFileSeek = 4,
    StorageCommandFileTell = 5,
    StorageCommandFileTruncate = 6,
    StorageCommandFileSize = 7,
    StorageCommandFileSync = 8,
    StorageCommandFileEof = 9,
    StorageCommandDirOpen = 10,
    StorageCommandDirClose = 11,
    StorageCommandDirRead = 12,
    StorageCommandDirRewind = 13,
    StorageCommandCommonTimestamp = 14,
    StorageCommandCommonStat = 15,
    StorageCommandCommonRemove = 16,
    StorageCommandCommonMkDir = 17,
    StorageCommandCommonFSInfo = 18,
    StorageCommandSDFormat = 19,
    StorageCommandSDMakePartitions = 20,
    StorageCommandSDUnmount = 21,
    StorageCommandSDInfo = 22,
    StorageCommandSDStatus = 23,
    StorageCommandCommonResolvePath = 24,
    StorageCommandSDMount = 25,
    StorageCommandCommonEquivalentPath = 26,
    StorageCommandBackupReadOnly = 27,
} StorageCommand;

/* thread_id is the thread that asks, not the service's own: it picks the application whose folder
   an alias stands for, and it is recorded as the opener of the handle. */
typedef struct {
    File* file;
    const char* path;
    FS_AccessMode access_mode;
    FS_OpenMode open_mode;
    RuvoThreadId thread_id;
} SADataFOpen;

typedef struct {
    File* file;
    void* buff;
    uint16_t bytes_to_read;
} SADataFRead;

typedef struct {
    File* file;
    const void* buff;
    uint16_t bytes_to_write;
} SADataFWrite;

typedef struct {
    File* file;
    uint32_t offset;
    bool from_start;
} SADataFSeek;

typedef struct {
    File* file;
    const char* path;
    RuvoThreadId thread_id;
} SADataDOpen;

typedef struct {
    File* file;
    FileInfo* fileinfo;
    char* name;
    uint16_t name_length;
} SADataDRead;

typedef struct {
    const char* path;
    uint32_t* timestamp;
    RuvoThreadId thread_id;
} SADataCTimestamp;

typedef struct {
    const char* path;
    FileInfo* fileinfo;
    RuvoThreadId thread_id;
} SADataCStat;

/* is_read_only may be null and is then skipped; the two space pointers go to the back end as they
   are. */
typedef struct {
    const char* fs_path;
    uint64_t* total_space;
    uint64_t* free_space;
    bool* is_read_only;
    RuvoThreadId thread_id;
} SADataCFSInfo;

/* path is both input and output: the resolved path replaces its text, and no SAReturn member is
   set. */
typedef struct {
    RuvoString* path;
    RuvoThreadId thread_id;
} SADataCResolvePath;

/* With check_subdir set, the question becomes whether path2 is path1 or lies below it. */
typedef struct {
    const char* path1;
    const char* path2;
    bool check_subdir;
    RuvoThreadId thread_id;
} SADataCEquivPath;

typedef struct {
    File* file;
} SADataFile;

typedef struct {
    const char* path;
    RuvoThreadId thread_id;
} SADataPath;

typedef struct {
    const char* path;
    SDInfo* info;
    RuvoThreadId thread_id;
} SADataSDInfo;

typedef struct {
    bool readonly;
} SADataReadOnly;

typedef union {
    SADataFOpen fopen;
    SADataFRead fread;
    SADataFWrite fwrite;
    SADataFSeek fseek;
    SADataDOpen dopen;
    SADataDRead dread;
    SADataCTimestamp ctimestamp;
    SADataCStat cstat;
    SADataCFSInfo cfsinfo;
    SADataCResolvePath cresolvepath;
    SADataCEquivPath cequivpath;
    SADataFile file;
    SADataPath path;
    SADataSDInfo sdinfo;
    SADataReadOnly readonly;
} SAData;

/* The members share the same bytes, so the caller must read the one its command sets. */
typedef union {
    bool bool_value;
    uint16_t uint16_value;
    uint64_t uint64_value;
    FS_Error error_value;
    const char* cstring_value;
} SAReturn;

/* The queue's items have the size of this struct, but data and return_data are pointers: what they
   point to must stay alive until lock is unlocked. */
typedef struct {
    RuvoApiLock* lock;
    StorageCommand command;
    SAData* data;
    SAReturn* return_data;
} StorageMessage;

/* storage_choose_volume accepts StorageStatusOK, and for a format StorageStatusNotReady as well;
   with another status it answers FSE_NOT_READY. */
typedef enum : uint8_t {
    StorageStatusOK = 0,
    StorageStatusNotReady = 1,
    StorageStatusNotMounted = 2,
    StorageStatusNoFS = 3,
    StorageStatusNotAccessible = 4,
    StorageStatusErrorInternal = 5,
} StorageStatus;

/* The first two values index Storage.storage. ST_MAX is both the length of that array and the
   answer for a path on neither volume. */
typedef enum : uint8_t {
    ST_BKP = 0,
    ST_EXT = 1,
    ST_MAX = 2,
} StorageType;

typedef struct StorageData StorageData;

/* Back-end operations; each takes the volume as its context. */
typedef struct {
    /* Runs after the handle is on the open list, so the back end can store its object with
       storage_set_file_data. */
    bool (*open
    )(StorageData* ctx, File* file, const char* path, FS_AccessMode access, FS_OpenMode open_mode);
    /* Also called for a handle whose open failed, so file_data may still be null here. */
    bool (*close)(StorageData* ctx, File* file);
    uint32_t (*read)(StorageData* ctx, File* file, void* buff, uint32_t count);
    uint32_t (*write)(StorageData* ctx, File* file, const void* buff, uint32_t count);
    bool (*seek)(StorageData* ctx, File* file, uint32_t offset, bool from_start);
    uint64_t (*tell)(StorageData* ctx, File* file);
    bool (*truncate)(StorageData* ctx, File* file);
    uint64_t (*size)(StorageData* ctx, File* file);
    bool (*sync)(StorageData* ctx, File* file);
    bool (*eof)(StorageData* ctx, File* file);
} FS_File_Api;

typedef struct {
    bool (*open)(StorageData* ctx, File* file, const char* path);
    bool (*close)(StorageData* ctx, File* file);
    bool (*read
    )(StorageData* ctx, File* file, FileInfo* fileinfo, char* name, uint16_t name_length);
    bool (*rewind)(StorageData* ctx, File* file);
} FS_Dir_Api;

typedef struct {
    /* fileinfo may be null when only the existence of the path matters, as in
       storage_make_data_dir. */
    FS_Error (*stat)(StorageData* ctx, const char* path, FileInfo* fileinfo);
    FS_Error (*remove)(StorageData* ctx, const char* path);
    FS_Error (*mkdir)(StorageData* ctx, const char* path);
    /* free_space may be null: the start-up check asks only for the total. */
    FS_Error (*fs_info
    )(StorageData* ctx, const char* fs_path, uint64_t* total_space, uint64_t* free_space);
    /* Takes no volume, and gets paths in the "/ext/a" form, without a drive prefix. */
    bool (*equivalent_path)(const char* path1, const char* path2);
} FS_Common_Api;

typedef struct {
    FS_Error (*mount)(StorageData* ctx);
    FS_Error (*unmount)(StorageData* ctx);
    FS_Error (*format)(StorageData* ctx);
    FS_Error (*info)(StorageData* ctx, SDInfo* info);
    /* The result must end in "/", because the rest of the path is appended to it without one. */
    const char* (*prefix)(StorageData* ctx);
} FS_Storage_Api;

typedef struct {
    FS_File_Api file;
    FS_Dir_Api dir;
    FS_Common_Api common;
    FS_Storage_Api storage;
} FS_Api;

/* Back-end data of one FatFs volume. */
typedef struct {
    FATFS* fs;
    char path[4]; /* drive prefix: "0:/" or "1:/" */
} SDData;

/* One open file or directory on a volume. */
typedef struct StorageFile {
    File* file;
    void* file_data; /* the back end's FIL or DIR */
    /* The path after aliasing, such as "/ext/a", in a copy the entry owns. Later opens and removes
       are compared with it. */
    RuvoString* path;
    RuvoThreadId thread_id; /* the opener */
    struct StorageFile* next;
} StorageFile;

/* The service tests status and read_only before it calls the back end. files is null when nothing
   is open on the volume. */
struct StorageData {
    const FS_Api* fs_api;
    SDData* data;
    StorageStatus status;
    StorageFile* files;
    uint32_t timestamp;
    bool read_only;
};

/* path_aliased and path_storage are scratch space for the request in hand and are emptied after
   it, so storage_process_message must not run on two threads at once. */
struct Storage {
    RuvoMessageQueue* message_queue;
    StorageData storage[ST_MAX];
    RuvoPubSub* pubsub;
    RuvoString* path_aliased;
    RuvoString* path_storage;
};

const char* storage_data_status_text(StorageData* storage);

/* Open list */
StorageFile* storage_file_list_add(
    StorageData* storage, File* file, const RuvoString* path, RuvoThreadId thread_id
);
StorageFile* storage_file_list_find(StorageData* storage, File* file);
bool storage_file_list_remove(StorageData* storage, File* file);
/* The entry holding exactly this path, or null. */
StorageFile* storage_path_already_open(StorageData* storage, const RuvoString* path);
/* The handle must be on this volume's list, here and in storage_get_file_data; both check it. */
void storage_set_file_data(StorageData* storage, File* file, void* file_data);
void* storage_get_file_data(StorageData* storage, File* file);

/* Service */
/* Start-up without the C library's file calls (those are installed once per system). */
Storage* storage_app_alloc_volumes(void);
Storage* storage_app_alloc(void);
void storage_process_message(Storage* app, StorageMessage* message);
/* Takes and handles requests for ever. */
[[noreturn]] void storage_app_run(Storage* app);

/* FatFs back end */
void storage_ext_init(StorageData* storage, uint8_t lun);
FS_Error storage_ext_parse_error(FRESULT error);
FS_Error storage_ext_mk_partititons(void);

/* The time files are stamped with (seconds since 1970). */
uint32_t storage_get_timestamp_now(void);

/* May run once only: a second call fails the check that no table exists yet. */
void storage_posix_api_init(Storage* storage);

#ifdef __cplusplus
}
#endif
