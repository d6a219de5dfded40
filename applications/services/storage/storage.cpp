/* Client side of the storage API: requests posted to the service's queue, and the composite
 * operations built on them. */

#include "storage_i.h"

#include "core/check.h"
#include "core/event_flag.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/record.h"

#include <dir_walk/dir_walk.h>
#include <stream/file_stream.h>
#include <stream/stream.h>

#include <stdlib.h>
#include <string.h>

#define TAG "StorageApi"

#define STORAGE_RETRY_FLAG    (1U << 0)
#define REMOVE_NAME_SIZE      257
#define REMOVE_NAME_READ_SIZE 256

// The position of a text is the numeric value of its FS_Error code: FSE_NOT_EXIST = 3 picks the
// fourth entry. A new code needs its text at the matching position, or the texts behind it shift.
static const char* const error_texts[] = {
    "OK",
    "filesystem not ready",
    "file/dir already exist",
    "file/dir not exist",
    "invalid parameter",
    "access denied",
    "invalid name/path",
    "internal error",
    "function not implemented",
    "file is already open",
};

const char* filesystem_api_error_get_desc(FS_Error error_id) {
    if (error_id < sizeof(error_texts) / sizeof(error_texts[0]))
        return error_texts[error_id];
    return "unknown error";
}

const char* storage_error_get_desc(FS_Error error_id) {
    return filesystem_api_error_get_desc(error_id);
}

const char* sd_api_get_fs_type_text(SDFsType fs_type) {
    switch (fs_type) {
    case FST_FAT12:
        return "FAT12";
    case FST_FAT16:
        return "FAT16";
    case FST_FAT32:
        return "FAT32";
    case FST_EXFAT:
        return "EXFAT";
    default:
        return "UNKNOWN";
    }
}

bool file_info_is_dir(const FileInfo* file_info) {
    ruvo_check(file_info);
    return file_info->flags & FSF_DIRECTORY;
}

/* ---- request pattern ---- */

static void storage_send(Storage* storage, StorageCommand command, SAData* data, SAReturn* ret) {
    ruvo_check(storage);
    // The message carries the pointers data and ret, which the callers here keep on their stacks.
    // This holds because the function does not return before the lock is released; returning
    // earlier would leave the service writing into a dead stack frame.
    StorageMessage message = {ruvo_api_lock_alloc(), command, data, ret};
    ruvo_check(
        ruvo_message_queue_put(storage->message_queue, &message, RuvoWaitForever) == RuvoStatusOk
    );
    ruvo_api_lock_wait_and_free(message.lock);
}

static Storage* storage_of(File* file) {
    ruvo_check(file);
    ruvo_check(file->storage);
    return file->storage;
}

static SAReturn storage_send_file(File* file, StorageCommand command) {
    SAData data = {};
    data.file.file = file;
    SAReturn ret = {};
    storage_send(storage_of(file), command, &data, &ret);
    return ret;
}

/* Path requests go to the service named by the record. */
static SAReturn storage_send_path(StorageCommand command, SAData* data) {
    Storage* storage = (Storage*)ruvo_record_open(RECORD_STORAGE);
    SAReturn ret = {};
    storage_send(storage, command, data, &ret);
    ruvo_record_close(RECORD_STORAGE);
    return ret;
}

/* Trace records show handles as offsets into the firmware's memory. */
static const void* ram_offset(const void* pointer) {
    return pointer;
}

/* ---- handles ---- */

File* storage_file_alloc(Storage* storage) {
    ruvo_check(storage);
    File* file = (File*)malloc(sizeof(File));
    file->file_id = 0;
    file->type = FileTypeClosed;
    file->error_id = FSE_OK;
    file->internal_error_id = 0;
    file->storage = storage;
    RUVO_LOG_T(TAG, "File/Dir %p alloc", ram_offset(file));
    return file;
}

