/*
 * Reads and writes 16-bit NCM transfer blocks, where a header points to a table (NDP) whose
 * entries give each datagram's offset and length inside the block. Fields are handled byte by byte
 * in little-endian order, so buffers need no alignment. Parsing reports positions and copies no
 * payload, so the block must outlive the results. Building fills in the header and a single table;
 * the payload is the caller's to place.
 */
#include "ncm_ntb.h"

namespace {

uint16_t rd16(const uint8_t* p) {
    return (uint16_t)(p[0] | p[1] << 8);
}

uint32_t rd32(const uint8_t* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

void wr16(uint8_t* p, uint16_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

void wr32(uint8_t* p, uint32_t v) {
    wr16(p, (uint16_t)v);
    wr16(p + 2, (uint16_t)(v >> 16));
}

/* A block holds few NDPs; a longer chain is a loop or garbage. */
#define NCM_MAX_NDP_CHAIN 8

} // namespace

// Returns the number of datagrams stored, or -1 for a malformed block. Entries beyond max are
// still range-checked but not stored. On -1, out may already hold entries from before the bad one.
extern "C" int ncm_ntb16_parse(const uint8_t* ntb, uint32_t size, ncm_datagram_t* out, int max) {
    if (ntb == nullptr || size < NCM_NTH16_LENGTH)
        return -1;
    if (rd32(ntb) != NCM_NTH16_SIGNATURE || rd16(ntb + 4) != NCM_NTH16_LENGTH)
        return -1;
    const uint32_t block_len = rd16(ntb + 8);
    if (block_len < NCM_NTH16_LENGTH || block_len > size)
        return -1;
    uint32_t ndp = rd16(ntb + 10);
    if (ndp == 0)
        return -1;
    int count = 0;
    for (int hops = 0; ndp != 0; hops++) {
        if (hops >= NCM_MAX_NDP_CHAIN)
            return -1;
        // The sums are 32-bit while each operand is at most 65535, so they cannot wrap past the
        // bounds check.
        if (ndp < NCM_NTH16_LENGTH || (ndp & 3) != 0 || ndp + 8 > block_len)
            return -1;
        if (rd32(ntb + ndp) != NCM_NDP16_SIGNATURE_NCM0)
            return -1;
        const uint32_t ndp_len = rd16(ntb + ndp + 4);
        if (ndp_len < NCM_NDP16_MIN_LENGTH || (ndp_len & 3) != 0 || ndp + ndp_len > block_len)
            return -1;
        const uint32_t next = rd16(ntb + ndp + 6);
        const uint32_t entries = (ndp_len - 8) / 4;
        for (uint32_t i = 0; i < entries; i++) {
            const uint8_t* e = ntb + ndp + 8 + 4 * i;
            const uint32_t index = rd16(e);
            const uint32_t length = rd16(e + 2);
            // A zero index or length ends this table early; the chain then continues with the next
            // one.
            if (index == 0 || length == 0)
                break;
            if (index < NCM_NTH16_LENGTH || index + length > block_len)
                return -1;
            if (count < max) {
                out[count].offset = (uint16_t)index;
                out[count].length = (uint16_t)length;
                count++;
            }
        }
        ndp = next;
    }
    return count;
}

extern "C" void ncm_ntb16_finish(uint8_t* ntb, uint16_t block_len, uint16_t sequence, const ncm_datagram_t* datagrams, int count) {
    wr32(ntb, NCM_NTH16_SIGNATURE);
    wr16(ntb + 4, NCM_NTH16_LENGTH);
    wr16(ntb + 6, sequence);
    wr16(ntb + 8, block_len);
    wr16(ntb + 10, NCM_NTH16_LENGTH);
    uint8_t* ndp = ntb + NCM_NTH16_LENGTH;
    wr32(ndp, NCM_NDP16_SIGNATURE_NCM0);
    // The extra entry is the zero terminator: two datagrams give 8 + 4 * 3 = 20 bytes. Datagram
    // offsets must lie beyond this table or it overwrites them.
    wr16(ndp + 4, (uint16_t)(8 + 4 * (count + 1)));
    wr16(ndp + 6, 0);
    for (int i = 0; i < count; i++) {
        wr16(ndp + 8 + 4 * i, datagrams[i].offset);
        wr16(ndp + 10 + 4 * i, datagrams[i].length);
    }
    wr16(ndp + 8 + 4 * count, 0);
    wr16(ndp + 10 + 4 * count, 0);
}
