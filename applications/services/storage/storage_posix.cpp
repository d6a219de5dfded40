/* Descriptors of the C library's file calls, mapped to storage handles. */

#include "storage_posix.h"
#include "storage_i.h"

#include "core/check.h"
#include "core/log.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>

#include <map>

#define TAG "StoragePosix"

/* The newlib flag values the firmware's C library uses. */
#define POSIX_O_WRONLY 0x0001
#define POSIX_O_RDWR   0x0002
#define POSIX_O_APPEND 0x0008
#define POSIX_O_CREAT  0x0200
#define POSIX_O_TRUNC  0x0400
#define POSIX_S_IFREG  0x8000
// _open refuses a new file once the table holds this many, so the numbers handed out run from 0 to
// 65534.
#define POSIX_FD_MAX   65535U

typedef struct {
    Storage* storage;
    std::map<uint16_t, File*>* files;
} StoragePosix;

// One table for the whole program, null until storage_posix_api_init has run. The calls that need
// a handle check it first.
static StoragePosix* g_posix = NULL;

void storage_posix_api_init(Storage* storage) {
    ruvo_check(storage);
    ruvo_check(!g_posix);
    StoragePosix* posix = (StoragePosix*)malloc(sizeof(StoragePosix));
    posix->storage = storage;
    // The map is made with new because malloc runs no constructor; the struct around it holds
    // plain pointers and needs none.
    posix->files = new std::map<uint16_t, File*>();
    g_posix = posix;
}

// Turns a descriptor into its handle. An unknown number crashes here, so the callers have no error
// of their own to return for it.
static File* storage_posix_file(int fd) {
    ruvo_check(g_posix);
    // The key is cut to 16 bits, so 65536 would find descriptor 0; the range test below rejects
    // such a number before the result is used.
    auto it = g_posix->files->find((uint16_t)fd);
    if (fd < 0 || fd > (int)POSIX_FD_MAX || it == g_posix->files->end())
        ruvo_crash("Invalid file descriptor");
    return it->second;
}

int _open(const char* filename, int oflag) {
    ruvo_check(g_posix);
    ruvo_check(filename);
    File* file = storage_file_alloc(g_posix->storage);
    // Reading is the default because the C library's read-only flag is zero and cannot be tested
    // as a bit.
    FS_AccessMode access_mode = FSAM_READ;
    if (oflag & POSIX_O_WRONLY)
        access_mode = FSAM_WRITE;
    else if (oflag & POSIX_O_RDWR)
        access_mode = FSAM_READ_WRITE;
    FS_OpenMode open_mode = FSOM_OPEN_EXISTING;
    // The first matching flag wins, so append beats truncate, and truncate beats create. Mode "w"
    // sets create and truncate and gets FSOM_CREATE_ALWAYS; mode "a" sets create and append and
    // gets FSOM_OPEN_APPEND.
    if (oflag & POSIX_O_APPEND)
        open_mode = FSOM_OPEN_APPEND;
    else if (oflag & POSIX_O_TRUNC)
        open_mode = FSOM_CREATE_ALWAYS;
    else if (oflag & POSIX_O_CREAT)
        open_mode = FSOM_OPEN_ALWAYS;

    if (g_posix->files->size() < POSIX_FD_MAX &&
        storage_file_open(file, filename, access_mode, open_mode)) {
        // Takes the lowest unused number: with 0, 1 and 3 open, the next file gets 2. The size
        // test above guarantees a free one before fd could wrap.
        uint16_t fd = 0;
        while (g_posix->files->count(fd))
            fd++;
        (*g_posix->files)[fd] = file;
        RUVO_LOG_T(TAG, "Opened file %s, file %p", filename, (void*)file);
        return fd;
    }
    RUVO_LOG_T(
        TAG,
        "Failed to open file %s, flags in %d, access_mode %d, open_mode %d, error %d",
        filename,
        oflag,
        access_mode,
        open_mode,
        storage_file_get_error(file)
    );
    storage_file_free(file);
    return -1;
}

int _close(int fd) {
    File* file = storage_posix_file(fd);
    RUVO_LOG_T(TAG, "close %p", (void*)file);
    // The result is kept first, because the handle is freed and the number given up even when the
    // close fails. A failed _close must therefore not be repeated.
    bool closed = storage_file_close(file);
    storage_file_free(file);
    g_posix->files->erase((uint16_t)fd);
    return closed ? 0 : -1;
}

ssize_t _read(int fd, void* buf, size_t count) {
    File* file = storage_posix_file(fd);
    RUVO_LOG_T(TAG, "read %p, count %d", (void*)file, (int)count);
    return (ssize_t)storage_file_read(file, buf, count);
}