void storage_file_free(File* file) {
    ruvo_check(file);
    // The type decides which close is sent. A handle whose open failed still has an open type, so
    // it is closed here too, and the back end can release the block it allocated for the attempt.
    if (storage_file_is_open(file)) {
        if (storage_file_is_dir(file))
            storage_dir_close(file);
        else
            storage_file_close(file);
    }
    RUVO_LOG_T(TAG, "File/Dir %p free", ram_offset(file));
    free(file);
}

// Turns a close event into the flag that a waiting opener sleeps on. The event carries no path, so
// the close of an unrelated file wakes the opener too; its next try then finds the path still held
// and it waits again.
static void storage_retry_callback(const void* message, void* context) {
    const StorageEvent* event = (const StorageEvent*)message;
    if (event->type == StorageEventTypeFileClose || event->type == StorageEventTypeDirClose)
        ruvo_event_flag_set((RuvoEventFlag*)context, STORAGE_RETRY_FLAG);
}

/* Sends the open and, while another handle holds the path, waits for a close and tries again:
 * for ever with RuvoWaitForever, else until `timeout` ticks have passed (the error stays
 * FSE_ALREADY_OPEN). */
static bool
storage_open_with_retry(File* file, StorageCommand command, SAData* data, uint32_t timeout) {
    Storage* storage = storage_of(file);
    RuvoEventFlag* flag = ruvo_event_flag_alloc();
    // Subscribed before the first try, so a close that comes right after a refusal is heard. At
    // the end the subscription goes before the flag is freed, because the callback writes to that
    // flag.
    RuvoPubSubSubscription* subscription =
        ruvo_pubsub_subscribe(storage->pubsub, storage_retry_callback, flag);
    SAReturn ret = {};
    const uint32_t start = ruvo_get_tick();
    for (;;) {
        // Cleared before the send, not after it: a close that falls between the refusal and the
        // wait leaves the flag set, and the wait returns at once. Clearing after the send could
        // drop that event and sleep through it.
        ruvo_event_flag_clear(flag, STORAGE_RETRY_FLAG);
        storage_send(storage, command, data, &ret);
        // An error other than FSE_ALREADY_OPEN is final. STORAGE_OPEN_HELD_BY_CALLER ends the loop
        // too, even with RuvoWaitForever, since a thread asleep here cannot close a handle itself.
        if (ret.bool_value || file->error_id != FSE_ALREADY_OPEN ||
            file->internal_error_id == STORAGE_OPEN_HELD_BY_CALLER)
            break;
        uint32_t wait = RuvoWaitForever;
        if (timeout != RuvoWaitForever) {
            // The unsigned difference stays right when the tick counter wraps. With a timeout of
            // 100 and 30 ticks gone, the wait lasts at most 70; with a timeout of 0, the first
            // refusal ends the loop after a single try.
            const uint32_t waited = ruvo_get_tick() - start;
            if (waited >= timeout)
                break;
            wait = timeout - waited;
        }
        // The result is not examined. After a timeout the loop sends one last try, and if that is
        // refused as well, the elapsed time ends it.
        ruvo_event_flag_wait(flag, STORAGE_RETRY_FLAG, RuvoFlagWaitAny, wait);
    }
    ruvo_pubsub_unsubscribe(storage->pubsub, subscription);
    ruvo_event_flag_free(flag);
    return ret.bool_value;
}

bool storage_file_open(
    File* file, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode
) {
    return storage_file_open_timeout(file, path, access_mode, open_mode, RuvoWaitForever);
}

bool storage_file_open_timeout(
    File* file,
    const char* path,
    FS_AccessMode access_mode,
    FS_OpenMode open_mode,
    uint32_t timeout
) {
    ruvo_check(path);
    storage_of(file);
    /* Opening a handle that is still open is misuse; its old entry would be lost. */
    ruvo_check(file->type == FileTypeClosed);
    // Set before the request and kept when the open fails, because the back end may still hold
    // memory for the handle. Until a close resets the type, another open trips the check above.
    file->type = FileTypeOpenFile;
    SAData data = {};
    // The request is handled on the service's thread, so the caller's thread id travels with it:
    // what "/data" means depends on who asks.
    data.fopen = {file, path, access_mode, open_mode, ruvo_thread_get_current_id()};
    bool result = storage_open_with_retry(file, StorageCommandFileOpen, &data, timeout);
    RUVO_LOG_T(
        TAG, "File %p - %p open (%s)", ram_offset(file), (void*)(uintptr_t)file->file_id, path
    );
    return result;
}

