#pragma once

/* CRC-32 of IEEE 802.3 (zlib's crc32). */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The CRC of buffer continuing from crc (0 starts a new checksum). */
uint32_t crc32_calc_buffer(uint32_t crc, const void* buffer, size_t size);

#ifdef __cplusplus
}
#endif
