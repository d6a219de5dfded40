/*
 * Checks both themes by rendering small scenes into memory and by asking LVGL for resolved style
 * values. For pixel tests, Picture draws the expected image from the fonts' own glyph data, and
 * the fixture compares it with the display buffer. The classes defined here carry the names the
 * themes look for, with little or no behaviour of their own. A test sets the theme on a display
 * before it creates objects, because an object gets its theme styles at creation. The last test
 * goes through a table of class, state and property values for both themes.
 */
#include "lv_fonts.h"
#include "lv_themes.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

/* Stand-ins for the firmware's classes: the themes know them by name only. */
const lv_obj_class_t widget_class = {
    .base_class = &lv_obj_class,
    .constructor_cb = nullptr,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .name = "widget",
    .width_def = LV_PCT(100),
    .height_def = LV_PCT(100),
    .editable = 0,
    .group_def = 0,
    .instance_size = sizeof(lv_obj_t),
    .theme_inheritable = 1,
};
// Derived from widget_class but with a name of its own, so it gets the white text of its own
// branch and nothing from the "widget" one.
const lv_obj_class_t widget_label_class = {
    .base_class = &widget_class,
    .constructor_cb = nullptr,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .name = "widget-label",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .editable = 0,
    .group_def = 0,
    .instance_size = sizeof(lv_obj_t),
    .theme_inheritable = 1,
};
const lv_obj_class_t menu_item_class = {
    .base_class = &lv_obj_class,
    .constructor_cb = nullptr,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .name = "menu-item",
    .width_def = LV_PCT(100),
    .height_def = LV_SIZE_CONTENT,
    .editable = 0,
    .group_def = 0,
    .instance_size = sizeof(lv_obj_t),
    .theme_inheritable = 1,
};
// The base is a label, so the instance needs the size of lv_label_t; lv_obj_t would be too small
// for the label's data.
const lv_obj_class_t menu_sublabel_class = {
    .base_class = &lv_label_class,
    .constructor_cb = nullptr,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .name = "menu-sublabel",
    .width_def = 0,
    .height_def = 0,
    .editable = 0,
    .group_def = 0,
    .instance_size = sizeof(lv_label_t),
    .theme_inheritable = 1,
};

// Creation takes two steps in LVGL: the first allocates the object and links it to its parent, the
// second applies the display's theme and runs the constructors. A theme set later would not reach
// this object.
lv_obj_t* make(const lv_obj_class_t* c, lv_obj_t* parent) {
    lv_obj_t* o = lv_obj_class_create_obj(c, parent);
    lv_obj_class_init_obj(o);
    return o;
}

// c must derive from lv_label_class, since the text is stored in the label part of the object.
lv_obj_t* label(const lv_obj_class_t* c, lv_obj_t* parent, const char* text) {
    lv_obj_t* l = make(c, parent);
    lv_label_set_text(l, text);
    return l;
}

