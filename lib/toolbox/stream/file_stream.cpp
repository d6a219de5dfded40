/*
 * Puts a storage file behind the operation table of a stream. The generic functions call through
 * the table, and each entry gets its FileStream back from the plain Stream pointer after checking
 * that the table is this one. Position and size are asked of the file handle each time, so nothing
 * here can go stale. A stream is allocated, then opened on a path, and only then read, written or
 * moved; replacing bytes in the middle uses a second stream of the same kind on a scratch file.
 */
#include "file_stream.h"

#include "core/check.h"
#include "core/string.h"

#include <stdlib.h>

// The base has to stay the first member, because file_stream_of casts the Stream pointer straight
// to this type. The storage is kept for allocating the scratch stream and is not owned.
typedef struct {
    Stream stream_base;
    Storage* storage;
    File* file;
} FileStream;

extern const StreamVTable file_stream_vtable;

// The table's address serves as the type tag: a null stream or one of another implementation stops
// at the checks before the cast.
static FileStream* file_stream_of(Stream* stream) {
    ruvo_check(stream);
    ruvo_check(stream->vtable == &file_stream_vtable);
    return (FileStream*)stream;
}

static void file_stream_free(Stream* stream) {
    FileStream* self = file_stream_of(stream);
    storage_file_free(self->file);
    free(self);
}

static bool file_stream_eof(Stream* stream) {
    return storage_file_eof(file_stream_of(stream)->file);
}

static bool file_stream_seek(Stream* stream, int32_t offset, StreamOffset offset_type) {
    File* file = file_stream_of(stream)->file;
    // Widened to 64 bits so that adding a negative offset can go below zero and be seen: position
    // 6 and offset -10 give -4.
    const int64_t position = (uint32_t)storage_file_tell(file);
    const int64_t size = (uint32_t)storage_file_size(file);
    // Stays -1 for an unknown offset type, which is then treated like a target before the start.
    int64_t target = -1;
    switch (offset_type) {
    case StreamOffsetFromStart:
        target = offset < 0 ? -1 : offset;
        break;
    case StreamOffsetFromEnd:
        target = size + offset;
        break;
    case StreamOffsetFromCurrent:
        target = position + offset;
        break;
    }
    if (target < 0) {
        storage_file_seek(file, 0, true);
        return false;
    }
    // A target outside the file moves to the nearer end and returns false: in 10 bytes, offset 20
    // from the start lands on 10. The end itself is a valid target.
    if (target > size) {
        storage_file_seek(file, (uint32_t)size, true);
        return false;
    }
    return storage_file_seek(file, (uint32_t)target, true);
}

static size_t file_stream_tell(Stream* stream) {
    return (uint32_t)storage_file_tell(file_stream_of(stream)->file);
}

static size_t file_stream_size(Stream* stream) {
    return (uint32_t)storage_file_size(file_stream_of(stream)->file);
}

static size_t file_stream_write(Stream* stream, const uint8_t* data, size_t size) {
    return storage_file_write(file_stream_of(stream)->file, data, size);
}

static size_t file_stream_read(Stream* stream, uint8_t* data, size_t size) {
    return storage_file_read(file_stream_of(stream)->file, data, size);
}

static void file_stream_clean(Stream* stream) {
    File* file = file_stream_of(stream)->file;
    // The truncation cuts at the current position, so without this seek the bytes before it would
    // remain.
    storage_file_seek(file, 0, true);
    storage_file_truncate(file);
}

/* Rebuilds the stream through a scratch file on /ext: head, inserted bytes, kept tail. */
static bool file_stream_delete_and_insert(
    Stream* stream, size_t delete_size, StreamWriteCB write_callback, const void* ctx
) {
    FileStream* self = file_stream_of(stream);
    bool result = false;
    RuvoString* name = ruvo_string_alloc();
    // Gives a free name without folder or extension; the full path is put together next.
    storage_get_next_filename(STORAGE_EXT_PATH_PREFIX, ".scratch", ".pad", name, 255);
    RuvoString* scratch_path =
        ruvo_string_alloc_printf(STORAGE_EXT_PATH_PREFIX "/%s.pad", ruvo_string_get_cstr(name));
    Stream* scratch = file_stream_alloc(self->storage);

    do {
        if (!file_stream_open(
                scratch, ruvo_string_get_cstr(scratch_path), FSAM_READ_WRITE, FSOM_CREATE_NEW
            ))
            break;
        // Taken before the rewind, which loses the position.
        const size_t position = stream_tell(stream);
        const size_t size = stream_size(stream);
        if (!stream_rewind(stream))
            break;
        if (stream_copy(stream, scratch, position) != position)
            break;
        const size_t rest = size - position;
        // No more than what is left can be deleted: at 4 of 6 bytes, asking for 100 deletes 2 and
        // keeps 0.
        const size_t deleted = delete_size < rest ? delete_size : rest;
        const size_t kept = rest - deleted;
        // The scratch stream stands right after the head, so the callback's bytes land in place.
        // If it fails, the original content has not been touched yet.
        if (write_callback && !write_callback(scratch, ctx))
            break;
        // Also the final position in the rebuilt stream, just after the inserted bytes: a head of
        // 3 and 2 new bytes give 5.
        const size_t insert_end = stream_tell(scratch);
        if (!stream_seek(stream, (int32_t)(position + deleted), StreamOffsetFromStart))
            break;
        if (stream_copy(stream, scratch, kept) != kept)
            break;
        const size_t total = stream_size(scratch);
        if (!stream_rewind(scratch) || !stream_rewind(stream))
            break;
        if (stream_copy(scratch, stream, total) != total)
            break;
        // The copy ended at the new total, so this drops the old bytes left over when the result
        // is shorter.
        storage_file_truncate(self->file);
        result = stream_seek(stream, (int32_t)insert_end, StreamOffsetFromStart);
    } while (0);

    // Reached from every exit of the loop; the scratch stream goes before its file is removed.
    stream_free(scratch);
    storage_simply_remove(ruvo_string_get_cstr(scratch_path));
    ruvo_string_free(scratch_path);
    ruvo_string_free(name);
    return result;
}

const StreamVTable file_stream_vtable = {
    .free = file_stream_free,
    .eof = file_stream_eof,
    .clean = file_stream_clean,
    .seek = file_stream_seek,
    .tell = file_stream_tell,
    .size = file_stream_size,
    .write = file_stream_write,
    .read = file_stream_read,
    .delete_and_insert = file_stream_delete_and_insert,
};

// The result has no file open yet and is released with stream_free, which also frees the file
// handle.
Stream* file_stream_alloc(Storage* storage) {
    ruvo_check(storage);
    FileStream* self = (FileStream*)malloc(sizeof(FileStream));
    self->stream_base.vtable = &file_stream_vtable;
    self->storage = storage;
    self->file = storage_file_alloc(storage);
    return &self->stream_base;
}

bool file_stream_open(
    Stream* stream, const char* path, FS_AccessMode access_mode, FS_OpenMode open_mode
) {
    return storage_file_open(file_stream_of(stream)->file, path, access_mode, open_mode);
}

bool file_stream_close(Stream* stream) {
    return storage_file_close(file_stream_of(stream)->file);
}

FS_Error file_stream_get_error(Stream* stream) {
    return storage_file_get_error(file_stream_of(stream)->file);
}
