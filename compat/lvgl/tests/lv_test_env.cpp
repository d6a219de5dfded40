/*
 * Defines the fixture's shared tick and flush counter and builds, on the first test_font call, one
 * in-memory font whose glyphs all use the same bitmap.
 */
#include "lv_test_env.h"

uint32_t LvTest::tick;
int LvTest::flush_count;

namespace {

struct BlockFont {
    std::vector<lv_font_bitmap_glyph_t> glyphs;
    std::vector<uint8_t> bitmap;
    lv_font_bitmap_dsc_t dsc;
    lv_font_t font;
    BlockFont() {
        /* one shared 3x5 solid bitmap: 15 bits set */
        bitmap = {0xFF, 0xFE};
        auto add = [&](uint32_t cp, uint16_t adv, uint8_t w, uint8_t h) {
            lv_font_bitmap_glyph_t g{};
            g.unicode = cp;
            g.bitmap_index = 0;
            g.adv_w = adv;
            g.box_w = w;
            g.box_h = h;
            g.ofs_x = 0;
            g.ofs_y = 0;
            glyphs.push_back(g);
        };
        add(' ', 2, 0, 0);
        for (uint32_t c = '0'; c <= '9'; c++)
            add(c, 4, 3, 5);
        for (uint32_t c = 'A'; c <= 'Z'; c++)
            add(c, 4, 3, 5);
        for (uint32_t c = 'a'; c <= 'z'; c++)
            add(c, 4, 3, 5);
        add(0x221E, 4, 3, 5); /* infinity */
        // Taken after the last add, because a growing vector may move its storage. The font also
        // points at dsc inside this object, so a BlockFont must not be copied or moved; test_font
        // keeps one static instance.
        dsc.glyphs = glyphs.data();
        dsc.glyph_count = (uint32_t)glyphs.size();
        dsc.bitmap = bitmap.data();
        font = {};
        font.get_glyph_dsc = lv_font_bitmap_get_glyph_dsc;
        font.get_glyph_bitmap = lv_font_bitmap_get_glyph_bitmap;
        font.line_height = 7;
        font.base_line = 1;
        font.dsc = &dsc;
    }
};

} // namespace

const lv_font_t* test_font(void) {
    static BlockFont f;
    return &f.font;
}