/* The expected picture: glyph bits placed from the font's own metrics. */
struct Picture {
    // bpp counts bytes per pixel, not bits: 1 for L8 and 3 for RGB888.
    int w, h, bpp;
    std::vector<uint8_t> px;
    Picture(int w_, int h_, int bpp_) : w(w_), h(h_), bpp(bpp_), px((size_t)w_ * h_ * bpp_, 0) {}
    void set(int x, int y, uint32_t rgb) {
        if (x < 0 || y < 0 || x >= w || y >= h)
            return;
        uint8_t* p = &px[(size_t)(y * w + x) * bpp];
        if (bpp == 1) {
            // The weights 77, 151 and 28 add up to 256, so a grey keeps its level after the shift:
            // 0xAAAAAA gives 170 * 256 >> 8 = 170.
            p[0] = (uint8_t
            )((((rgb >> 16) & 0xFF) * 77 + ((rgb >> 8) & 0xFF) * 151 + (rgb & 0xFF) * 28) >> 8);
        } else {
            // LVGL stores RGB888 with blue at the lowest address.
            p[0] = rgb & 0xFF;
            p[1] = (rgb >> 8) & 0xFF;
            p[2] = (rgb >> 16) & 0xFF;
        }
    }
    // Both corners are included: 40..44 by 12..13 fills 5 x 2 pixels.
    void fill(int x1, int y1, int x2, int y2, uint32_t rgb) {
        for (int y = y1; y <= y2; y++)
            for (int x = x1; x <= x2; x++)
                set(x, y, rgb);
    }
    int text(int x, int y, const char* s, const lv_font_t* f, uint32_t rgb) {
        // Goes byte by byte without kerning, so it suits plain ASCII strings only. A character the
        // font lacks is skipped and does not move x.
        for (; *s; s++) {
            lv_font_glyph_dsc_t g;
            if (!lv_font_get_glyph_dsc(f, &g, (uint8_t)*s, 0))
                continue;
            const uint8_t* bm = (const uint8_t*)g.resolved_font->get_glyph_bitmap(&g, nullptr);
            // line_height minus base_line is the distance from the top of the line to the
            // baseline, and ofs_y lifts the glyph box above it. With line_height 12, base_line 2,
            // box_h 8 and ofs_y 0 the box starts at y + 2.
            int top = y + (f->line_height - f->base_line) - g.box_h - g.ofs_y;
            for (int r = 0; r < g.box_h; r++)
                for (int c = 0; c < g.box_w; c++) {
                    // The rows are packed without padding, highest bit first. In a glyph 5 wide,
                    // row 1 column 3 is bit 8: byte 1, mask 0x80.
                    int bit = r * g.box_w + c;
                    if (bm[bit >> 3] & (0x80 >> (bit & 7)))
                        set(x + g.ofs_x + c, top + r, rgb);
                }
            x += g.adv_w;
        }
        // The end position lets a caller place the next text directly behind this one.
        return x;
    }
};

class ThemeTest : public ::testing::Test {
  protected:
    // The display draws straight into this memory and keeps its address. A second call of
    // display() in one test could move it, so a test with two displays gives the other its own
    // buffer.
    std::vector<uint8_t> buf;
    void SetUp() override {
        lv_init();
    }
    void TearDown() override {
        lv_deinit();
    }
    lv_display_t* display(int w, int h, lv_color_format_t cf) {
        // Filled with 0x55 so that a pixel LVGL never drew is not mistaken for black.
        buf.assign((size_t)w * h * lv_color_format_get_size(cf), 0x55);
        lv_display_t* d = lv_display_create(w, h);
        lv_display_set_color_format(d, cf);
        lv_display_set_buffers(
            d, buf.data(), nullptr, (uint32_t)buf.size(), LV_DISPLAY_RENDER_MODE_DIRECT
        );
        lv_display_set_flush_cb(d, [](lv_display_t* disp, const lv_area_t*, uint8_t*) {
            lv_display_flush_ready(disp);
        });
        return d;
    }
    /* compares a region; skip() leaves out antialiased corners */
    int
    mismatches(const Picture& p, int x1, int y1, int x2, int y2, bool (*skip)(int, int) = nullptr) {
        int bad = 0;
        for (int y = y1; y <= y2; y++)
            for (int x = x1; x <= x2; x++) {
                if (skip && skip(x, y))
                    continue;
                for (int k = 0; k < p.bpp; k++) {
                    size_t i = (size_t)(y * p.w + x) * p.bpp + k;
                    if (buf[i] != p.px[i]) {
                        // Prints the first five differences only, but counts all of them. The
                        // break below counts a pixel once even if several of its bytes differ.
                        if (bad < 5)
                            ADD_FAILURE() << "pixel " << x << "," << y << " got " << (int)buf[i]
                                          << " expected " << (int)p.px[i];
                        bad++;
                        break;
                    }
                }
            }
        return bad;
    }
};