bool storage_file_close(File* file) {
    SAReturn ret = storage_send_file(file, StorageCommandFileClose);
    RUVO_LOG_T(TAG, "File %p - %p closed", ram_offset(file), (void*)(uintptr_t)file->file_id);
    // The handle becomes closed whatever the service answered, so it can be opened again after a
    // close that failed. The return value and error_id still carry the failure.
    file->type = FileTypeClosed;
    return ret.bool_value;
}

size_t storage_file_read(File* file, void* buff, size_t bytes_to_read) {
    Storage* storage = storage_of(file);
    size_t total = 0;
    // The byte count of a request is 16 bits wide, so a large read is split: two and a half times
    // STORAGE_TRANSFER_MAX takes three requests. A read of 0 bytes sends none and leaves error_id
    // as it was.
    while (total < bytes_to_read) {
        const uint16_t chunk = (uint16_t
        )(bytes_to_read - total > STORAGE_TRANSFER_MAX ? STORAGE_TRANSFER_MAX
                                                       : bytes_to_read - total);
        SAData data = {};
        data.fread = {file, (uint8_t*)buff + total, chunk};
        SAReturn ret = {};
        storage_send(storage, StorageCommandFileRead, &data, &ret);
        total += ret.uint16_value;
        // A short chunk means the end of the file or an error, and error_id tells the two apart.
        // The total still counts the bytes that arrived before it.
        if (file->error_id != FSE_OK || ret.uint16_value < chunk)
            break;
    }
    return total;
}

size_t storage_file_write(File* file, const void* buff, size_t bytes_to_write) {
    Storage* storage = storage_of(file);
    size_t total = 0;
    while (total < bytes_to_write) {
        const uint16_t chunk = (uint16_t
        )(bytes_to_write - total > STORAGE_TRANSFER_MAX ? STORAGE_TRANSFER_MAX
                                                        : bytes_to_write - total);
        SAData data = {};
        data.fwrite = {file, (const uint8_t*)buff + total, chunk};
        SAReturn ret = {};
        storage_send(storage, StorageCommandFileWrite, &data, &ret);
        total += ret.uint16_value;
        // Going on after a short chunk would put the next one directly behind the part that was
        // stored, with the missing bytes cut out of the middle of the file.
        if (file->error_id != FSE_OK || ret.uint16_value < chunk)
            break;
    }
    return total;
}

bool storage_file_seek(File* file, uint32_t offset, bool from_start) {
    SAData data = {};
    data.fseek = {file, offset, from_start};
    SAReturn ret = {};
    storage_send(storage_of(file), StorageCommandFileSeek, &data, &ret);
    return ret.bool_value;
}

uint64_t storage_file_tell(File* file) {
    return storage_send_file(file, StorageCommandFileTell).uint64_value;
}

bool storage_file_truncate(File* file) {
    return storage_send_file(file, StorageCommandFileTruncate).bool_value;
}

uint64_t storage_file_size(File* file) {
    return storage_send_file(file, StorageCommandFileSize).uint64_value;
}

bool storage_file_eof(File* file) {
    return storage_send_file(file, StorageCommandFileEof).bool_value;
}

bool storage_file_is_open(File* file) {
    ruvo_check(file);
    return file->type != FileTypeClosed;
}

bool storage_file_is_dir(File* file) {
    ruvo_check(file);
    return file->type == FileTypeOpenDir;
}

FS_Error storage_file_get_error(File* file) {
    ruvo_check(file);
    return file->error_id;
}

