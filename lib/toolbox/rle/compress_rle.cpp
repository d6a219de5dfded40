#include "compress_rle.h"

#include "core/check.h"

#include <string.h>

namespace {

constexpr size_t max_count = 127;

bool same(const uint8_t* src, size_t blk_size, size_t a, size_t b) {
    return memcmp(src + a * blk_size, src + b * blk_size, blk_size) == 0;
}

/* Blocks of the literal group starting at first: blocks that differ from their successor join
   with the equal ones held before them; a fourth equal pair in a row ends the group before
   the held ones, which then start a run. */
size_t literal_group(const uint8_t* src, size_t blk_size, size_t blocks, size_t first) {
    size_t n = 0, pending = 0;
    while (first + n + pending < blocks && n + pending < max_count) {
        size_t k = first + n + pending;
        bool differs = k == blocks - 1 || !same(src, blk_size, k, k + 1);
        if (differs) {
            n += pending + 1;
            pending = 0;
        } else if (++pending > 3) {
            break;
        }
    }
    return n ? n : 1;
}

} // namespace

bool rle_compress(
    const uint8_t* src,
    size_t src_len,
    uint8_t* dest,
    size_t dest_len,
    size_t blk_size,
    size_t* result_len
) {
    ruvo_check(src && dest && blk_size > 0);
    ruvo_check(dest_len > src_len);
    size_t blocks = src_len / blk_size;
    size_t i = 0, out = 0;
    while (i < blocks) {
        size_t run = 1;
        while (i + run < blocks && run < max_count && same(src, blk_size, i, i + run))
            run++;
        if (run >= 3) {
            if (out + 1 + blk_size >= dest_len)
                goto fail;
            dest[out++] = (uint8_t)run;
            memcpy(dest + out, src + i * blk_size, blk_size);
            out += blk_size;
            i += run;
            continue;
        }
        size_t n = literal_group(src, blk_size, blocks, i);
        if (out + 1 + n * blk_size >= dest_len)
            goto fail;
        dest[out++] = (uint8_t)(0x80 | n);
        memcpy(dest + out, src + i * blk_size, n * blk_size);
        out += n * blk_size;
        i += n;
    }
    if (result_len)
        *result_len = out;
    return true;
fail:
    if (result_len)
        *result_len = 0;
    return false;
}