TEST_F(ThemeTest, BackMenuRowTurnsWhiteWithBlackTextWhenFocused) {
    lv_display_t* d = display(160, 80, LV_COLOR_FORMAT_L8);
    lv_display_set_theme(d, lv_theme_back_alloc(d));
    lv_obj_t* scr = lv_display_get_screen_active(d);
    // "widget" gets no padding from the theme, unlike "widget-menu", so the rows start at 0,0 and
    // the expected coordinates stay simple.
    lv_obj_t* list = make(&widget_class, scr);
    lv_obj_set_size(list, 148, 80);
    lv_obj_set_flex_flow(list, LV_FLEX_FLOW_COLUMN);
    lv_obj_t* rows[2];
    const char* names[2] = {"TIMER", "SOUND"};
    lv_group_t* g = lv_group_create();
    for (int i = 0; i < 2; i++) {
        rows[i] = make(&menu_item_class, list);
        lv_obj_set_flex_flow(rows[i], LV_FLEX_FLOW_ROW);
        lv_label_create(rows[i]);
        lv_label_set_text(lv_obj_get_child(rows[i], 0), names[i]);
        label(&menu_sublabel_class, rows[i], "50%");
        // A group focuses the first object added to it, so row 0 starts out focused and row 1
        // shows the unfocused look.
        lv_group_add_obj(g, rows[i]);
    }
    lv_refr_now(d);
    /* rows: 4 + 12 + 3 = 19 high; row 1 unfocused: grey name, invisible sub-label */
    const lv_font_t* f = &lv_font_cubic_12;
    ASSERT_EQ(rows[1]->coords.y1, 19);
    ASSERT_EQ(lv_obj_get_height(rows[1]), 19);
    Picture before(160, 80, 1);
    before.text(4, 19 + 4, "SOUND", f, 0xAAAAAA);
    EXPECT_EQ(mismatches(before, 0, 19, 147, 37), 0);

    /* as the menu does: the row's focus also goes to its sub-label */
    lv_group_focus_obj(rows[1]);
    lv_obj_add_state(lv_obj_get_child(rows[1], 1), LV_STATE_FOCUSED);
    lv_refr_now(d);
    Picture after(160, 80, 1);
    after.fill(0, 19, 147, 37, 0xFFFFFF);
    int x = after.text(4, 19 + 4, "SOUND", f, 0x000000);
    // menu_item sets no column gap on the back display, so the sub-label begins where the name
    // ends.
    after.text(x, 19 + 4, "50%", f, 0x000000);
    /* the rounded corners (radius 4) are antialiased: left out */
    auto corners = [](int px, int py) {
        // Marks the 4 x 4 square at each corner: x 0..3 or 144..147, combined with y 19..22 or
        // 34..37.
        bool left = px<4, right = px> 147 - 4, top = py<19 + 4, bottom = py> 37 - 4;
        return (left || right) && (top || bottom);
    };
    EXPECT_EQ(mismatches(after, 0, 19, 147, 37, corners), 0);
    /* row 0 lost the focus: grey text on black again */
    Picture row0(160, 80, 1);
    row0.text(4, 4, "TIMER", f, 0xAAAAAA);
    EXPECT_EQ(mismatches(row0, 0, 0, 147, 18), 0);
    lv_group_delete(g);
}

TEST_F(ThemeTest, FrontScreenLabelAndBarInTheFrontStyles) {
    lv_display_t* d = display(72, 16, LV_COLOR_FORMAT_RGB888);
    lv_display_set_theme(d, lv_theme_front_alloc(d));
    lv_obj_t* scr = lv_display_get_screen_active(d);
    lv_obj_t* w = make(&widget_class, scr);
    lv_obj_t* wl = make(&widget_label_class, w);
    lv_obj_set_pos(wl, 2, 1);
    // A plain label has no branch in the theme. It inherits white from the "widget-label" above
    // it, while the one placed directly on the widget inherits grey.
    lv_obj_t* l = lv_label_create(wl);
    lv_label_set_text(l, "25:00");
    lv_obj_t* grey = lv_label_create(w);
    lv_obj_set_pos(grey, 40, 1);
    lv_label_set_text(grey, "LEFT");
    lv_obj_t* bar = lv_bar_create(w);
    lv_obj_set_size(bar, 20, 2);
    lv_obj_set_pos(bar, 40, 12);
    // The theme gives a bar only text properties, so the indicator's colour and opacity are set
    // here as local styles.
    lv_obj_set_style_bg_opa(bar, LV_OPA_COVER, LV_PART_INDICATOR);
    lv_obj_set_style_bg_color(bar, lv_color_hex(0xFF0000), LV_PART_INDICATOR);
    lv_bar_set_value(bar, 25, LV_ANIM_OFF);
    lv_refr_now(d);
    EXPECT_EQ(lv_obj_get_style_text_font(l, 0), &lv_font_tiny5_8);
    Picture p(72, 16, 3);
    p.text(2, 1, "25:00", &lv_font_tiny5_8, 0xFFFFFF); /* "widget-label": focused, white */
    p.text(40, 1, "LEFT", &lv_font_tiny5_8, 0x666666); /* "widget": normal, grey */
    p.fill(40, 12, 44, 13, 0xFF0000);                  /* a quarter of 20 */
    EXPECT_EQ(mismatches(p, 0, 0, 71, 15), 0);
}

