/* The storage service: owns both volumes and handles every request on its own thread. */

#include "storage_disk.h"
#include "storage_i.h"

#include "core/check.h"
#include "core/log.h"
#include "core/record.h"

#include <stdlib.h>
#include <string.h>

#define TAG "Storage"

/* One byte under 513 MiB: a larger first partition is an old partition table. */
#define BKP_MAX_SIZE 0x200FFFFFULL

uint32_t storage_get_timestamp_now(void) {
    return storage_disk_clock_now();
}

// Gives fixed strings for the log. A value outside the enum leaves the switch and reads "unknown".
const char* storage_data_status_text(StorageData* storage) {
    switch (storage->status) {
    case StorageStatusOK:
        return "ok";
    case StorageStatusNotReady:
        return "not ready";
    case StorageStatusNotMounted:
        return "not mounted";
    case StorageStatusNoFS:
        return "no filesystem";
    case StorageStatusNotAccessible:
        return "not accessible";
    case StorageStatusErrorInternal:
        return "internal";
    }
    return "unknown";
}

/* ---- open list ---- */

static uint32_t storage_file_entry_id(const StorageFile* entry) {
    uintptr_t id = (uintptr_t)entry;
    /* Firmware memory lies below 4 GiB, so the entry's address is its 32-bit id. */
    ruvo_check(id <= UINT32_MAX);
    return (uint32_t)id;
}

// Records an open handle at the end of the volume's list and writes the entry's id into the File.
// It must run before the back end's open, which needs the entry to store its object. The caller
// has to rule out a duplicate path first; nothing is checked here.
StorageFile* storage_file_list_add(
    StorageData* storage, File* file, const RuvoString* path, RuvoThreadId thread_id
) {
    StorageFile* entry = (StorageFile*)malloc(sizeof(StorageFile));
    entry->file = file;
    // Null means that no back-end object exists yet; storage_choose_live_file refuses the handle
    // while this holds.
    entry->file_data = NULL;
    entry->path = ruvo_string_alloc_set(path);
    entry->thread_id = thread_id;
    entry->next = NULL;
    // tail points at the link to fill, not at an entry, so an empty list needs no special case.
    StorageFile** tail = &storage->files;
    while (*tail)
        tail = &(*tail)->next;
    *tail = entry;
    file->file_id = storage_file_entry_id(entry);
    return entry;
}

StorageFile* storage_file_list_find(StorageData* storage, File* file) {
    for (StorageFile* entry = storage->files; entry; entry = entry->next) {
        // Both tests are needed: an entry's address can be used again after it is freed, so a
        // stale file_id could match an entry that belongs to another File.
        if (storage_file_entry_id(entry) == file->file_id && entry->file == file)
            return entry;
    }
    return NULL;
}

// Unlinks and frees the entry with its path copy, but not file_data, which the caller must have
// released before. Returns false when the handle is not on this volume.
bool storage_file_list_remove(StorageData* storage, File* file) {
    // link is the pointer that leads to the entry, either the list head or the previous entry's
    // next, so the first entry is removed like any other.
    for (StorageFile** link = &storage->files; *link; link = &(*link)->next) {
        StorageFile* entry = *link;
        if (storage_file_entry_id(entry) == file->file_id && entry->file == file) {
            *link = entry->next;
            ruvo_string_free(entry->path);
            free(entry);
            return true;
        }
    }
    return false;
}

StorageFile* storage_path_already_open(StorageData* storage, const RuvoString* path) {
    for (StorageFile* entry = storage->files; entry; entry = entry->next) {
        if (ruvo_string_equal(entry->path, path))
            return entry;
    }
    return NULL;
}

// Returns true when the open must be refused, with the reason already in the handle. A path can be
// open only once on a volume, even for two readers.
static bool storage_refuse_open_path(
    StorageData* storage, const RuvoString* path, File* file, RuvoThreadId thread_id
) {
    StorageFile* holder = storage_path_already_open(storage, path);
    if (!holder)
        return false;
    file->error_id = FSE_ALREADY_OPEN;
    // The two values tell the cases apart: with 0 another thread holds the path and its close can
    // be waited for; with STORAGE_OPEN_HELD_BY_CALLER the waiting thread would be the one that has
    // to close.
    file->internal_error_id = holder->thread_id == thread_id ? STORAGE_OPEN_HELD_BY_CALLER : 0;
    return true;
}