const char* storage_file_get_error_desc(File* file) {
    return filesystem_api_error_get_desc(storage_file_get_error(file));
}

bool storage_dir_open(File* file, const char* path) {
    return storage_dir_open_timeout(file, path, RuvoWaitForever);
}

bool storage_dir_open_timeout(File* file, const char* path, uint32_t timeout) {
    ruvo_check(path);
    storage_of(file);
    ruvo_check(file->type == FileTypeClosed);
    file->type = FileTypeOpenDir;
    SAData data = {};
    data.dopen = {file, path, ruvo_thread_get_current_id()};
    bool result = storage_open_with_retry(file, StorageCommandDirOpen, &data, timeout);
    RUVO_LOG_T(
        TAG, "Dir %p - %p open (%s)", ram_offset(file), (void*)(uintptr_t)file->file_id, path
    );
    return result;
}

bool storage_dir_close(File* file) {
    SAReturn ret = storage_send_file(file, StorageCommandDirClose);
    RUVO_LOG_T(TAG, "Dir %p - %p closed", ram_offset(file), (void*)(uintptr_t)file->file_id);
    file->type = FileTypeClosed;
    return ret.bool_value;
}

bool storage_dir_read(File* file, FileInfo* fileinfo, char* name, uint16_t name_length) {
    SAData data = {};
    data.dread = {file, fileinfo, name, name_length};
    SAReturn ret = {};
    storage_send(storage_of(file), StorageCommandDirRead, &data, &ret);
    return ret.bool_value;
}

/* ---- paths ---- */

FS_Error storage_common_stat(const char* path, FileInfo* fileinfo) {
    ruvo_check(path);
    SAData data = {};
    data.cstat = {path, fileinfo, ruvo_thread_get_current_id()};
    return storage_send_path(StorageCommandCommonStat, &data).error_value;
}

FS_Error storage_common_timestamp(const char* path, uint32_t* timestamp) {
    ruvo_check(path);
    ruvo_check(timestamp);
    SAData data = {};
    data.ctimestamp = {path, timestamp, ruvo_thread_get_current_id()};
    return storage_send_path(StorageCommandCommonTimestamp, &data).error_value;
}

static FS_Error storage_path_command(StorageCommand command, const char* path) {
    ruvo_check(path);
    SAData data = {};
    data.path = {path, ruvo_thread_get_current_id()};
    return storage_send_path(command, &data).error_value;
}

FS_Error storage_common_remove(const char* path) {
    return storage_path_command(StorageCommandCommonRemove, path);
}

FS_Error storage_common_mkdir(const char* path) {
    return storage_path_command(StorageCommandCommonMkDir, path);
}

FS_Error storage_common_fs_info(
    const char* fs_path, uint64_t* total_space, uint64_t* free_space, bool* is_read_only
) {
    ruvo_check(fs_path);
    SAData data = {};
    data.cfsinfo = {fs_path, total_space, free_space, is_read_only, ruvo_thread_get_current_id()};
    return storage_send_path(StorageCommandCommonFSInfo, &data).error_value;
}

// With check_subdir the service also accepts a path2 that lies inside path1; storage_common_rename
// uses this to refuse moving a folder into itself.
static bool storage_equivalent(const char* path1, const char* path2, bool check_subdir) {
    ruvo_check(path1);
    ruvo_check(path2);
    SAData data = {};
    data.cequivpath = {path1, path2, check_subdir, ruvo_thread_get_current_id()};
    return storage_send_path(StorageCommandCommonEquivalentPath, &data).bool_value;
}

bool storage_common_equivalent_path(const char* path1, const char* path2) {
    return storage_equivalent(path1, path2, false);
}

void storage_common_resolve_path(RuvoString* path) {
    ruvo_check(path);
    SAData data = {};
    data.cresolvepath = {path, ruvo_thread_get_current_id()};
    storage_send_path(StorageCommandCommonResolvePath, &data);
}

bool storage_common_exists(const char* path) {
    return storage_common_stat(path, NULL) == FSE_OK;
}