TEST_F(ThemeTest, ThemesMatchExactClassesOnly) {
    lv_display_t* d = display(72, 16, LV_COLOR_FORMAT_RGB888);
    lv_theme_t* th = lv_theme_front_alloc(d);
    lv_display_set_theme(d, th);
    EXPECT_EQ(th->font_small, &lv_font_tiny_6);
    EXPECT_EQ(th->font_large, &lv_font_ark_numerals_regular_10);
    lv_obj_t* scr = lv_display_get_screen_active(d);
    EXPECT_EQ(lv_obj_get_style_bg_opa(scr, 0), LV_OPA_COVER);
    /* a class derived from "widget-label" has no row: nothing applied */
    static const lv_obj_class_t derived = {
        .base_class = &widget_label_class,
        .constructor_cb = nullptr,
        .destructor_cb = nullptr,
        .event_cb = nullptr,
        .name = "widget-label-derived",
        .width_def = 0,
        .height_def = 0,
        .editable = 0,
        .group_def = 0,
        .instance_size = 0,
        .theme_inheritable = 1,
    };
    // An instance_size of 0 makes LVGL take the size from the base class. The base's name is not
    // consulted by the theme, so no style is added.
    lv_obj_t* o = make(&derived, scr);
    EXPECT_EQ(o->style_cnt, 0u);
    lv_obj_t* sub = label(&menu_sublabel_class, scr, "Simple");
    EXPECT_EQ(lv_obj_get_style_text_opa(sub, 0), LV_OPA_TRANSP);
    EXPECT_EQ(lv_obj_get_style_max_width(sub, 0), 26);
    lv_obj_add_state(sub, LV_STATE_FOCUSED);
    EXPECT_EQ(lv_obj_get_style_text_opa(sub, 0), LV_OPA_COVER);
    static const lv_obj_class_t menu = {
        .base_class = &widget_class,
        .constructor_cb = nullptr,
        .destructor_cb = nullptr,
        .event_cb = nullptr,
        .name = "widget-menu",
        .width_def = 0,
        .height_def = 0,
        .editable = 0,
        .group_def = 0,
        .instance_size = 0,
        .theme_inheritable = 1,
    };
    lv_obj_t* m = make(&menu, scr);
    EXPECT_EQ(lv_obj_get_scroll_snap_y(m), LV_SCROLL_SNAP_CENTER);
}

} // namespace