void storage_set_file_data(StorageData* storage, File* file, void* file_data) {
    StorageFile* entry = storage_file_list_find(storage, file);
    ruvo_check(entry);
    entry->file_data = file_data;
}

void* storage_get_file_data(StorageData* storage, File* file) {
    StorageFile* entry = storage_file_list_find(storage, file);
    ruvo_check(entry);
    return entry->file_data;
}

/* ---- paths ---- */

static void storage_path_apply_aliases(RuvoString* path, RuvoThreadId thread_id) {
    static const struct {
        const char* alias;
        const char* folder;
    } aliases[] = {
        {STORAGE_APP_DATA_PATH_PREFIX, EXT_PATH("apps_data/%s")},
        {STORAGE_APP_ASSETS_PATH_PREFIX, EXT_PATH("apps_assets/%s")},
    };
    for (const auto& alias : aliases) {
        if (ruvo_string_start_with_str(path, alias.alias)) {
            RuvoString* prefix =
                ruvo_string_alloc_printf(alias.folder, ruvo_thread_get_appid(thread_id));
            ruvo_string_replace_at(path, 0, strlen(alias.alias), ruvo_string_get_cstr(prefix));
            ruvo_string_free(prefix);
            // Stops at the first match, so the text just put in is not searched for a further
            // alias.
            return;
        }
    }
}

// Recognises a volume by the first four characters of the path. The comparison is exact, and a
// path that names neither volume gives ST_MAX.
static StorageType storage_get_type_by_path(const RuvoString* path) {
    const char* text = ruvo_string_get_cstr(path);
    const size_t size = ruvo_string_size(path);
    // The prefix must be a whole path component: "/ext" and "/ext/a" pass, while "/extra" has 'r'
    // at index 4 and is refused. The size test comes first so that memcmp has four characters to
    // read.
    if (size < 4 || (size > 4 && text[4] != '/'))
        return ST_MAX;
    if (memcmp(text, STORAGE_EXT_PATH_PREFIX, 4) == 0)
        return ST_EXT;
    if (memcmp(text, STORAGE_BKP_PATH_PREFIX, 4) == 0)
        return ST_BKP;
    return ST_MAX;
}

/* Makes sure the calling application's data folder exists. */
static void storage_make_data_dir(Storage* app, RuvoThreadId thread_id) {
    StorageData* ext = &app->storage[ST_EXT];
    // Without a usable, writable external volume the folder is silently left out; the request
    // itself then reports the error.
    if (ext->status != StorageStatusOK || ext->read_only)
        return;
    RuvoString* dir = ruvo_string_alloc_printf(
        "%sapps_data/%s", ext->fs_api->storage.prefix(ext), ruvo_thread_get_appid(thread_id)
    );
    // Only existence matters, so no FileInfo is passed.
    if (ext->fs_api->common.stat(ext, ruvo_string_get_cstr(dir), NULL) != FSE_OK) {
        RuvoString* parent =
            ruvo_string_alloc_printf("%sapps_data", ext->fs_api->storage.prefix(ext));
        // The parent comes first, because mkdir makes one level at a time. Both results are
        // ignored: the parent may exist already, and a real failure shows up in the request that
        // follows.
        ext->fs_api->common.mkdir(ext, ruvo_string_get_cstr(parent));
        ext->fs_api->common.mkdir(ext, ruvo_string_get_cstr(dir));
        ruvo_string_free(parent);
    }
    ruvo_string_free(dir);
}

/* path_aliased = the request's path after the path scheme. */
static void
storage_path_prepare(Storage* app, const char* path, RuvoThreadId thread_id, bool create_dirs) {
    ruvo_check(path);
    ruvo_string_set_str(app->path_aliased, path);
    // Must be found out before the aliases are applied, since the data prefix is gone from the
    // path afterwards.
    const bool is_data =
        ruvo_string_start_with_str(app->path_aliased, STORAGE_APP_DATA_PATH_PREFIX);
    storage_path_apply_aliases(app->path_aliased, thread_id);
    if (create_dirs && is_data)
        storage_make_data_dir(app, thread_id);
}

