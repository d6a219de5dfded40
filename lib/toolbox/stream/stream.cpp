/*
 * Forwards each stream operation to the implementation's table and builds rewind and copying on
 * top of those calls. The copy functions know nothing of the two streams' kinds, so they work
 * between different ones.
 */
#include "stream.h"

#include "core/check.h"

#define STREAM_COPY_BUFFER_SIZE 512

// Every forwarded call passes here, so the null check is made before the table is read.
static const StreamVTable* stream_vtable(Stream* stream) {
    ruvo_check(stream);
    return stream->vtable;
}

void stream_free(Stream* stream) {
    stream_vtable(stream)->free(stream);
}

bool stream_eof(Stream* stream) {
    return stream_vtable(stream)->eof(stream);
}

void stream_clean(Stream* stream) {
    stream_vtable(stream)->clean(stream);
}

bool stream_seek(Stream* stream, int32_t offset, StreamOffset offset_type) {
    return stream_vtable(stream)->seek(stream, offset, offset_type);
}

size_t stream_tell(Stream* stream) {
    return stream_vtable(stream)->tell(stream);
}

size_t stream_size(Stream* stream) {
    return stream_vtable(stream)->size(stream);
}

size_t stream_write(Stream* stream, const uint8_t* data, size_t size) {
    return stream_vtable(stream)->write(stream, data, size);
}

size_t stream_read(Stream* stream, uint8_t* data, size_t size) {
    return stream_vtable(stream)->read(stream, data, size);
}

bool stream_delete_and_insert(
    Stream* stream, size_t delete_size, StreamWriteCB write_callback, const void* ctx
) {
    return stream_vtable(stream)->delete_and_insert(stream, delete_size, write_callback, ctx);
}

bool stream_rewind(Stream* stream) {
    return stream_seek(stream, 0, StreamOffsetFromStart);
}

// Moves at most 512 bytes at a time: 3000 bytes take five full chunks and one of 440.
size_t stream_copy(Stream* from, Stream* to, size_t size) {
    ruvo_check(from);
    ruvo_check(to);
    uint8_t buffer[STREAM_COPY_BUFFER_SIZE];
    size_t copied = 0;
    while (copied < size) {
        size_t chunk = size - copied < sizeof(buffer) ? size - copied : sizeof(buffer);
        size_t got = stream_read(from, buffer, chunk);
        // A short read drops its bytes, though the source has already moved past them.
        if (got < chunk)
            break;
        if (stream_write(to, buffer, got) < got)
            break;
        copied += got;
    }
    return copied;
}

// The target is overwritten from its start but not truncated, so older bytes beyond the copied
// size stay.
size_t stream_copy_full(Stream* from, Stream* to) {
    if (!stream_rewind(from) || !stream_rewind(to))
        return 0;
    return stream_copy(from, to, stream_size(from));
}
