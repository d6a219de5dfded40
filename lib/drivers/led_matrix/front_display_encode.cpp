/*
 * Turns a BGR frame into the byte stream clocked into the LED drivers, with two stream bits per
 * serial clock. Brightness is folded into a grey table and the sending order into an index table;
 * the caller owns both and passes them to the frame encoder, so no state is kept here. Register
 * words use the single-word encoder, which can hold the latch line longer.
 */
#include "front_display_driver_i.h"

#include <math.h>
#include <string.h>

const uint8_t front_display_scan_rows[FRONT_DISPLAY_SCAN_LINES] = {
    0x11, 0x09, 0x19, 0x05, 0x15, 0x0D, 0x1D, 0x02, 0x12, 0x0A, 0x1A, 0x06,
    0x16, 0x0E, 0x1E, 0x40, 0x50, 0x48, 0x58, 0x44, 0x54, 0x4C, 0x5C, 0x01,
};

/* A nibble's bits onto the even (data line) bits of a byte. */
static const uint8_t nibble_spread[16] = {
    0x00,
    0x01,
    0x04,
    0x05,
    0x10,
    0x11,
    0x14,
    0x15,
    0x40,
    0x41,
    0x44,
    0x45,
    0x50,
    0x51,
    0x54,
    0x55,
};

#define LATCH_BIT_LAST_CLOCK 0x02

// Latch clocks count back from the word's end: k = 0 is bit 1 of out[3], k = 4 is bit 1 of out[2].
// For 0x1730 with 4 clocks the data bytes are 01 15 05 00, and the latch bits make the last one
// AA.
void front_display_driver_encode_word(uint8_t* out, uint16_t word, uint8_t latch_clocks) {
    out[0] = nibble_spread[(word >> 12) & 0xF];
    out[1] = nibble_spread[(word >> 8) & 0xF];
    out[2] = nibble_spread[(word >> 4) & 0xF];
    out[3] = nibble_spread[word & 0xF];
    for (uint32_t k = 0; k < latch_clocks && k < 16; k++)
        out[3 - k / 4] |= (uint8_t)(1U << (2 * (k % 4) + 1));
}

void front_display_driver_build_gamma(uint16_t* gamma_lut, uint8_t brightness) {
    const uint32_t percent = brightness > 100 ? 100 : brightness;
    // At most 100 * 65535 = 6553500, which fits 32 bits. The power is at most 1, so the 16-bit
    // cast below cannot overflow: 50 percent gives 32767 for value 255.
    const float scale = (float)((percent * 65535U) / 100U);
    // Has to stay 0, because the frame encoder writes zeros for a black pixel without consulting
    // the table.
    gamma_lut[0] = 0;
    for (uint32_t v = 1; v < FRONT_DISPLAY_GAMMA_SIZE; v++)
        gamma_lut[v] = (uint16_t)(scale * powf((float)v / 255.0f, 1.0f / 0.35f));
}

uint32_t front_display_driver_group_row(uint32_t group) {
    const uint32_t c = group % 16;
    return c < 8 ? 15 - c : c - 8;
}

// A group is three pixels of one row, 24 columns apart, rightmost first: group 0 lies in row 15
// and gives 1128, 1104 and 1080.
void front_display_driver_build_index(uint16_t* index_lut) {
    for (uint32_t g = 0; g < FRONT_DISPLAY_GROUPS; g++) {
        const uint32_t y = front_display_driver_group_row(g);
        for (uint32_t i = 0; i < 3; i++)
            index_lut[3 * g + i] = (uint16_t)(g / 16 + 48 - 24 * i + 72 * y);
    }
}

/* A grey value's four stream bytes as one little-endian word (latch line low). */
static inline uint32_t spread_word(uint16_t word) {
    return (uint32_t)nibble_spread[(word >> 12) & 0xF] |
           (uint32_t)nibble_spread[(word >> 8) & 0xF] << 8 |
           (uint32_t)nibble_spread[(word >> 4) & 0xF] << 16 |
           (uint32_t)nibble_spread[word & 0xF] << 24;
}

static inline void put_word(uint8_t* out, uint32_t bytes) {
    out[0] = (uint8_t)bytes;
    out[1] = (uint8_t)(bytes >> 8);
    out[2] = (uint8_t)(bytes >> 16);
    out[3] = (uint8_t)(bytes >> 24);
}

void front_display_driver_encode(
    uint8_t* out, const uint8_t* frame, const uint16_t* gamma_lut, const uint16_t* index_lut
) {
    /* Each colour value's stream bytes once per frame, instead of once per pixel. */
    uint32_t encoded[FRONT_DISPLAY_GAMMA_SIZE];
    for (uint32_t v = 0; v < FRONT_DISPLAY_GAMMA_SIZE; v++)
        encoded[v] = spread_word(gamma_lut[v]);
    for (uint32_t g = 0; g < FRONT_DISPLAY_GROUPS; g++) {
        for (uint32_t i = 0; i < 3; i++) {
            const uint8_t* px = frame + 3 * (uint32_t)index_lut[3 * g + i];
            if ((px[0] | px[1] | px[2]) == 0) {
                memset(out, 0, 3 * FRONT_DISPLAY_BYTES_PER_WORD);
            } else {
                put_word(out, encoded[px[0]]);
                put_word(out + 4, encoded[px[1]]);
                put_word(out + 8, encoded[px[2]]);
            }
            out += 3 * FRONT_DISPLAY_BYTES_PER_WORD;
        }
        /* The ninth word latches the group into the drivers. */
        out[-1] |= LATCH_BIT_LAST_CLOCK;
    }
}
