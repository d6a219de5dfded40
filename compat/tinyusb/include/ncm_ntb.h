#pragma once

/* NTB16 blocks of the CDC-NCM data interface: parsing a received block into its datagrams and
 * building a block from datagrams. */

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NCM_NTH16_SIGNATURE      0x484D434EUL /* "NCMH" */
#define NCM_NDP16_SIGNATURE_NCM0 0x304D434EUL /* "NCM0": no CRC */
#define NCM_NTH16_LENGTH         12
#define NCM_NDP16_MIN_LENGTH     16

typedef struct {
    uint16_t offset;
    uint16_t length;
} ncm_datagram_t;

/* Parses the `size` received bytes of one NTB16 into at most `max` datagrams, each lying wholly
 * inside the block. Answers the number found, or -1 when the block is malformed (bad signature,
 * header, block length, NDP or a datagram outside the block); nothing beyond `size` is read. */
int ncm_ntb16_parse(const uint8_t* ntb, uint32_t size, ncm_datagram_t* out, int max);

/* Writes the header (at 0) and the datagram table (an NDP16 at 12 with its terminator) of a block
 * of `block_len` bytes holding `count` datagrams; the caller reserved the room for the table. */
void ncm_ntb16_finish(uint8_t* ntb, uint16_t block_len, uint16_t sequence, const ncm_datagram_t* datagrams, int count);

#ifdef __cplusplus
}
#endif
