/*
 * Adapts the storage service, the kernel tick, the random generator and the log to the callbacks
 * the networking library expects. A successful open hands back a storage file as an opaque handle
 * together with a storage record reference, and the matching close gives up both. The outcome of
 * an open is kept per thread, so a caller can ask afterwards, on that same thread, whether the
 * path was busy. The clock shares one atomic value between all threads. A log line is built from
 * two calls: the prefix first, then the message, which adds the line end.
 */
#include "mongoose_glue.h"

#include <storage.h>

#include "core/kernel.h"
#include "core/log.h"
#include "core/record.h"

#include <ruvo_hal_random.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define TAG "MongooseGlue"

namespace {

/* Why the calling thread's last open through the table failed (FSE_OK after a success). */
thread_local FS_Error last_open_error = FSE_OK;

// Returns 0 when the path can't be looked up; an existing path always carries the read and write
// bits, so 0 can't be confused with a found one. Either output pointer may be null.
int fs_stat(const char* path, size_t* size, time_t* mtime) {
    RUVO_LOG_D(TAG, "fs_stat: %s", path);
    FileInfo info = {};
    if (storage_common_stat(path, &info) != FSE_OK) {
        return 0;
    }
    if (size != nullptr) {
        *size = (size_t)(uint32_t)info.size;
    }
    if (mtime != nullptr) {
        uint32_t stamp = 0;
        storage_common_timestamp(path, &stamp);
        *mtime = (time_t)stamp;
    }
    return MG_FS_READ | MG_FS_WRITE | (file_info_is_dir(&info) ? MG_FS_DIR : 0);
}

// The callback runs while the folder is still open, and the name it gets lies in a buffer the next
// entry overwrites, so it must copy what it keeps. A folder that can't be opened gives no calls
// and no error.
void fs_list(const char* path, void (*fn)(const char* name, void* userdata), void* userdata) {
    RUVO_LOG_D(TAG, "fs_list: %s", path);
    Storage* storage = (Storage*)ruvo_record_open(RECORD_STORAGE);
    File* dir = storage_file_alloc(storage);
    if (storage_dir_open_timeout(dir, path, HTTP_FS_BUSY_WAIT_MS)) {
        char name[255];
        while (storage_dir_read(dir, nullptr, name, sizeof(name))) {
            fn(name, userdata);
        }
    }
    storage_dir_close(dir);
    storage_file_free(dir);
    ruvo_record_close(RECORD_STORAGE);
}

void* fs_open(const char* path, int flags) {
    RUVO_LOG_D(TAG, "fs_open: %s (flags: 0x%x)", path, flags);
    if (flags & MG_FS_DIR) {
        RUVO_LOG_W(TAG, "TODO: %s MG_FS_DIR", "fs_open");
        return nullptr;
    }
    Storage* storage = (Storage*)ruvo_record_open(RECORD_STORAGE);
    File* file = storage_file_alloc(storage);
    // The write flag wins when both are set. Appending keeps existing content and creates a
    // missing file; reading needs the file to exist.
    bool opened = (flags & MG_FS_WRITE)
                      ? storage_file_open_timeout(file, path, FSAM_READ_WRITE, FSOM_OPEN_APPEND, HTTP_FS_BUSY_WAIT_MS)
                      : storage_file_open_timeout(file, path, FSAM_READ, FSOM_OPEN_EXISTING, HTTP_FS_BUSY_WAIT_MS);
    // The error is taken from the file object, so it has to be read before the failure path below
    // frees it.
    last_open_error = opened ? FSE_OK : storage_file_get_error(file);
    if (!opened) {
        storage_file_close(file);
        storage_file_free(file);
        ruvo_record_close(RECORD_STORAGE);
        return nullptr;
    }
    // The record stays open on purpose: fs_close releases it along with the file.
    return file;
}

void fs_close(void* fd) {
    RUVO_LOG_D(TAG, "fs_close: fd=%p", fd);
    File* file = static_cast<File*>(fd);
    storage_file_close(file);
    storage_file_free(file);
    ruvo_record_close(RECORD_STORAGE);
}

size_t fs_read(void* fd, void* buf, size_t len) {
    size_t result = storage_file_read(static_cast<File*>(fd), buf, len);
    RUVO_LOG_T(TAG, "fs_read: fd=%p, len=%zu, result=%zu", fd, len, result);
    return result;
}

size_t fs_write(void* fd, const void* buf, size_t len) {
    RUVO_LOG_T(TAG, "fs_write: fd=%p, len=%zu", fd, len);
    size_t result = storage_file_write(static_cast<File*>(fd), buf, len);
    RUVO_LOG_T(TAG, "fs_write: result=%zu", result);
    return result;
}

bool fs_seek(void* fd, size_t offset) {
    // The last argument makes the offset count from the start of the file, not from the current
    // position.
    bool result = storage_file_seek(static_cast<File*>(fd), (uint32_t)offset, true);
    RUVO_LOG_D(TAG, "fs_seek: fd=%p, offset=%zu, result=%zu", fd, offset, (size_t)result);
    return result;
}

bool fs_rename(const char* from, const char* to) {
    RUVO_LOG_D(TAG, "fs_rename: %s -> %s", from, to);
    RUVO_LOG_W(TAG, "TODO: %s", "fs_rename");
    return false;
}

bool fs_remove(const char* path) {
    RUVO_LOG_D(TAG, "fs_remove: %s", path);
    return storage_common_remove(path) == FSE_OK;
}

bool fs_mkdir(const char* path) {
    RUVO_LOG_D(TAG, "fs_mkdir: %s", path);
    FS_Error result = storage_common_mkdir(path);
    RUVO_LOG_D(TAG, "fs_mkdir: result=%d", (int)result);
    return result == FSE_OK;
}

} // namespace

