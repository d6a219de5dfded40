// Compressed bytes from the input through the stream decoder: the first two bytes choose the
// window and lookahead (any values, refused ones included), the rest is the compressed source,
// read in odd-sized pieces with seeks forward and a rewind.
#include <compress.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace {

struct Source {
    const uint8_t* data;
    size_t size;
    size_t at;
};

int32_t read_source(void* context, uint8_t* buffer, size_t size) {
    Source* s = static_cast<Source*>(context);
    const size_t n = size < s->size - s->at ? size : s->size - s->at;
    memcpy(buffer, s->data + s->at, n);
    s->at += n;
    return (int32_t)n;
}

/* Twice the largest window: enough to reach every back-reference and the window's wrap, while a
 * few input bytes that expand without end cost little. */
constexpr size_t kOutputLimit = 1u << 16;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const CompressConfigHeatshrink config = {
        (uint16_t)(data[0] & 0x1F), (uint16_t)(data[1] & 0x1F), (uint16_t)(1 + data[1] % 97)};
    Source source = {data + 2, size - 2, 0};
    CompressStreamDecoder* decoder =
        compress_stream_decoder_alloc(CompressTypeHeatshrink, &config, read_source, &source);
    uint8_t out[300];
    size_t total = 0;
    for (size_t piece = 1; total < kOutputLimit; piece = piece * 7 % 293 + 1) {
        if (!compress_stream_decoder_read(decoder, out, piece))
            break;
        total += piece;
        if (compress_stream_decoder_tell(decoder) != total)
            abort();
        if (piece % 5 == 0) {
            if (!compress_stream_decoder_seek(decoder, total + piece))
                break;
            total += piece;
        }
    }
    source.at = 0;
    if (compress_stream_decoder_rewind(decoder) && compress_stream_decoder_tell(decoder) != 0)
        abort();
    compress_stream_decoder_read(decoder, out, sizeof(out));
    compress_stream_decoder_free(decoder);
    return 0;
}
