/* The device's work per NTB, for callgrind: unpacking a full received block into pool buffers as
 * the receive path does, and packing a full block of frames from pbufs as the transmit path does.
 * Usage: usb_ntb_probe <unpack|pack> <iterations>. */

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <lwip/init.h>
#include <lwip/pbuf.h>

#include "ncm_ntb.h"

namespace {

#define BLOCK_SIZE   8192
#define FRAME_SIZE   1514
#define FRAMES       5
#define FIRST_OFFSET 48 /* header 12, NDP with room for 8 datagrams */

std::vector<uint8_t> full_block() {
    std::vector<uint8_t> block(BLOCK_SIZE, 0);
    ncm_datagram_t d[FRAMES];
    uint32_t offset = FIRST_OFFSET;
    for (int i = 0; i < FRAMES; i++) {
        d[i].offset = (uint16_t)offset;
        d[i].length = FRAME_SIZE;
        for (int b = 0; b < FRAME_SIZE; b++)
            block[offset + b] = (uint8_t)(i + b);
        offset = (offset + FRAME_SIZE + 3) & ~3u;
    }
    ncm_ntb16_finish(block.data(), (uint16_t)offset, 0, d, FRAMES);
    block.resize(offset);
    return block;
}

/* Receive: parse, then one pool buffer per frame behind the 2-byte pad. */
void unpack(const std::vector<uint8_t>& block) {
    ncm_datagram_t d[16];
    const int n = ncm_ntb16_parse(block.data(), (uint32_t)block.size(), d, 16);
    for (int i = 0; i < n; i++) {
        struct pbuf* p = pbuf_alloc(PBUF_RAW, (u16_t)(d[i].length + ETH_PAD_SIZE), PBUF_POOL);
        if (p == nullptr)
            abort();
        pbuf_remove_header(p, ETH_PAD_SIZE);
        pbuf_take(p, block.data() + d[i].offset, d[i].length);
        pbuf_add_header(p, ETH_PAD_SIZE);
        pbuf_free(p);
    }
}

/* Transmit: each frame's chain copied in at its aligned place, then the table. */
void pack(struct pbuf* const* frames, uint8_t* block) {
    ncm_datagram_t d[FRAMES];
    uint32_t offset = FIRST_OFFSET;
    for (int i = 0; i < FRAMES; i++) {
        pbuf_remove_header(frames[i], ETH_PAD_SIZE);
        d[i].offset = (uint16_t)offset;
        d[i].length = pbuf_copy_partial(frames[i], block + offset, frames[i]->tot_len, 0);
        pbuf_add_header(frames[i], ETH_PAD_SIZE);
        offset = (offset + d[i].length + 3) & ~3u;
    }
    ncm_ntb16_finish(block, (uint16_t)offset, 1, d, FRAMES);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3)
        return 2;
    const long iterations = atol(argv[2]);
    lwip_init();
    const std::vector<uint8_t> block = full_block();
    if (strcmp(argv[1], "unpack") == 0) {
        for (long i = 0; i < iterations; i++)
            unpack(block);
    } else if (strcmp(argv[1], "pack") == 0) {
        struct pbuf* frames[FRAMES];
        for (int i = 0; i < FRAMES; i++) {
            frames[i] = pbuf_alloc(PBUF_RAW, FRAME_SIZE + ETH_PAD_SIZE, PBUF_POOL);
            pbuf_take(frames[i], block.data(), FRAME_SIZE + ETH_PAD_SIZE);
        }
        std::vector<uint8_t> out(BLOCK_SIZE);
        for (long i = 0; i < iterations; i++)
            pack(frames, out.data());
        for (struct pbuf* p : frames)
            pbuf_free(p);
    } else {
        return 2;
    }
    printf("%zu\n", block.size());
    return 0;
}