/* The volume of path_aliased, ready, and path_storage set to its back-end path. */
static StorageData* storage_choose_volume(Storage* app, FS_Error* error, bool unmounted_too) {
    // Relies on storage_path_prepare having filled path_aliased for this request.
    StorageType type = storage_get_type_by_path(app->path_aliased);
    if (type == ST_MAX) {
        *error = FSE_INVALID_NAME;
        return NULL;
    }
    StorageData* storage = &app->storage[type];
    // unmounted_too lets StorageStatusNotReady through and no other failed status.
    const bool usable = storage->status == StorageStatusOK ||
                        (unmounted_too && storage->status == StorageStatusNotReady);
    if (!usable) {
        *error = FSE_NOT_READY;
        return NULL;
    }
    // Builds the path the back end sees from the drive prefix and whatever follows the volume
    // name.
    ruvo_string_set_str(app->path_storage, storage->fs_api->storage.prefix(storage));
    // Skipping four characters stays inside the string, because storage_get_type_by_path has
    // accepted only paths at least that long. For plain "/ext" the rest is empty and the result is
    // the drive prefix alone.
    const char* rest = ruvo_string_get_cstr(app->path_aliased) + 4;
    /* "/ext/a" -> "1:/" + "a": the prefix already ends in "/" */
    if (*rest == '/')
        rest++;
    ruvo_string_cat_str(app->path_storage, rest);
    *error = FSE_OK;
    return storage;
}

static StorageData* storage_choose(Storage* app, FS_Error* error) {
    return storage_choose_volume(app, error, false);
}

/* Sets the handle's error (no detail of the back end). */
static void storage_file_fail(File* file, FS_Error error) {
    file->error_id = error;
    file->internal_error_id = 0;
}

/* The volume of the request's path, after the path scheme (`create_dirs`: the caller's data
 * folder made first), or NULL with `error` set. */
static StorageData*
storage_choose_path(Storage* app, const char* path, RuvoThreadId thread_id, bool create_dirs,
                    FS_Error* error) {
    storage_path_prepare(app, path, thread_id, create_dirs);
    return storage_choose(app, error);
}

// Finds the volume of an open handle by searching both lists, as a request on a handle carries no
// path. A handle on neither list, never opened or already closed, gets FSE_INVALID_PARAMETER.
static StorageData* storage_choose_by_file(Storage* app, File* file) {
    for (int type = 0; type < ST_MAX; type++) {
        if (storage_file_list_find(&app->storage[type], file))
            return &app->storage[type];
    }
    storage_file_fail(file, FSE_INVALID_PARAMETER);
    return NULL;
}

/* The volume a handle opens on, or NULL with the handle's error set (no usable volume, or a
 * path that may not be opened now). */
static StorageData* storage_choose_for_open(Storage* app, File* file, RuvoThreadId thread_id) {
    FS_Error error;
    StorageData* storage = storage_choose(app, &error);
    if (!storage) {
        storage_file_fail(file, error);
        return NULL;
    }
    // The comparison uses the path after aliasing, so a file opened through an alias and again by
    // its full path counts as the same one.
    if (storage_refuse_open_path(storage, app->path_aliased, file, thread_id))
        return NULL;
    return storage;
}

/* ---- commands ---- */

static void storage_refresh_timestamp(StorageData* storage) {
    storage->timestamp = storage_get_timestamp_now();
}

