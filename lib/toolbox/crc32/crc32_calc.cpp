/*
 * Computes a CRC-32 half a byte at a time from a 16-entry table built at compile time.
 */
#include "crc32_calc.h"

#include <array>

namespace {

/* Half-byte table of the reflected polynomial: 64 bytes instead of 1 KiB. */
constexpr std::array<uint32_t, 16> make_table() {
    std::array<uint32_t, 16> table{};
    for (uint32_t i = 0; i < 16; i++) {
        uint32_t c = i;
        for (int k = 0; k < 4; k++)
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        table[i] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 16> crc_table = make_table();

} // namespace

uint32_t crc32_calc_buffer(uint32_t crc, const void* buffer, size_t size) {
    const uint8_t* p = (const uint8_t*)buffer;
    // Undoes the inversion of the previous return, so pieces can be chained; a start of 0 becomes
    // 0xFFFFFFFF.
    crc = ~crc;
    for (size_t i = 0; i < size; i++) {
        crc ^= p[i];
        // The low half of the byte goes first, then the high half.
        crc = (crc >> 4) ^ crc_table[crc & 0x0F];
        crc = (crc >> 4) ^ crc_table[crc & 0x0F];
    }
    return ~crc;
}