// Filled by position, so the order must match the members of struct mg_fs.
struct mg_fs mg_fs_velmora = {
    fs_stat, fs_list, fs_open, fs_close, fs_read, fs_write, fs_seek, fs_rename, fs_remove, fs_mkdir,
};

extern "C" struct mg_fs* http_fs_get(void) {
    return &mg_fs_velmora;
}

extern "C" bool http_fs_last_open_was_busy(void) {
    return last_open_error == FSE_ALREADY_OPEN;
}

/* The kernel tick widened to 64 bits, so expiries stay ordered across its wrap. */
extern "C" uint64_t mg_millis(void) {
    static std::atomic<uint64_t> last{0};
    uint64_t previous = last.load();
    for (;;) {
        // Joins the upper half of the last value with the current tick. With a last value of
        // 0xFFFFFFF0 and a tick of 0x10 this gives 0x10, which is smaller, so adding 2^32 yields
        // 0x100000010. A wrap is noticed only if calls come less than a full tick range apart.
        uint64_t now = (previous & ~(uint64_t)0xffffffffu) | ruvo_get_tick();
        if (now < previous) {
            now += (uint64_t)1 << 32;
        }
        // On failure previous is reloaded with the other thread's value and the tick is read
        // again, so a stale tick is never taken for a wrap.
        if (last.compare_exchange_weak(previous, now)) {
            return now;
        }
    }
}

extern "C" bool mg_random(void* buf, size_t len) {
    if (len > 0) {
        ruvo_hal_random_fill_buf(static_cast<uint8_t*>(buf), (uint32_t)len);
    }
    return true;
}

extern "C" void mg_log_prefix(int level, const char* file, int line, const char* fname) {
    (void)file;
    const char* colour = "\033[0m";
    const char* letter = " ";
    switch (level) {
    case 1: colour = "\033[0;31m"; letter = "E"; break;
    case 2: colour = "\033[0;32m"; letter = "I"; break;
    case 3: colour = "\033[0;34m"; letter = "D"; break;
    case 4: colour = "\033[0;35m"; letter = "T"; break;
    default: break;
    }
    char text[192];
    // Ends without a line break, since mg_log continues the same line. Text beyond 191 characters
    // is cut.
    snprintf(text, sizeof(text), "%lu %s[%s][%s] \033[0m%s:%u ", (unsigned long)ruvo_get_tick(), colour, letter,
             "Mongoose", fname, (unsigned)line);
    ruvo_log_puts(text);
}

extern "C" void mg_log(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // The library's own formatter is needed for its %m conversions. It returns a heap string,
    // freed below; when it returns null, only the line end is written.
    char* text = mg_vmprintf(fmt, &ap);
    va_end(ap);
    if (text != nullptr) {
        ruvo_log_puts(text);
        free(text);
    }
    ruvo_log_puts("\r\n");
}
