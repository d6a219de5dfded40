#pragma once

/* Builds NTB16 blocks as a host's driver lays them out, with knobs to break each rule. */

#include <cstdint>
#include <cstring>
#include <vector>

namespace ntb_test {

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes& b, size_t at, uint32_t v) {
    b[at] = (uint8_t)v;
    b[at + 1] = (uint8_t)(v >> 8);
}

inline void put32(Bytes& b, size_t at, uint32_t v) {
    put16(b, at, v);
    put16(b, at + 2, v >> 16);
}

/* Header at 0, NDP at 12, datagrams 4-aligned after it. */
inline Bytes build_ntb(const std::vector<Bytes>& frames) {
    const size_t ndp_len = 8 + 4 * (frames.size() + 1);
    Bytes b(12 + ndp_len, 0);
    std::vector<std::pair<size_t, size_t>> table;
    for (const Bytes& f : frames) {
        b.resize((b.size() + 3) & ~(size_t)3, 0);
        table.push_back({b.size(), f.size()});
        b.insert(b.end(), f.begin(), f.end());
    }
    put32(b, 0, 0x484D434E);
    put16(b, 4, 12);
    put16(b, 6, 0);
    put16(b, 8, (uint32_t)b.size());
    put16(b, 10, 12);
    put32(b, 12, 0x304D434E);
    put16(b, 16, (uint32_t)ndp_len);
    put16(b, 18, 0);
    for (size_t i = 0; i < table.size(); i++) {
        put16(b, 20 + 4 * i, (uint32_t)table[i].first);
        put16(b, 22 + 4 * i, (uint32_t)table[i].second);
    }
    return b;
}

inline Bytes frame_of(size_t size, uint8_t seed) {
    Bytes f(size);
    for (size_t i = 0; i < size; i++)
        f[i] = (uint8_t)(seed + i * 7);
    return f;
}

} // namespace ntb_test
