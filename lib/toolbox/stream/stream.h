#pragma once

/* A byte sequence with a position behind a table of operations; the generic functions work on
 * any implementation. A null stream stops the system. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    StreamOffsetFromCurrent = 0,
    StreamOffsetFromStart = 1,
    StreamOffsetFromEnd = 2,
} StreamOffset;

typedef struct Stream Stream;
typedef struct StreamVTable StreamVTable;

/* Writes the new bytes into the stream it is given. */
typedef bool (*StreamWriteCB)(Stream* stream, const void* context);

struct StreamVTable {
    void (*free)(Stream* stream);
    bool (*eof)(Stream* stream);
    void (*clean)(Stream* stream);
    bool (*seek)(Stream* stream, int32_t offset, StreamOffset offset_type);
    size_t (*tell)(Stream* stream);
    size_t (*size)(Stream* stream);
    size_t (*write)(Stream* stream, const uint8_t* data, size_t size);
    size_t (*read)(Stream* stream, uint8_t* data, size_t size);
    bool (*delete_and_insert
    )(Stream* stream, size_t delete_size, StreamWriteCB write_callback, const void* ctx);
};

struct Stream {
    const StreamVTable* vtable;
};

void stream_free(Stream* stream);
bool stream_eof(Stream* stream);
void stream_clean(Stream* stream);
bool stream_seek(Stream* stream, int32_t offset, StreamOffset offset_type);
size_t stream_tell(Stream* stream);
size_t stream_size(Stream* stream);
size_t stream_write(Stream* stream, const uint8_t* data, size_t size);
size_t stream_read(Stream* stream, uint8_t* data, size_t size);
/* Replaces delete_size bytes at the position by what the callback writes (none: deletes). */
bool stream_delete_and_insert(
    Stream* stream, size_t delete_size, StreamWriteCB write_callback, const void* ctx
);
bool stream_rewind(Stream* stream);
/* Counts only the chunks read and written in full. */
size_t stream_copy(Stream* from, Stream* to, size_t size);
/* Both streams from the start: all of `from`. */
size_t stream_copy_full(Stream* from, Stream* to);

#ifdef __cplusplus
}
#endif