namespace {

// instance_size has to fit the base, because a label keeps more data than a plain object. The name
// pointer is stored as it is and must outlive the class.
lv_obj_class_t named_class(const char* name, const lv_obj_class_t* base) {
    lv_obj_class_t c = {};
    c.base_class = base;
    c.name = name;
    c.instance_size = base == &lv_label_class ? sizeof(lv_label_t) : sizeof(lv_obj_t);
    c.theme_inheritable = 1;
    return c;
}

// One row of the table: an object of class cls on the back or front display is put into state, and
// prop must then resolve to expected.
struct StateCase {
    bool back;
    const char* cls;
    lv_state_t state;
    lv_style_prop_t prop;
    int32_t expected;
};

/* What the owner sees change with focus, edit and disabled states. */
const StateCase state_cases[] = {
    {false, "menu-icon", LV_STATE_DEFAULT, LV_STYLE_IMAGE_OPA, LV_OPA_TRANSP},
    {false, "menu-icon", LV_STATE_FOCUSED, LV_STYLE_IMAGE_OPA, LV_OPA_COVER},
    {false, "menu-icon", LV_STATE_FOCUSED, LV_STYLE_MARGIN_RIGHT, 2},
    {false, "menu-arrow", LV_STATE_DEFAULT, LV_STYLE_TEXT_OPA, LV_OPA_TRANSP},
    {false, "menu-arrow", LV_STATE_FOCUSED, LV_STYLE_TEXT_OPA, LV_OPA_COVER},
    {false, "var-item-cursor", LV_STATE_DEFAULT, LV_STYLE_TEXT_OPA, LV_OPA_TRANSP},
    {false, "var-item-cursor", LV_STATE_EDITED, LV_STYLE_TEXT_OPA, LV_OPA_COVER},
    {false, "slider-view-arrow-label", LV_STATE_DISABLED, LV_STYLE_TEXT_OPA, 127},
    {false, "slider-view-text-container", LV_STATE_DEFAULT, LV_STYLE_ALIGN, LV_ALIGN_RIGHT_MID},
    {true, "menu-item", LV_STATE_DEFAULT, LV_STYLE_BG_OPA, LV_OPA_TRANSP},
    {true, "menu-item", LV_STATE_FOCUSED, LV_STYLE_BG_OPA, LV_OPA_COVER},
    {true, "menu-item", LV_STATE_DEFAULT, LV_STYLE_RADIUS, 4},
    {true, "var-item-editor", LV_STATE_DEFAULT, LV_STYLE_MARGIN_LEFT, -4},
    {true, "var-item-editor", LV_STATE_FOCUSED, LV_STYLE_BG_OPA, LV_OPA_TRANSP},
    {true, "var-item-editor", LV_STATE_EDITED, LV_STYLE_BG_OPA, LV_OPA_COVER},
    {true, "submenu-cursor", LV_STATE_DEFAULT, LV_STYLE_WIDTH, 0},
    {true, "widget-slider-view", LV_STATE_DEFAULT, LV_STYLE_FLEX_FLOW, LV_FLEX_FLOW_COLUMN_REVERSE},
    {true, "slider-view-bar", LV_STATE_DEFAULT, LV_STYLE_HEIGHT, 12},
    {true, "widget-timer-card", LV_STATE_DEFAULT, LV_STYLE_TRANSLATE_Y, 2},
};

TEST_F(ThemeTest, StatesSwitchTheTableStyles) {
    lv_display_t* front = display(72, 16, LV_COLOR_FORMAT_RGB888);
    lv_display_set_theme(front, lv_theme_front_alloc(front));
    // Both displays exist at once and need separate buffers. An object takes the theme of the
    // display its parent is on, so c.back selects the theme as well.
    std::vector<uint8_t> back_buf(160 * 80);
    lv_display_t* back = lv_display_create(160, 80);
    lv_display_set_color_format(back, LV_COLOR_FORMAT_L8);
    lv_display_set_buffers(
        back, back_buf.data(), nullptr, (uint32_t)back_buf.size(), LV_DISPLAY_RENDER_MODE_DIRECT
    );
    lv_display_set_theme(back, lv_theme_back_alloc(back));
    for (const StateCase& c : state_cases) {
        lv_obj_class_t cls = named_class(c.cls, &lv_obj_class);
        lv_obj_t* o = make(&cls, lv_display_get_screen_active(c.back ? back : front));
        lv_obj_add_state(o, c.state);
        // Reads the final value for the main part, library defaults included. For example, an
        // unfocused back "menu-item" has no style that sets a background opacity, so the default,
        // transparent, is expected.
        EXPECT_EQ(lv_obj_get_style_prop(o, LV_PART_MAIN, c.prop).num, c.expected)
            << (c.back ? "back " : "front ") << c.cls << " state " << c.state << " prop " << c.prop;
        // The object points to cls, a local of this loop, so it has to go before the iteration
        // ends.
        lv_obj_delete(o);
    }
}

} // namespace
