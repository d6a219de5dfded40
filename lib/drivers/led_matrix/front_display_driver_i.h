#pragma once

/* The LED drivers' serial format and the frame encoding, apart from the registers so the
 * simulator's model and the tests can use the same tables. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Serial clocks the latch line stays high at the end of a 16-bit word. */
typedef enum : uint8_t {
    LedDriverCmdNone = 0,
    LedDriverCmdDataLatch = 1,
    LedDriverCmdWriteCfg5Dbg = 2,
    LedDriverCmdVsync = 3,
    LedDriverCmdWriteCfg1 = 4,
    LedDriverCmdReadCfg1 = 5,
    LedDriverCmdWriteCfg2 = 6,
    LedDriverCmdReadCfg2 = 7,
    LedDriverCmdWriteCfg3 = 8,
    LedDriverCmdReadCfg3 = 9,
    LedDriverCmdWriteCfg4 = 10,
    LedDriverCmdReadCfg4 = 11,
    LedDriverCmdEnOp = 12,
    LedDriverCmdDisOp = 13,
    LedDriverCmdPreactive = 14,
    LedDriverCmdMbist = 15,
} LedDriverCommand;

#define FRONT_DISPLAY_GROUPS          384
#define FRONT_DISPLAY_WORDS_PER_GROUP 9
#define FRONT_DISPLAY_BYTES_PER_WORD  4
#define FRONT_DISPLAY_SPI_BUF_SIZE \
    (FRONT_DISPLAY_GROUPS * FRONT_DISPLAY_WORDS_PER_GROUP * FRONT_DISPLAY_BYTES_PER_WORD)
#define FRONT_DISPLAY_GAMMA_SIZE 256
#define FRONT_DISPLAY_INDEX_SIZE (FRONT_DISPLAY_GROUPS * 3)
#define FRONT_DISPLAY_SCAN_LINES 24
/* The row-select byte with no line selected. */
#define FRONT_DISPLAY_ROW_NONE 0x20

/* Row-select byte of each scan line. */
extern const uint8_t front_display_scan_rows[FRONT_DISPLAY_SCAN_LINES];

/* 4 bytes of one word: data on the even bits (most significant first), the latch line high for
 * the last `latch_clocks` clocks on the odd bits. */
void front_display_driver_encode_word(uint8_t* out, uint16_t word, uint8_t latch_clocks);
/* Grey-scale value of each 8-bit colour value at a brightness in percent (above 100 as 100). */
void front_display_driver_build_gamma(uint16_t* gamma_lut, uint8_t brightness);
/* Pixel index (row-major in the 72x16 frame) of each transmitted pixel. */
void front_display_driver_build_index(uint16_t* index_lut);
/* Row of the pixels of group `group`. */
uint32_t front_display_driver_group_row(uint32_t group);
/* A 3456-byte BGR frame into the 13824-byte stream. */
void front_display_driver_encode(
    uint8_t* out, const uint8_t* frame, const uint16_t* gamma_lut, const uint16_t* index_lut
);

#ifdef __cplusplus
}
#endif
