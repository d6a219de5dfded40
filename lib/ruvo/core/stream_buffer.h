/* This folder is on the include path of every user of the core runtime, so this header also
 * stands in for the kernel's <stream_buffer.h>: it passes that one on first. */
#include_next <stream_buffer.h>

#ifndef RUVO_STREAM_BUFFER_H
#define RUVO_STREAM_BUFFER_H

/* Byte stream between one writer and one reader; watchable by an event loop. */

#include "core_defines.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RuvoStreamBuffer RuvoStreamBuffer;

/* Holds `size` bytes; a blocked reader wakes once `trigger_level` bytes wait (0 counts as 1). */
RuvoStreamBuffer* ruvo_stream_buffer_alloc(size_t size, size_t trigger_level);
void ruvo_stream_buffer_free(RuvoStreamBuffer* stream_buffer);
/* Answers the bytes written; never waits from an interrupt. */
size_t ruvo_stream_buffer_send(
    RuvoStreamBuffer* stream_buffer, const void* data, size_t length, uint32_t timeout
);
/* Answers the bytes read; never waits from an interrupt. */
size_t ruvo_stream_buffer_receive(
    RuvoStreamBuffer* stream_buffer, void* data, size_t length, uint32_t timeout
);
size_t ruvo_stream_buffer_bytes_available(RuvoStreamBuffer* stream_buffer);
size_t ruvo_stream_buffer_spaces_available(RuvoStreamBuffer* stream_buffer);

extern const RuvoEventLoopContract ruvo_stream_buffer_event_loop_contract;

#ifdef __cplusplus
}
#endif

#endif
