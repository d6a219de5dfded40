/* The file a download is saved to: on "/ext" or "/bkp", made fresh. */

#include "fetch.h"

#include <storage.h>

#include "core/check.h"
#include "core/log.h"
#include "core/record.h"

#include <cstdlib>
#include <cstring>

#define TAG "FetchFileSave"

// Owned by the caller from alloc to free. file_handle turns null once the file has been removed,
// and the other calls test for that.
struct FetchFileSave {
    Storage* storage;
    File* file_handle;
    RuvoString* file_path;
};

namespace {

/* "/ext" or "/bkp" itself, or a path inside one of them. */
bool within_volume(const char* folder, const char* volume) {
    // The character after the prefix must end the string or be a slash, so "/ext" and "/ext/a"
    // match while "/extra" does not.
    const size_t n = strlen(volume);
    return strncmp(folder, volume, n) == 0 && (folder[n] == '\0' || folder[n] == '/');
}

/* The folder part of `path` ("/ext" for "/ext/a.bin"). */
void folder_of(const char* path, RuvoString* out) {
    const char* slash = strrchr(path, '/');
    // A path with no slash, or only a leading one, yields "/", which the volume check in alloc
    // then refuses.
    if (slash == nullptr || slash == path)
        ruvo_string_set_str(out, "/");
    else
        ruvo_string_printf(out, "%.*s", (int)(slash - path), path);
}

} // namespace

extern "C" {

// Returns null on failure, with the storage record closed again if it had been opened. On success
// the record stays open until fetch_file_save_free.
FetchFileSave* fetch_file_save_alloc(const char* path) {
    RuvoString* folder = ruvo_string_alloc();
    folder_of(path, folder);
    const char* dir = ruvo_string_get_cstr(folder);
    const char* name = strrchr(path, '/');
    // The name test catches a path such as "/ext/": its folder "/ext" is accepted, but nothing
    // follows the last slash.
    if ((!within_volume(dir, "/ext") && !within_volume(dir, "/bkp")) || name == nullptr || name[1] == '\0') {
        RUVO_LOG_E(TAG, "File path must be within %s or %s: %s", "/ext", "/bkp", path);
        ruvo_string_free(folder);
        return nullptr;
    }
    Storage* storage = static_cast<Storage*>(ruvo_record_open(RECORD_STORAGE));
    bool ok = true;
    // The volume roots are never created here: for "/ext/a.bin" the folder is "/ext" and this step
    // is skipped.
    if (strcmp(dir, "/ext") != 0 && strcmp(dir, "/bkp") != 0 && !storage_dir_exists(dir) &&
        storage_common_mkdir(dir) != FSE_OK) {
        RUVO_LOG_E(TAG, "Failed to create staging root directory: %s", dir);
        ok = false;
    }
    // dir points into this string, so it can be freed only after the last use of dir.
    ruvo_string_free(folder);
    if (ok && storage_file_exists(path) && storage_common_remove(path) != FSE_OK) {
        RUVO_LOG_E(TAG, "Failed to remove existing temporary file: %s", path);
        ok = false;
    }
    File* file = nullptr;
    if (ok) {
        file = storage_file_alloc(storage);
        if (!storage_file_open(file, path, FSAM_WRITE, FSOM_CREATE_ALWAYS)) {
            RUVO_LOG_E(TAG, "Failed to open file for writing: %s", path);
            // The handle is freed here because the common failure exit below only closes the
            // record.
            storage_file_free(file);
            ok = false;
        }
    }
    if (!ok) {
        ruvo_record_close(RECORD_STORAGE);
        return nullptr;
    }
    RUVO_LOG_D(TAG, "Created file at: %s", path);
    FetchFileSave* save = static_cast<FetchFileSave*>(calloc(1, sizeof(FetchFileSave)));
    ruvo_check(save);
    save->storage = storage;
    save->file_handle = file;
    save->file_path = ruvo_string_alloc_set_str(path);
    return save;
}

bool fetch_file_save_write(FetchFileSave* save, const uint8_t* data, size_t size) {
    // An empty chunk counts as success and is accepted even when the file is no longer open.
    if (size == 0) {
        RUVO_LOG_W("Fetch", "No data received for file write");
        return true;
    }
    if (save->file_handle == nullptr || !storage_file_is_open(save->file_handle)) {
        RUVO_LOG_E(TAG, "File is not open for writing");
        return false;
    }
    const size_t written = storage_file_write(save->file_handle, data, size);
    // A short write is a failure, but the bytes already written stay in the file; the caller
    // decides whether to remove it.
    if (written != size) {
        RUVO_LOG_E(TAG, "Failed to write all data to file. Wrote %zu of %zu", written, size);
        return false;
    }
    return true;
}

// Closes the handle before deleting the file. The object itself survives and still needs
// fetch_file_save_free; a non-empty write after this returns false.
void fetch_file_save_remove(FetchFileSave* save) {
    if (save->file_handle != nullptr) {
        storage_file_close(save->file_handle);
        storage_file_free(save->file_handle);
        save->file_handle = nullptr;
    }
    const char* path = ruvo_string_get_cstr(save->file_path);
    if (storage_common_remove(path) == FSE_OK)
        RUVO_LOG_D(TAG, "Removed file: %s", path);
    else
        RUVO_LOG_E(TAG, "Failed to remove file: %s", path);
}

// Keeps the file on storage. After a remove the handle is null, so only the path, the record and
// the object are released.
void fetch_file_save_free(FetchFileSave* save) {
    if (save->file_handle != nullptr) {
        storage_file_close(save->file_handle);
        storage_file_free(save->file_handle);
    }
    ruvo_string_free(save->file_path);
    ruvo_record_close(RECORD_STORAGE);
    free(save);
}

} // extern "C"
