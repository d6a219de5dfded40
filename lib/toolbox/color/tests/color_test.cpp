/*
 * Checks the split into bytes, their order in memory and the stop on a number that is too large.
 */
#include "color/color.h"

#include <gtest/gtest.h>

#include <string.h>

TEST(Color, HexToRgb) {
    Color c = color_hex_to_rgb(0x123456);
    EXPECT_EQ(c.r, 0x12);
    EXPECT_EQ(c.g, 0x34);
    EXPECT_EQ(c.b, 0x56);
    static_assert(sizeof(Color) == 3);
    const uint8_t bytes[3] = {0x56, 0x34, 0x12}; /* stored blue first */
    EXPECT_EQ(memcmp(&c, bytes, 3), 0);
    c = color_hex_to_rgb(0xFFFFFF);
    EXPECT_EQ(c.r + c.g + c.b, 3 * 255);
}

TEST(ColorDeathTest, AboveRange) {
    // The first value above the allowed range.
    EXPECT_DEATH(color_hex_to_rgb(0x1000000), "ruvo_check failed");
}
