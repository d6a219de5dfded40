/*
 * Turns a compressed byte source into exact-size, in-order reads of the decompressed bytes. A read
 * polls the heatshrink decoder for output; when that runs dry it refills decode_buffer through the
 * caller's callback, sinks the bytes into the decoder and polls again. stream_position counts
 * delivered output, decode_buffer_position the input still waiting, and a rewind clears both. A
 * seek is a read into a scratch buffer, so it costs as much as decompressing the skipped part.
 */
#include "compress.h"

#include "core/check.h"

#include <heatshrink_decoder.h>

#include <stdlib.h>
#include <string.h>

struct CompressStreamDecoder {
    heatshrink_decoder* decoder; /* null when the configuration was refused */
    // Moves on when a read delivers its full size; a failed read does not add to it.
    size_t stream_position;
    size_t decode_buffer_size;
    // Bytes waiting at the front of decode_buffer, and so also the offset where the next refill
    // goes.
    size_t decode_buffer_position;
    uint8_t* decode_buffer;
    CompressIoCallback read_cb;
    void* read_context;
};

CompressStreamDecoder* compress_stream_decoder_alloc(
    CompressType type, const void* config, CompressIoCallback read_cb, void* read_context
) {
    ruvo_check(type == CompressTypeHeatshrink);
    ruvo_check(config);
    ruvo_check(read_cb);
    const CompressConfigHeatshrink* hs_config = (const CompressConfigHeatshrink*)config;
    ruvo_check(hs_config->input_buffer_sz > 0);

    CompressStreamDecoder* self = (CompressStreamDecoder*)calloc(1, sizeof(CompressStreamDecoder));
    // The config holds 16-bit sizes but the decoder takes 8 bits: without this test 264 would be
    // cut to 8 and pass as a valid window. A refused size leaves decoder null, which a read
    // answers with false.
    if (hs_config->window_sz2 <= UINT8_MAX && hs_config->lookahead_sz2 <= UINT8_MAX) {
        self->decoder = heatshrink_decoder_alloc(
            hs_config->input_buffer_sz,
            (uint8_t)hs_config->window_sz2,
            (uint8_t)hs_config->lookahead_sz2
        );
    }
    self->decode_buffer_size = hs_config->input_buffer_sz;
    self->decode_buffer = (uint8_t*)malloc(self->decode_buffer_size);
    self->read_cb = read_cb;
    self->read_context = read_context;
    return self;
}

void compress_stream_decoder_free(CompressStreamDecoder* self) {
    ruvo_check(self);
    if (self->decoder)
        heatshrink_decoder_free(self->decoder);
    free(self->decode_buffer);
    free(self);
}

/* Sinks as much of the waiting input as the decoder takes and keeps the rest at the front.
   Answers the count sunk, or -1 on a sink error. */
static int64_t compress_stream_decoder_sink(CompressStreamDecoder* self) {
    size_t sunk_total = 0;
    // The decoder may take less than offered, so the rest is offered again until it is full or
    // takes nothing.
    while (sunk_total < self->decode_buffer_position) {
        size_t sunk = 0;
        const HSD_sink_res res = heatshrink_decoder_sink(
            self->decoder,
            self->decode_buffer + sunk_total,
            self->decode_buffer_position - sunk_total,
            &sunk
        );
        if (res < 0)
            return -1;
        if (res == HSDR_SINK_FULL || sunk == 0)
            break;
        sunk_total += sunk;
    }
    if (sunk_total > 0) {
        // The ranges overlap when less than half was sunk: with 10 waiting and 3 sunk, 7 bytes
        // move from offset 3 to 0, hence memmove.
        memmove(
            self->decode_buffer,
            self->decode_buffer + sunk_total,
            self->decode_buffer_position - sunk_total
        );
        self->decode_buffer_position -= sunk_total;
    }
    return (int64_t)sunk_total;
}

bool compress_stream_decoder_read(CompressStreamDecoder* self, uint8_t* out, size_t size) {
    ruvo_check(self);
    if (!self->decoder)
        return false;
    size_t done = 0;
    bool source_ended = false;
    for (;;) {
        size_t polled = 0;
        // Polling comes first because the decoder may still hold output from input sunk by an
        // earlier read.
        const HSD_poll_res poll =
            heatshrink_decoder_poll(self->decoder, out + done, size - done, &polled);
        if (poll < 0)
            return false;
        done += polled;
        if (done == size) {
            self->stream_position += size;
            return true;
        }

        /* The decoder has used up its input. */
        if (!source_ended && self->decode_buffer_position < self->decode_buffer_size) {
            const int32_t got = self->read_cb(
                self->read_context,
                self->decode_buffer + self->decode_buffer_position,
                self->decode_buffer_size - self->decode_buffer_position
            );
            // A negative answer counts as the end too. The flag lasts for this call, so a later
            // read asks the source again.
            if (got <= 0)
                source_ended = true;
            else
                self->decode_buffer_position += (size_t)got;
        }
        const int64_t sunk = compress_stream_decoder_sink(self);
        if (sunk < 0)
            return false;
        // Input sunk in this pass may still give output, so the end is declared after a pass that
        // neither polled nor sunk anything.
        if (source_ended && self->decode_buffer_position == 0 && sunk == 0 && polled == 0)
            return false; /* the stream ended early */
    }
}

bool compress_stream_decoder_seek(CompressStreamDecoder* self, size_t position) {
    ruvo_check(self);
    ruvo_check(position >= self->stream_position);
    if (position == self->stream_position)
        return true;
    uint8_t* scratch = (uint8_t*)malloc(self->decode_buffer_size);
    bool result = true;
    while (result && self->stream_position < position) {
        // Skipping 50001 bytes with a 16384-byte buffer takes three full pieces and one of 849.
        size_t piece = position - self->stream_position;
        if (piece > self->decode_buffer_size)
            piece = self->decode_buffer_size;
        result = compress_stream_decoder_read(self, scratch, piece);
    }
    free(scratch);
    return result;
}

size_t compress_stream_decoder_tell(CompressStreamDecoder* self) {
    ruvo_check(self);
    return self->stream_position;
}

bool compress_stream_decoder_rewind(CompressStreamDecoder* self) {
    ruvo_check(self);
    if (self->decoder)
        heatshrink_decoder_reset(self->decoder);
    // Waiting input belongs to the old place in the source, so it has to go together with the
    // decoder's state.
    self->stream_position = 0;
    self->decode_buffer_position = 0;
    return true;
}
