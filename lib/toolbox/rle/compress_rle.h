#pragma once

/* Run-length encoding of fixed-size blocks. Records: a control byte c, then
   - c & 0x80: a literal group, c & 0x7F (1-127) blocks as they are;
   - otherwise a run: one block standing for c (3-127) copies of itself.
   Input bytes after the last whole block are not encoded. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Encodes src into dest; the output must end strictly before dest_len. src and dest must not
   be null, blk_size not 0 and dest_len must exceed src_len. Answers false (result_len 0) when
   the output does not fit. */
bool rle_compress(
    const uint8_t* src,
    size_t src_len,
    uint8_t* dest,
    size_t dest_len,
    size_t blk_size,
    size_t* result_len
);

#ifdef __cplusplus
}
#endif