// Opens a file on the volume chosen from path_aliased. The order matters: volume, duplicate path
// and write permission are settled before the handle is listed, so a refusal at these steps leaves
// no entry behind.
static bool storage_process_file_open(Storage* app, SADataFOpen* data) {
    File* file = data->file;
    StorageData* storage = storage_choose_for_open(app, file, data->thread_id);
    if (!storage)
        return false;
    /* Creating or truncating writes too, whatever the access mode says. */
    const bool writes = (data->access_mode & FSAM_WRITE) ||
                        (data->open_mode & (FSOM_OPEN_ALWAYS | FSOM_OPEN_APPEND | FSOM_CREATE_NEW |
                                            FSOM_CREATE_ALWAYS));
    // With FSAM_READ and FSOM_OPEN_ALWAYS, for example, a missing file would be created, so a
    // read-only volume refuses that open too.
    if (writes) {
        if (storage->read_only) {
            storage_file_fail(file, FSE_DENIED);
            return false;
        }
        storage_refresh_timestamp(storage);
    }
    // The entry stays on the list even when the back end's open fails, and goes away only with a
    // close request for this handle. Until then the path counts as open.
    storage_file_list_add(storage, file, app->path_aliased, data->thread_id);
    return storage->fs_api->file.open(
        storage, file, ruvo_string_get_cstr(app->path_storage), data->access_mode, data->open_mode
    );
}

// Has no write test, because opening a directory changes nothing. Directories share the open list
// with files, so the same path cannot be held as both.
static bool storage_process_dir_open(Storage* app, SADataDOpen* data) {
    File* file = data->file;
    StorageData* storage = storage_choose_for_open(app, file, data->thread_id);
    if (!storage)
        return false;
    storage_file_list_add(storage, file, app->path_aliased, data->thread_id);
    return storage->fs_api->dir.open(storage, file, ruvo_string_get_cstr(app->path_storage));
}

// Closes through the back end and then drops the list entry, whatever the back end answers; its
// result is only passed on. is_dir picks the back-end call and the event.
static bool storage_process_close(Storage* app, File* file, bool is_dir) {
    StorageData* storage = storage_choose_by_file(app, file);
    if (!storage)
        return false;
    bool result = is_dir ? storage->fs_api->dir.close(storage, file)
                         : storage->fs_api->file.close(storage, file);
    /* A back end that failed early may not have freed its object. */
    void* left = storage_get_file_data(storage, file);
    // The object must be fetched and freed while the entry still exists, since
    // storage_get_file_data checks for it. If the back end has cleared the pointer, free gets null
    // and does nothing.
    free(left);
    storage_file_list_remove(storage, file);
    // Published after the entry is gone, so a thread that waits for the event can open the same
    // path again.
    StorageEvent event = {is_dir ? StorageEventTypeDirClose : StorageEventTypeFileClose};
    ruvo_pubsub_publish(app->pubsub, &event);
    return result;
}

/* The handle's volume when its back-end object exists, else its error set. */
static StorageData* storage_choose_live_file(Storage* app, File* file) {
    StorageData* storage = storage_choose_by_file(app, file);
    // A listed handle can lack its object when its open failed. Without this test the back end
    // would be called with nothing to work on.
    if (storage && !storage_get_file_data(storage, file)) {
        file->error_id = FSE_INVALID_PARAMETER;
        return NULL;
    }
    return storage;
}

// Common gate for write, truncate and sync: the handle must be live and its volume writable. out
// is set only on success, so callers must test the result before they use it.
static bool storage_writable_file(Storage* app, File* file, StorageData** out) {
    StorageData* storage = storage_choose_live_file(app, file);
    if (!storage)
        return false;
    // Tested on each request and not just at open, because the backup volume can be made read-only
    // while a file on it is open.
    if (storage->read_only) {
        storage_file_fail(file, FSE_DENIED);
        return false;
    }
    storage_refresh_timestamp(storage);
    *out = storage;
    return true;
}

// Returns true when the change is refused and then sets error; otherwise error keeps its earlier
// value.
static bool storage_check_read_only(StorageData* storage, FS_Error* error) {
    if (storage->read_only) {
        *error = FSE_DENIED;
        return true;
    }
    return false;
}

