#pragma once

/* Streaming decompression with a forward-only read position: bytes come out in order, a seek
 * only skips ahead, and a rewind starts over (the caller moves its source back to the start of
 * the compressed data). A null decoder stops the system. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    CompressTypeHeatshrink = 0,
} CompressType;

typedef struct {
    uint16_t window_sz2;
    uint16_t lookahead_sz2;
    uint16_t input_buffer_sz;
} CompressConfigHeatshrink;

/* Fills buffer with up to size bytes of the compressed source; answers the count, 0 at its
 * end. */
typedef int32_t (*CompressIoCallback)(void* context, uint8_t* buffer, size_t size);

typedef struct CompressStreamDecoder CompressStreamDecoder;

/* config is a CompressConfigHeatshrink. A window or lookahead the decoder refuses makes every
 * read fail. */
CompressStreamDecoder* compress_stream_decoder_alloc(
    CompressType type, const void* config, CompressIoCallback read_cb, void* read_context
);
void compress_stream_decoder_free(CompressStreamDecoder* decoder);

/* Exactly size bytes into out; false on a decoder error or when the source ends first. */
bool compress_stream_decoder_read(CompressStreamDecoder* decoder, uint8_t* out, size_t size);
/* Skips forward to the decompressed position; a position behind the current one stops the
 * system. */
bool compress_stream_decoder_seek(CompressStreamDecoder* decoder, size_t position);
/* Decompressed bytes delivered so far. */
size_t compress_stream_decoder_tell(CompressStreamDecoder* decoder);
bool compress_stream_decoder_rewind(CompressStreamDecoder* decoder);

#ifdef __cplusplus
}
#endif