ssize_t _write(int fd, const void* buf, size_t count) {
    File* file = storage_posix_file(fd);
    RUVO_LOG_T(TAG, "write %p, count %d", (void*)file, (int)count);
    return (ssize_t)storage_file_write(file, buf, count);
}

// Turns whence and pos into an absolute target, seeks there from the start of the file and returns
// the position actually reached.
int _lseek(int fd, int pos, int whence) {
    File* file = storage_posix_file(fd);
    RUVO_LOG_T(TAG, "lseek %p, pos %d, whence %d", (void*)file, pos, whence);
    // Signed 64-bit values keep the sums below from wrapping: position 10 with pos -20 gives -10,
    // which is then refused, instead of a huge unsigned offset.
    const int64_t position = (uint32_t)storage_file_tell(file);
    const int64_t size = (uint32_t)storage_file_size(file);
    int64_t target = 0;
    switch (whence) {
    case SEEK_SET:
        target = pos;
        break;
    case SEEK_CUR:
        target = position + pos;
        break;
    case SEEK_END:
        // A target before the start becomes 0 here: size 100 with pos -150 gives 0, not an error.
        target = size + pos < 0 ? 0 : size + pos;
        break;
    default:
        target = 0;
        break;
    }
    /* The storage seek takes an unsigned 32-bit offset. */
    if (target < 0 || target > (int64_t)INT32_MAX)
        return -1;
    if (!storage_file_seek(file, (uint32_t)target, true))
        return -1;
    /* A file open for reading stops at its end. */
    return (int)(uint32_t)storage_file_tell(file);
}

int _fstat(int fd, struct stat* buf) {
    File* file = storage_posix_file(fd);
    RUVO_LOG_T(TAG, "fstat %p", (void*)file);
    // Only the mode and the size are filled in; the other fields read as zero.
    memset(buf, 0, sizeof(*buf));
    buf->st_mode = POSIX_S_IFREG;
    buf->st_size = (off_t)storage_file_size(file);
    return 0;
}

// Does not look in the table, so it answers 0 even for a number that is not open.
int _isatty(int fd) {
    (void)fd;
    return 0;
}

/* ---- FILE* over the descriptors ---- */

static ssize_t cookie_read(void* cookie, char* buf, size_t size) {
    // The cookie is the descriptor itself, stored in the pointer, so nothing has to be allocated
    // or freed for it. Descriptor 0 makes a null cookie, which is valid here.
    return _read((int)(intptr_t)cookie, buf, size);
}

static ssize_t cookie_write(void* cookie, const char* buf, size_t size) {
    return _write((int)(intptr_t)cookie, buf, size);
}

static int cookie_seek(void* cookie, off64_t* offset, int whence) {
    // _lseek takes an int, so an offset that does not fit is refused before the cast could cut it
    // to a different position.
    if (*offset < INT32_MIN || *offset > INT32_MAX)
        return -1;
    int result = _lseek((int)(intptr_t)cookie, (int)*offset, whence);
    if (result < 0)
        return -1;
    *offset = result;
    return 0;
}

static int cookie_close(void* cookie) {
    return _close((int)(intptr_t)cookie);
}

// Translates the mode to flags for _open and wraps the descriptor in a stream. "+" may stand
// anywhere in the mode, and "b" has no effect on the flags.
FILE* storage_posix_fopen(const char* path, const char* mode) {
    ruvo_check(path);
    ruvo_check(mode);
    int oflag = 0;
    const bool plus = strchr(mode, '+') != NULL;
    switch (mode[0]) {
    case 'r':
        oflag = plus ? POSIX_O_RDWR : 0;
        break;
    case 'w':
        oflag = (plus ? POSIX_O_RDWR : POSIX_O_WRONLY) | POSIX_O_CREAT | POSIX_O_TRUNC;
        break;
    case 'a':
        oflag = (plus ? POSIX_O_RDWR : POSIX_O_WRONLY) | POSIX_O_CREAT | POSIX_O_APPEND;
        break;
    default:
        return NULL;
    }
    int fd = _open(path, oflag);
    if (fd < 0)
        return NULL;
    cookie_io_functions_t io = {cookie_read, cookie_write, cookie_seek, cookie_close};
    FILE* stream = fopencookie((void*)(intptr_t)fd, mode, io);
    // The stream closes the descriptor only if it exists; without one the descriptor must be
    // closed here, or the file would stay open.
    if (!stream)
        _close(fd);
    return stream;
}