// Replaces the partitions of both volumes, so it names neither: the only path it accepts is "/".
static FS_Error storage_process_sd_make_partitions(Storage* app) {
    if (!ruvo_string_equal_str(app->path_aliased, "/"))
        return FSE_INVALID_NAME;
    // One read-only volume is enough to refuse. The backup volume starts read-only, so
    // StorageCommandBackupReadOnly has to clear that first.
    if (app->storage[ST_BKP].read_only || app->storage[ST_EXT].read_only)
        return FSE_DENIED;
    /* Handles of the old volumes go stale with them, as after a format. */
    FS_Error error = storage_ext_mk_partititons();
    // Both stamps move even when the call fails, as the card may have been changed part of the
    // way.
    storage_refresh_timestamp(&app->storage[ST_BKP]);
    storage_refresh_timestamp(&app->storage[ST_EXT]);
    return error;
}

/* A path as the comparison sees it: without trailing slashes, after the path scheme. */
static RuvoString* storage_compared_path(const char* text, RuvoThreadId thread_id) {
    RuvoString* path = ruvo_string_alloc_set_str(text);
    // Removes one slash per turn: "/ext/a//" becomes "/ext/a/", then "/ext/a".
    while (ruvo_string_end_with_str(path, "/"))
        ruvo_string_left(path, ruvo_string_size(path) - 1);
    storage_path_apply_aliases(path, thread_id);
    return path;
}

static bool storage_process_equivalent_path(Storage* app, SADataCEquivPath* data) {
    RuvoString* path1 = storage_compared_path(data->path1, data->thread_id);
    RuvoString* path2 = storage_compared_path(data->path2, data->thread_id);
    // The added slash makes the cut fall on a whole name. With path1 "/ext/a/", path2 "/ext/a/b/"
    // is cut to seven characters, "/ext/a/", and matches; "/ext/ab/" is cut to "/ext/ab" and does
    // not.
    if (data->check_subdir) {
        ruvo_string_push_back(path1, '/');
        ruvo_string_push_back(path2, '/');
        if (ruvo_string_size(path2) > ruvo_string_size(path1))
            ruvo_string_left(path2, ruvo_string_size(path1));
    }
    bool result = false;
    StorageType type1 = storage_get_type_by_path(path1);
    StorageType type2 = storage_get_type_by_path(path2);
    // Paths on different volumes, on no volume or on one that is not ready count as not
    // equivalent; the caller gets false and no error.
    if (type1 != ST_MAX && type1 == type2 && app->storage[type1].status == StorageStatusOK) {
        StorageData* storage = &app->storage[type1];
        result = storage->fs_api->common.equivalent_path(
            ruvo_string_get_cstr(path1), ruvo_string_get_cstr(path2)
        );
    }
    ruvo_string_free(path1);
    ruvo_string_free(path2);
    return result;
}

