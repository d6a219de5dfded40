/* Grey-scale and transmission tables, the word format and the frame encoding. */

#include "front_display_driver.h"
#include "front_display_driver_i.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>

#include <set>
#include <vector>

namespace {

// One point of the gamma check: at this brightness in percent, entry `value` of the table must
// equal `expected`.
struct GammaCase {
    uint8_t brightness;
    uint8_t value;
    uint16_t expected;
};

TEST(FrontDisplayTables, GammaPoints) {
    // The curve for full brightness: value / 255 raised to 1 / 0.35, scaled to 16 bits and cut to
    // an integer. For 128 that is about 0.1396 * 65535, near 9146.
    const uint16_t at128 = (uint16_t)(65535.0f * powf(128.0f / 255.0f, 1.0f / 0.35f));
    // Brightness scales the result and fractions are dropped: 50 gives 32767 from 32767.5, and 25
    // gives 16383 from 16383.75.
    const GammaCase cases[] = {
        {100, 255, 0xFFFF},
        {100, 128, at128},
        {100, 0, 0},
        {100, 1, 0}, /* below one grey-scale step */
        {0, 255, 0},
        {0, 128, 0},
        {50, 255, 32767},
        {25, 255, 16383},
        {101, 255, 0xFFFF}, /* above 100 acts as 100 */
        {254, 128, at128},
    };
    for (const auto& c : cases) {
        uint16_t lut[FRONT_DISPLAY_GAMMA_SIZE];
        front_display_driver_build_gamma(lut, c.brightness);
        EXPECT_EQ(lut[c.value], c.expected)
            << "brightness " << (int)c.brightness << " value " << (int)c.value;
    }
    // `at128` comes from a formula, so these fixed bounds tie it to plain numbers and would catch
    // a wrong exponent in the test itself.
    EXPECT_GT(at128, 9000);
    EXPECT_LT(at128, 9400);
}

TEST(FrontDisplayTables, GammaRisesAndStaysInScale) {
    uint16_t lut[FRONT_DISPLAY_GAMMA_SIZE];
    front_display_driver_build_gamma(lut, 61);
    // Integer arithmetic as a bound: 61 * 65535 / 100 = 39976, which the last entry must reach
    // exactly and no entry may pass.
    const uint32_t scale = 61u * 65535u / 100u;
    for (uint32_t v = 1; v < 256; v++) {
        EXPECT_GE(lut[v], lut[v - 1]);
        EXPECT_LE(lut[v], scale);
    }
    EXPECT_EQ(lut[255], scale);
}

// A group drives three pixels of one row, 24 columns apart; `x` lists them in the order of their
// index entries.
struct PixelCase {
    uint32_t group;
    uint32_t x[3];
    uint32_t y;
};

TEST(FrontDisplayTables, GroupToPixel) {
    uint16_t index[FRONT_DISPLAY_INDEX_SIZE];
    front_display_driver_build_index(index);
    // Sixteen groups share a column. Groups 0 and 7 give rows 15 and 8, groups 8 and 15 give rows
    // 0 and 7, and group 16 starts the next column at row 15 again.
    const PixelCase cases[] = {
        {0, {48, 24, 0}, 15},
        {8, {48, 24, 0}, 0},
        {16, {49, 25, 1}, 15},
        {7, {48, 24, 0}, 8},
        {15, {48, 24, 0}, 7},
        {383, {71, 47, 23}, 7},
    };
    for (const auto& c : cases) {
        // The index holds pixel numbers, not byte offsets: group 16, entry 1 is 15 * 72 + 25 =
        // 1105.
        for (uint32_t i = 0; i < 3; i++)
            EXPECT_EQ(index[3 * c.group + i], c.y * 72 + c.x[i]) << "group " << c.group;
    }
    /* Every pixel exactly once. */
    std::set<uint32_t> seen(index, index + FRONT_DISPLAY_INDEX_SIZE);
    // As many distinct values as pixels, with the largest equal to the count less one, leaves no
    // gap and no number out of range.
    EXPECT_EQ(seen.size(), (size_t)FRONT_DISPLAY_PIXELS);
    EXPECT_EQ(*seen.rbegin(), (uint32_t)FRONT_DISPLAY_PIXELS - 1);
}

struct WordCase {
    uint16_t word;
    uint8_t latch;
    uint8_t bytes[4];
};

TEST(FrontDisplayTables, WordSpreadingAndLatchClocks) {
    // Each output byte carries four bits of the word, highest first, in bits 6, 4, 2 and 0: 0x1234
    // gives 01 04 05 10. The odd bits carry the latch, filled from the end of the last byte: a
    // count of 5 sets four in the last byte and one in the byte before it.
    const WordCase cases[] = {
        {0x0000, 0, {0x00, 0x00, 0x00, 0x00}},
        {0xFFFF, 0, {0x55, 0x55, 0x55, 0x55}},
        {0x1234, 0, {0x01, 0x04, 0x05, 0x10}},
        {0x89AB, 0, {0x40, 0x41, 0x44, 0x45}},
        {0x0000, 1, {0x00, 0x00, 0x00, 0x02}},
        {0x0000, 3, {0x00, 0x00, 0x00, 0x2A}},
        {0x0000, 4, {0x00, 0x00, 0x00, 0xAA}},
        {0x0000, 5, {0x00, 0x00, 0x02, 0xAA}},
        {0x1730, 4, {0x01, 0x15, 0x05, 0xAA}},
        {0x0000, 12, {0x00, 0xAA, 0xAA, 0xAA}},
        {0x0000, 14, {0x0A, 0xAA, 0xAA, 0xAA}},
        {0xFFFF, 15, {0x7F, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        uint8_t out[4];
        front_display_driver_encode_word(out, c.word, c.latch);
        for (int b = 0; b < 4; b++)
            EXPECT_EQ(out[b], c.bytes[b])
                << std::hex << "word " << c.word << " latch " << (int)c.latch << " byte " << b;
    }
}

TEST(FrontDisplayEncode, BlackFrameCarriesOnlyTheLatchBits) {
    uint16_t gamma[FRONT_DISPLAY_GAMMA_SIZE], index[FRONT_DISPLAY_INDEX_SIZE];
    front_display_driver_build_gamma(gamma, 100);
    front_display_driver_build_index(index);
    std::vector<uint8_t> frame(FRONT_DISPLAY_FRAME_SIZE, 0);
    // The filler is a value no correct byte has here, so a byte the encoder skips is noticed.
    std::vector<uint8_t> out(FRONT_DISPLAY_SPI_BUF_SIZE, 0xEE);
    front_display_driver_encode(out.data(), frame.data(), gamma, index);
    for (size_t i = 0; i < out.size(); i++) {
        // A group is nine words of four bytes, 36 in all; the latch sits in the last byte of the
        // ninth word.
        const bool latch_byte = i % 36 == 35;
        ASSERT_EQ(out[i], latch_byte ? 0x02 : 0x00) << "byte " << i;
    }
}

TEST(FrontDisplayEncode, PixelWordsInGroupOrderBlueGreenRed) {
    uint16_t gamma[FRONT_DISPLAY_GAMMA_SIZE], index[FRONT_DISPLAY_INDEX_SIZE];
    front_display_driver_build_gamma(gamma, 100);
    front_display_driver_build_index(index);
    std::vector<uint8_t> frame(FRONT_DISPLAY_FRAME_SIZE, 0);
    /* Pixel (25, 15): group 16, second pixel: words 3 to 5 of the group. */
    uint8_t* px = &frame[3 * (15 * 72 + 25)];
    px[0] = 255; /* blue */
    px[1] = 128; /* green */
    px[2] = 64;  /* red */
    std::vector<uint8_t> out(FRONT_DISPLAY_SPI_BUF_SIZE);
    front_display_driver_encode(out.data(), frame.data(), gamma, index);
    const uint8_t* group = &out[16 * 36];
    uint8_t expect[4];
    // Three different levels, so that swapped colours or a shifted word cannot pass.
    const uint8_t values[3] = {255, 128, 64};
    for (int w = 0; w < 9; w++) {
        const bool ours = w >= 3 && w < 6;
        front_display_driver_encode_word(
            expect,
            ours ? gamma[values[w - 3]] : 0,
            w == 8 ? LedDriverCmdDataLatch : LedDriverCmdNone
        );
        for (int b = 0; b < 4; b++)
            EXPECT_EQ(group[4 * w + b], expect[b]) << "word " << w << " byte " << b;
    }
}

TEST(FrontDisplayTables, ScanRowsSelectOneLineEach) {
    // A set drops duplicates, so a size of 24 proves the selections distinct.
    std::set<uint8_t> rows(front_display_scan_rows, front_display_scan_rows + 24);
    EXPECT_EQ(rows.size(), 24u);
    EXPECT_EQ(rows.count(FRONT_DISPLAY_ROW_NONE), 0u);
    EXPECT_EQ(front_display_scan_rows[0], 0x11);
    EXPECT_EQ(front_display_scan_rows[23], 0x01);
}

} // namespace