bool storage_file_exists(const char* path) {
    FileInfo info = {};
    // A missing path, a directory and a failed request all give false, so false does not prove
    // that the name is free.
    return storage_common_stat(path, &info) == FSE_OK && !file_info_is_dir(&info);
}

bool storage_dir_exists(const char* path) {
    FileInfo info = {};
    return storage_common_stat(path, &info) == FSE_OK && file_info_is_dir(&info);
}

bool storage_simply_remove(const char* path) {
    FS_Error error = storage_common_remove(path);
    // A path that is already gone counts as removed, so callers can clear leftovers without
    // looking first. storage_simply_mkdir treats FSE_EXIST in the same way.
    return error == FSE_OK || error == FSE_NOT_EXIST;
}

bool storage_simply_mkdir(const char* path) {
    FS_Error error = storage_common_mkdir(path);
    return error == FSE_OK || error == FSE_EXIST;
}

bool storage_simply_remove_recursive(const char* path) {
    ruvo_check(path);
    // This direct remove settles a file, an empty folder and a missing path. The walk below is for
    // a folder that still has content.
    if (storage_simply_remove(path))
        return true;

    Storage* storage = (Storage*)ruvo_record_open(RECORD_STORAGE);
    File* dir = storage_file_alloc(storage);
    RuvoString* current = ruvo_string_alloc_set_str(path);
    RuvoString* entry_path = ruvo_string_alloc();
    char* name = (char*)malloc(REMOVE_NAME_SIZE);
    FileInfo info;
    bool result = false;

    // Depth-first with one handle and no stack: go down into the first folder met, empty it,
    // remove it, cut the path back to the parent and read that from its start. For "/ext/a"
    // holding "b/c.txt", pass 1 finds b and goes down, pass 2 deletes c.txt and removes
    // "/ext/a/b", and pass 3 finds "/ext/a" empty, removes it and ends with true.
    for (bool walking = true; walking;) {
        if (!storage_dir_open(dir, ruvo_string_get_cstr(current))) {
            // The failed open has already marked the handle as open, so it needs a close like a
            // successful one.
            storage_dir_close(dir);
            break;
        }
        bool descended = false;
        bool failed = false;
        while (storage_dir_read(dir, &info, name, REMOVE_NAME_READ_SIZE)) {
            ruvo_string_printf(entry_path, "%s/%s", ruvo_string_get_cstr(current), name);
            if (file_info_is_dir(&info)) {
                // The same handle opens the subfolder next, and storage_dir_open insists on a
                // closed one. The place in the parent is lost, which does no harm: entries handled
                // so far are gone when it is read again.
                storage_dir_close(dir);
                ruvo_string_set(current, entry_path);
                descended = true;
                break;
            }
            if (!storage_simply_remove(ruvo_string_get_cstr(entry_path))) {
                failed = true;
                break;
            }
        }
        if (failed) {
            storage_dir_close(dir);
            break;
        }
        if (descended)
            continue;
        // The read loop ends on an error as well as at the end. If entries are left, the remove
        // below is refused for a folder with content and the walk gives up with false.
        storage_dir_close(dir);
        if (!storage_simply_remove(ruvo_string_get_cstr(current)))
            break;
        if (ruvo_string_equal_str(current, path)) {
            result = true;
            walking = false;
        } else {
            // In "/ext/a/b" the last slash has index 6, and the first 6 characters are "/ext/a".
            // As current grew from path by one "/name" per step, undoing a step cannot cut above
            // path.
            size_t slash = ruvo_string_search_rchar(current, '/', 0);
            ruvo_string_left(current, slash);
        }
    }

    free(name);
    ruvo_string_free(entry_path);
    ruvo_string_free(current);
    storage_file_free(dir);
    ruvo_record_close(RECORD_STORAGE);
    return result;
}