// Handles one request from start to end on the service thread. Handle requests leave their error
// in the File, while path requests return it in error_value. Each path must be prepared before a
// volume is chosen, because the choice reads path_aliased.
void storage_process_message(Storage* app, StorageMessage* message) {
    SAData* data = message->data;
    SAReturn* ret = message->return_data;
    FS_Error error = FSE_OK;
    StorageData* storage = NULL;

    switch (message->command) {
    case StorageCommandFileOpen:
        // Creates the application's data folder first when the path uses the data alias, so a file
        // can be created there at once.
        storage_path_prepare(app, data->fopen.path, data->fopen.thread_id, true);
        ret->bool_value = storage_process_file_open(app, &data->fopen);
        break;
    case StorageCommandFileClose:
        ret->bool_value = storage_process_close(app, data->file.file, false);
        break;
    case StorageCommandFileRead:
        storage = storage_choose_live_file(app, data->fread.file);
        // Both the request and the result are 16 bits wide, so the cast loses nothing as long as
        // the back end moves no more than it was asked to.
        ret->uint16_value =
            storage ? (uint16_t)storage->fs_api->file.read(
                          storage, data->fread.file, data->fread.buff, data->fread.bytes_to_read
                      )
                    : 0;
        break;
    case StorageCommandFileWrite:
        // Set first, so that a refused write reports zero bytes; the reason is in the handle.
        ret->uint16_value = 0;
        if (storage_writable_file(app, data->fwrite.file, &storage)) {
            ret->uint16_value = (uint16_t)storage->fs_api->file.write(
                storage, data->fwrite.file, data->fwrite.buff, data->fwrite.bytes_to_write
            );
        }
        break;
    case StorageCommandFileSeek:
        storage = storage_choose_live_file(app, data->fseek.file);
        ret->bool_value =
            storage && storage->fs_api->file.seek(
                           storage, data->fseek.file, data->fseek.offset, data->fseek.from_start
                       );
        break;
    case StorageCommandFileTell:
        storage = storage_choose_live_file(app, data->file.file);
        // 0 is also a valid position, so the caller has to look at the handle's error to tell a
        // bad handle from the start of the file.
        ret->uint64_value = storage ? storage->fs_api->file.tell(storage, data->file.file) : 0;
        break;
    case StorageCommandFileTruncate:
        // The order of the operands matters: storage is still null until storage_writable_file has
        // succeeded.
        ret->bool_value = storage_writable_file(app, data->file.file, &storage) &&
                          storage->fs_api->file.truncate(storage, data->file.file);
        break;
    case StorageCommandFileSize:
        storage = storage_choose_live_file(app, data->file.file);
        ret->uint64_value = storage ? storage->fs_api->file.size(storage, data->file.file) : 0;
        break;
    case StorageCommandFileSync:
        ret->bool_value = storage_writable_file(app, data->file.file, &storage) &&
                          storage->fs_api->file.sync(storage, data->file.file);
        break;
    case StorageCommandFileEof:
        storage = storage_choose_live_file(app, data->file.file);
        ret->bool_value = storage && storage->fs_api->file.eof(storage, data->file.file);
        break;
    case StorageCommandDirOpen:
        storage_path_prepare(app, data->dopen.path, data->dopen.thread_id, true);
        ret->bool_value = storage_process_dir_open(app, &data->dopen);
        break;
    case StorageCommandDirClose:
        ret->bool_value = storage_process_close(app, data->file.file, true);
        break;
    case StorageCommandDirRead:
        storage = storage_choose_live_file(app, data->dread.file);
        ret->bool_value = storage && storage->fs_api->dir.read(
                                         storage,
                                         data->dread.file,
                                         data->dread.fileinfo,
                                         data->dread.name,
                                         data->dread.name_length
                                     );
        break;
    case StorageCommandDirRewind:
        storage = storage_choose_live_file(app, data->file.file);
        ret->bool_value = storage && storage->fs_api->dir.rewind(storage, data->file.file);
        break;
    case StorageCommandCommonTimestamp:
        storage = storage_choose_path(
            app, data->ctimestamp.path, data->ctimestamp.thread_id, false, &error
        );
        // The caller's variable is left untouched when the volume cannot be used.
        if (storage)
            *data->ctimestamp.timestamp = storage->timestamp;
        ret->error_value = error;
        break;
    case StorageCommandCommonStat:
        storage = storage_choose_path(app, data->cstat.path, data->cstat.thread_id, false, &error);
        if (storage) {
            error = storage->fs_api->common.stat(
                storage, ruvo_string_get_cstr(app->path_storage), data->cstat.fileinfo
            );
        }
        ret->error_value = error;
        break;
    case StorageCommandCommonRemove:
        storage = storage_choose_path(app, data->path.path, data->path.thread_id, false, &error);
        if (storage) {
            // Removing an open file would leave its handle with a back-end object for something
            // that no longer exists, so an open path is refused, even for the thread that holds
            // it.
            if (storage_path_already_open(storage, app->path_aliased)) {
                error = FSE_ALREADY_OPEN;
            } else if (!storage_check_read_only(storage, &error)) {
                // Stamped before the attempt, so the time also moves when the remove fails.
                storage_refresh_timestamp(storage);
                error = storage->fs_api->common.remove(
                    storage, ruvo_string_get_cstr(app->path_storage)
                );
            }
        }
        ret->error_value = error;
        break;
    case StorageCommandCommonMkDir:
        storage = storage_choose_path(app, data->path.path, data->path.thread_id, true, &error);
        if (storage && !storage_check_read_only(storage, &error)) {
            storage_refresh_timestamp(storage);
            error = storage->fs_api->common.mkdir(storage, ruvo_string_get_cstr(app->path_storage));
        }
        ret->error_value = error;
        break;
    case StorageCommandCommonFSInfo:
        storage = storage_choose_path(
            app, data->cfsinfo.fs_path, data->cfsinfo.thread_id, false, &error
        );
        if (storage) {
            // Filled in before the space query, so the flag is valid even when that query fails.
            if (data->cfsinfo.is_read_only)
                *data->cfsinfo.is_read_only = storage->read_only;
            error = storage->fs_api->common.fs_info(
                storage,
                ruvo_string_get_cstr(app->path_storage),
                data->cfsinfo.total_space,
                data->cfsinfo.free_space
            );
        }
        ret->error_value = error;
        break;
    case StorageCommandSDFormat:
    case StorageCommandSDUnmount:
    case StorageCommandSDMount:
        storage_path_prepare(app, data->path.path, data->path.thread_id, false);
        /* A volume that would not mount is exactly the one that needs a format. */
        storage = storage_choose_volume(app, &error, message->command == StorageCommandSDFormat);
        // The read-only rule covers all three commands, so the backup volume cannot even be
        // unmounted through a request while it is locked.
        if (storage && !storage_check_read_only(storage, &error)) {
            if (message->command == StorageCommandSDFormat)
                error = storage->fs_api->storage.format(storage);
            else if (message->command == StorageCommandSDUnmount)
                error = storage->fs_api->storage.unmount(storage);
            else
                error = storage->fs_api->storage.mount(storage);
            storage_refresh_timestamp(storage);
        }
        ret->error_value = error;
        break;
    case StorageCommandSDInfo:
        storage = storage_choose_path(app, data->sdinfo.path, data->sdinfo.thread_id, false, &error);
        if (storage) {
            error = storage->fs_api->storage.info(storage, data->sdinfo.info);
            storage_refresh_timestamp(storage);
        }
        ret->error_value = error;
        break;
    case StorageCommandSDStatus: {
        // Chooses no volume, since a volume that is not ready is a normal answer here and not a
        // failure of the request.
        storage_path_prepare(app, data->path.path, data->path.thread_id, false);
        StorageType type = storage_get_type_by_path(app->path_aliased);
        if (type == ST_MAX)
            error = FSE_INVALID_NAME;
        else
            error = app->storage[type].status == StorageStatusOK ? FSE_OK : FSE_NOT_READY;
        ret->error_value = error;
        break;
    }
    case StorageCommandSDMakePartitions:
        storage_path_prepare(app, data->path.path, data->path.thread_id, false);
        ret->error_value = storage_process_sd_make_partitions(app);
        break;
    case StorageCommandCommonResolvePath:
        // Works on text only and needs no usable volume. The input is copied into path_aliased
        // before the result is written back over it.
        storage_path_prepare(
            app, ruvo_string_get_cstr(data->cresolvepath.path), data->cresolvepath.thread_id, true
        );
        ruvo_string_set(data->cresolvepath.path, app->path_aliased);
        break;
    case StorageCommandCommonEquivalentPath:
        ret->bool_value = storage_process_equivalent_path(app, &data->cequivpath);
        break;
    case StorageCommandBackupReadOnly:
        // Applies from the next request on; files already open stay open but are refused further
        // writes while it is set.
        app->storage[ST_BKP].read_only = data->readonly.readonly;
        ret->bool_value = true;
        break;
    }

    // Nothing of this request's path is left for the next one, and the strings themselves are kept
    // for reuse.
    ruvo_string_reset(app->path_aliased);
    ruvo_string_reset(app->path_storage);
    // Must come last: once the lock is released the caller may go on, and the data and return_data
    // it lent may be gone.
    ruvo_api_lock_unlock(message->lock);
}

