/*
 * Runs the firmware's generated fonts through LVGL's own font calls and checks what a label relies
 * on: line metrics, a glyph for each character shown, boxes within the line and the advance, and
 * set pixels in the bitmap. The three tests loop over one table, so a font is tested only once it
 * has a row there.
 */
#include "lv_fonts.h"

#include <gtest/gtest.h>

namespace {

struct FontCase {
    const char* name;
    const lv_font_t* font;
    int32_t height;
};

const FontCase fonts[] = {
    {"tiny_6", &lv_font_tiny_6, 6},
    {"tiny5_8", &lv_font_tiny5_8, 8},
    {"cubic_12", &lv_font_cubic_12, 12},
    {"ark_regular_10", &lv_font_ark_regular_10, 10},
    {"ark_regular_20", &lv_font_ark_regular_20, 20},
    {"ark_numerals_regular_10", &lv_font_ark_numerals_regular_10, 10},
    {"ark_numerals_small_10", &lv_font_ark_numerals_small_10, 10},
    {"ark_numerals_condensed_10", &lv_font_ark_numerals_condensed_10, 10},
    {"somybmp_7", &lv_font_somybmp_7, 7},
};

// A base line equal to the line height would leave no rows above the baseline, hence the strict
// upper bound.
TEST(Fonts, PixelHeightsMatchTheNames) {
    for (const FontCase& f : fonts) {
        EXPECT_EQ(lv_font_get_line_height(f.font), f.height) << f.name;
        EXPECT_GE(f.font->base_line, 0) << f.name;
        EXPECT_LT(f.font->base_line, f.height) << f.name;
    }
}

TEST(Fonts, CoverEveryCharacterTheSystemShows) {
    /* printable ASCII plus the list cursors, arrows and the infinity sign */
    std::vector<uint32_t> needed;
    for (uint32_t c = 0x20; c <= 0x7E; c++)
        needed.push_back(c);
    for (uint32_t c : {0x25B9u, 0x25C3u, 0x221Eu, 0xB0u, 0x2026u})
        needed.push_back(c);
    for (const FontCase& f : fonts) {
        for (uint32_t c : needed) {
            lv_font_glyph_dsc_t g;
            // Stops the whole test at the first missing glyph, since the checks below read g.
            ASSERT_TRUE(lv_font_get_glyph_dsc(f.font, &g, c, 0))
                << f.name << " lacks U+" << std::hex << c;
            EXPECT_GT(g.adv_w, 0) << f.name << " U+" << std::hex << c;
            /* glyphs stay inside the line */
            int32_t top = f.font->line_height - f.font->base_line - g.box_h - g.ofs_y;
            EXPECT_GE(top, 0) << f.name << " U+" << std::hex << c;
            EXPECT_LE(top + g.box_h, f.font->line_height) << f.name << " U+" << std::hex << c;
            /* and inside their advance, so a label sized by advances holds all its ink */
            EXPECT_GE(g.ofs_x, 0) << f.name << " U+" << std::hex << c;
            EXPECT_LE(g.ofs_x + g.box_w, g.adv_w) << f.name << " U+" << std::hex << c;
        }
    }
}

TEST(Fonts, GlyphsHaveInk) {
    for (const FontCase& f : fonts) {
        for (uint32_t c : {(uint32_t)'0', (uint32_t)'A', 0x25B9u}) {
            lv_font_glyph_dsc_t g;
            ASSERT_TRUE(lv_font_get_glyph_dsc(f.font, &g, c, 0));
            const uint8_t* bm = (const uint8_t*)g.resolved_font->get_glyph_bitmap(&g, nullptr);
            int set = 0;
            // Rows follow one another without padding, so pixel i of the box is bit i of the
            // stream: pixel 10 is bit 5 of byte 1.
            for (int i = 0; i < g.box_w * g.box_h; i++)
                set += (bm[i >> 3] >> (7 - (i & 7))) & 1;
            EXPECT_GT(set, 2) << f.name << " U+" << std::hex << c;
        }
    }
}

} // namespace
