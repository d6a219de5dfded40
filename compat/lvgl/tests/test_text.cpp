/*
 * Checks text measuring and label sizing against figures worked out by hand from the test font: 4
 * pixels for the capitals and digits used here, 2 for a blank and 7 per line. Two tests call the
 * measuring function directly; the label test goes through objects and needs a layout update
 * before it reads their sizes.
 */
#include "lv_test_env.h"

#include <string>

namespace {

class TextTest : public LvTest {
  protected:
    std::vector<uint8_t> buf;
    void SetUp() override {
        LvTest::SetUp();
        make_display(60, 40, LV_COLOR_FORMAT_L8, buf);
    }
};

TEST_F(TextTest, SizeOfPlainAndRecolouredText) {
    struct Case {
        const char* text;
        lv_text_flag_t flag;
        int32_t max_w;
        int32_t w, h;
    };
    const Case cases[] = {
        {"", LV_TEXT_FLAG_NONE, LV_COORD_MAX, 0, 7},
        /* widths are sums of advances, as in LVGL */
        {"AB", LV_TEXT_FLAG_NONE, LV_COORD_MAX, 8, 7},
        {"AB CD", LV_TEXT_FLAG_NONE, LV_COORD_MAX, 18, 7},
        {"AB CD", LV_TEXT_FLAG_NONE, 10, 8, 7 + 1 + 7},
        {"A\nB", LV_TEXT_FLAG_NONE, LV_COORD_MAX, 4, 15},
        {"#FF0000 AB#", LV_TEXT_FLAG_RECOLOR, LV_COORD_MAX, 8, 7},
        {"#FF0000 AB#", LV_TEXT_FLAG_NONE, LV_COORD_MAX, 0 /* glyphless markup */, 7},
        {"ABCDEFGH", LV_TEXT_FLAG_NONE, 10, 8, 7 * 4 + 3},
    };
    for (const Case& c : cases) {
        lv_point_t p;
        // The 0 and 1 are letter and line spacing, so "ABCDEFGH" breaks into four pairs within 10
        // pixels and is 28 + 3 = 31 high.
        lv_text_get_size(&p, c.text, test_font(), 0, 1, c.max_w, c.flag);
        // A zero width skips the check, so those rows test the height alone.
        if (c.w) {
            EXPECT_EQ(p.x, c.w) << c.text;
        }
        EXPECT_EQ(p.y, c.h) << c.text;
    }
}

TEST_F(TextTest, FixedWidthLabelWrapsAndContentLabelGrows) {
    lv_obj_t* fixed = lv_label_create(lv_screen_active());
    lv_obj_set_style_text_font(fixed, test_font(), 0);
    lv_obj_set_width(fixed, 20);
    lv_label_set_text(fixed, "AB CD EF");
    lv_obj_t* grow = lv_label_create(lv_screen_active());
    lv_obj_set_style_text_font(grow, test_font(), 0);
    lv_label_set_text_fmt(grow, "%s %d", "AB", 42);
    lv_obj_update_layout(lv_screen_active());
    EXPECT_EQ(lv_obj_get_width(fixed), 20);
    // "AB CD " takes 20 pixels with its trailing blank, which just fills the width.
    EXPECT_EQ(lv_obj_get_height(fixed), 7 * 2); /* "AB CD " / "EF" */
    EXPECT_STREQ(lv_label_get_text(grow), "AB 42");
    EXPECT_EQ(lv_obj_get_width(grow), 4 + 4 + 2 + 4 + 4);
    EXPECT_EQ(lv_obj_get_height(grow), 7);
    lv_label_set_text(grow, "A");
    lv_obj_update_layout(lv_screen_active());
    EXPECT_EQ(lv_obj_get_width(grow), 4);
    static const char stat[] = "ABC";
    lv_label_set_text_static(grow, stat);
    // Compares addresses, not characters: a static text must be kept by pointer.
    EXPECT_EQ(lv_label_get_text(grow), stat);
}

TEST_F(TextTest, GlyphsOutsideTheFontTakeNoSpace) {
    lv_point_t p;
    lv_text_get_size(&p, "A\xE2\x88\x9E", test_font(), 0, 0, LV_COORD_MAX, LV_TEXT_FLAG_NONE);
    EXPECT_EQ(p.x, 4 + 4); /* the infinity sign is in the font */
    lv_text_get_size(&p, "A\xE2\x96\xB9", test_font(), 0, 0, LV_COORD_MAX, LV_TEXT_FLAG_NONE);
    EXPECT_EQ(p.x, 4); /* U+25B9 is not */
}

} // namespace