/* ---- start-up ---- */

Storage* storage_app_alloc_volumes(void) {
    Storage* app = (Storage*)malloc(sizeof(Storage));
    app->message_queue =
        ruvo_message_queue_alloc(STORAGE_MESSAGE_QUEUE_SIZE, sizeof(StorageMessage));
    app->pubsub = ruvo_pubsub_alloc();
    app->path_aliased = ruvo_string_alloc();
    app->path_storage = ruvo_string_alloc();
    ruvo_string_reserve(app->path_aliased, STORAGE_PATH_RESERVE);
    ruvo_string_reserve(app->path_storage, STORAGE_PATH_RESERVE);

    // malloc leaves the memory unset, so each field needs a value before the back end is attached
    // and before a mount can fail.
    for (int type = 0; type < ST_MAX; type++) {
        StorageData* storage = &app->storage[type];
        storage->data = NULL;
        storage->status = StorageStatusNotReady;
        storage->files = NULL;
        storage->timestamp = storage_get_timestamp_now();
        storage->read_only = false;
    }
    // The unit numbers follow the order of StorageType: 0 for backup and 1 for external.
    storage_ext_init(&app->storage[ST_BKP], 0);
    storage_ext_init(&app->storage[ST_EXT], 1);

    StorageData* bkp = &app->storage[ST_BKP];
    StorageData* ext = &app->storage[ST_EXT];
    /* Read-only from the start, and so also when it fails the checks below: a damaged backup
     * volume is formatted only after the unlock, like any other write to it. */
    bkp->read_only = true;
    // Runs once; break leaves the remaining steps out. A failure here does not stop the service,
    // which starts with whatever volumes are mounted and answers requests for the others with an
    // error.
    do {
        if (!storage_disk_init_card()) {
            RUVO_LOG_E(TAG, "Storage bsp init failed: %d", 1);
            break;
        }
        if (bkp->fs_api->storage.mount(bkp) != FSE_OK) {
            RUVO_LOG_E(TAG, "Backup mount failed: %s", storage_data_status_text(bkp));
            /* A broken backup volume leaves the external one usable: without it, formatting
             * "the missing partitions" would wipe the intact external volume too. */
            if (ext->fs_api->storage.mount(ext) != FSE_OK)
                RUVO_LOG_E(TAG, "External mount failed: %s", storage_data_status_text(ext));
            break;
        }
        uint64_t total = 0;
        // The size is needed to recognise the old layout. An unreadable backup volume is unmounted
        // again and the external one is not tried.
        if (bkp->fs_api->common.fs_info(bkp, bkp->data->path, &total, NULL) != FSE_OK) {
            RUVO_LOG_E(TAG, "Backup check failed: %s", storage_data_status_text(bkp));
            bkp->fs_api->storage.unmount(bkp);
            break;
        }
        // A 512 MiB partition passes, while one of 513 MiB is one byte over the limit and is
        // refused. The external volume is then left unmounted as well, because its place on the
        // card comes from the same table.
        if (total > BKP_MAX_SIZE) {
            RUVO_LOG_E(
                TAG,
                "Backup partition is too big, probably old partition table, size: %lluMiB",
                (unsigned long long)(total >> 20)
            );
            bkp->fs_api->storage.unmount(bkp);
            break;
        }
        if (ext->fs_api->storage.mount(ext) != FSE_OK)
            RUVO_LOG_E(TAG, "External mount failed: %s", storage_data_status_text(ext));
    } while (0);

    RUVO_LOG_I(
        TAG, "Backup %s, external %s", storage_data_status_text(bkp), storage_data_status_text(ext)
    );
    return app;
}

// Adds the C library's file calls to the volumes. Those can be installed only once, so a second
// call in the same program fails their check.
Storage* storage_app_alloc(void) {
    Storage* app = storage_app_alloc_volumes();
    storage_posix_api_init(app);
    return app;
}

void storage_app_run(Storage* app) {
    StorageMessage message;
    for (;;) {
        // A wait that ends without a message is simply repeated. message is a local copy that each
        // request overwrites, so nothing may keep its address.
        if (ruvo_message_queue_get(app->message_queue, &message, RuvoWaitForever) == RuvoStatusOk)
            storage_process_message(app, &message);
    }
}

extern "C" int32_t storage_srv(void* context) {
    (void)context;
    // The volumes are mounted and the file calls installed before the record is created, so
    // whoever gets the service through the record finds it ready. Requests queued before the loop
    // starts wait in the message queue.
    Storage* app = storage_app_alloc();
    ruvo_record_create(RECORD_STORAGE, app);
    storage_app_run(app);
}