static FS_Error storage_copy_file(Storage* storage, const char* old_path, const char* new_path) {
    Stream* source = file_stream_alloc(storage);
    Stream* target = file_stream_alloc(storage);
    FS_Error error;
    bool created = false, complete = false;
    if (file_stream_open(source, old_path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        // FSOM_CREATE_NEW protects an existing target: the open fails with FSE_EXIST, created
        // stays false, and the cleanup at the end leaves that file alone.
        if (file_stream_open(target, new_path, FSAM_WRITE, FSOM_CREATE_NEW)) {
            created = true;
            complete = stream_copy_full(source, target) == stream_size(source);
        }
    }
    // Errors are fetched while the streams still exist. The source's error takes precedence; a
    // target that could not be opened is reported when the source had none.
    error = file_stream_get_error(source);
    if (error == FSE_OK)
        error = file_stream_get_error(target);
    /* a full medium writes short (answered as denied by the back end): a cut copy is no copy */
    if (error == FSE_OK && created && !complete)
        error = FSE_DENIED;
    stream_free(target);
    stream_free(source);
    if (created && error != FSE_OK)
        storage_simply_remove(new_path);
    return error;
}

FS_Error storage_common_copy(const char* old_path, const char* new_path) {
    ruvo_check(old_path);
    ruvo_check(new_path);
    FileInfo info = {};
    FS_Error error = storage_common_stat(old_path, &info);
    if (error != FSE_OK)
        return error;
    Storage* storage = (Storage*)ruvo_record_open(RECORD_STORAGE);
    if (!file_info_is_dir(&info)) {
        error = storage_copy_file(storage, old_path, new_path);
        ruvo_record_close(RECORD_STORAGE);
        return error;
    }

    // The plain mkdir is deliberate in effect: a target folder that already exists ends the copy
    // with FSE_EXIST, where storage_simply_mkdir would merge into it.
    error = storage_common_mkdir(new_path);
    if (error == FSE_OK) {
        DirWalk* walk = dir_walk_alloc(storage);
        RuvoString* entry = ruvo_string_alloc();
        RuvoString* target = ruvo_string_alloc();
        const size_t old_size = strlen(old_path);
        if (dir_walk_open(walk, old_path)) {
            for (;;) {
                DirWalkResult walked = dir_walk_read(walk, entry, &info);
                if (walked == DirWalkLast)
                    break;
                if (walked == DirWalkError) {
                    error = dir_walk_get_error(walk);
                    break;
                }
                // The entry starts with old_path, and what follows that prefix is put behind
                // new_path. Copying "/ext/a" to "/ext/b", the entry "/ext/a/x/y.txt" has the tail
                // "/x/y.txt" and becomes "/ext/b/x/y.txt".
                ruvo_string_printf(
                    target, "%s%s", new_path, ruvo_string_get_cstr(entry) + old_size
                );
                // Folders are made here and their content arrives as later entries, so the
                // recursive call is given files and goes one level deep. This relies on the walk
                // naming a folder before what is in it. The first error stops the copy, and
                // entries already copied stay.
                error = file_info_is_dir(&info)
                            ? storage_common_mkdir(ruvo_string_get_cstr(target))
                            : storage_common_copy(
                                  ruvo_string_get_cstr(entry), ruvo_string_get_cstr(target)
                              );
                if (error != FSE_OK)
                    break;
            }
        } else {
            error = dir_walk_get_error(walk);
        }
        ruvo_string_free(target);
        ruvo_string_free(entry);
        dir_walk_free(walk);
    }
    ruvo_record_close(RECORD_STORAGE);
    return error;
}

// Built from copy and remove, so it takes time and room in proportion to the content. The source
// is removed last, once the copy at new_path has succeeded; a failure before that leaves old_path
// in place.
FS_Error storage_common_rename(const char* old_path, const char* new_path) {
    ruvo_check(old_path);
    ruvo_check(new_path);
    FileInfo info = {};
    if (storage_common_stat(old_path, &info) != FSE_OK)
        return FSE_INVALID_NAME;
    if (file_info_is_dir(&info)) {
        if (storage_file_exists(new_path) || storage_common_equivalent_path(old_path, new_path))
            return FSE_INVALID_NAME;
        /* Into its own subfolder the copy would never end and the remove would take both. */
        if (storage_equivalent(old_path, new_path, true))
            return FSE_INVALID_PARAMETER;
    } else if (storage_common_equivalent_path(old_path, new_path)) {
        // Both names mean the same file. Going on would end with the remove of old_path and so
        // delete the file itself.
        return FSE_OK;
    }
    FS_Error error;
    if (storage_file_exists(new_path)) {
        /* The file systems cannot replace in place: the whole new content is copied beside the
         * target first, so a copy that fails (medium full, a read error) leaves the target as
         * it was. */
        RuvoString* staged = ruvo_string_alloc_printf("%s.renaming", new_path);
        const char* staged_path = ruvo_string_get_cstr(staged);
        storage_simply_remove(staged_path);
        error = storage_common_copy(old_path, staged_path);
        if (error == FSE_OK) {
            // The answer is not needed: if the remove is refused, the copy below fails because it
            // does not overwrite, and old_path is kept.
            storage_common_remove(new_path);
            error = storage_common_copy(staged_path, new_path);
        }
        storage_simply_remove(staged_path);
        ruvo_string_free(staged);
    } else {
        error = storage_common_copy(old_path, new_path);
    }
    if (error != FSE_OK)
        return error;
    // FSE_INTERNAL here means that the content is complete at new_path but old_path could not be
    // removed entirely.
    return storage_simply_remove_recursive(old_path) ? FSE_OK : FSE_INTERNAL;
}

void storage_get_next_filename(
    const char* dirname,
    const char* filename,
    const char* fileextension,
    RuvoString* nextfilename,
    uint8_t max_len
) {
    ruvo_check(dirname);
    ruvo_check(filename);
    ruvo_check(fileextension);
    ruvo_check(nextfilename);
    RuvoString* candidate = ruvo_string_alloc_printf("%s/%s%s", dirname, filename, fileextension);
    uint16_t n = 0;
    // Tries the bare name, then 1, 2 and so on, until stat answers something other than FSE_OK.
    // With "log.txt" and "log1.txt" present, n stops at 2 and the result is "log2", without folder
    // or extension, provided max_len is above 3. The plain filename is returned when it was free
    // at once or is itself max_len characters or longer.
    while (storage_common_stat(ruvo_string_get_cstr(candidate), NULL) == FSE_OK) {
        n++;
        ruvo_string_printf(candidate, "%s/%s%d%s", dirname, filename, n, fileextension);
    }
    if (n != 0 && strlen(filename) < max_len)
        ruvo_string_printf(nextfilename, "%s%d", filename, n);
    else
        ruvo_string_set_str(nextfilename, filename);
    ruvo_string_free(candidate);
}

/* ---- medium ---- */

FS_Error storage_sd_format(const char* path) {
    return storage_path_command(StorageCommandSDFormat, path);
}

FS_Error storage_sd_make_filesystem(const char* path) {
    return storage_path_command(StorageCommandSDMakePartitions, path);
}

FS_Error storage_sd_info(const char* path, SDInfo* info) {
    ruvo_check(path);
    ruvo_check(info);
    SAData data = {};
    data.sdinfo = {path, info, ruvo_thread_get_current_id()};
    return storage_send_path(StorageCommandSDInfo, &data).error_value;
}

FS_Error storage_sd_status(const char* path) {
    return storage_path_command(StorageCommandSDStatus, path);
}

void storage_backup_set_readonly(bool readonly) {
    SAData data = {};
    data.readonly.readonly = readonly;
    storage_send_path(StorageCommandBackupReadOnly, &data);
}

// The object stays the service's own. It carries the StorageEvent messages, among them the closes
// that storage_open_with_retry waits for.
RuvoPubSub* storage_get_pubsub(Storage* storage) {
    ruvo_check(storage);
    return storage->pubsub;
}
