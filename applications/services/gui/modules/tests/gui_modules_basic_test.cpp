/* Label, Image and FlexLayout on the real GUI, checked against geometry computed from the
 * fonts' glyph descriptors and against pixels of the frame buffer. */

#include "modules_test_env.h"

#include "flex_layout.h"
#include "image_i.h"
#include "label_i.h"

// Builds label, image and flex layout widgets on the GUI's front and back roots and compares what
// LVGL laid out or drew with values the tests work out themselves. Outside the death test, widgets
// are created, changed and freed inside locked blocks; a geometry check forces the layout first,
// while a pixel check leaves the block, calls refresh and then takes a frame. The expected text
// sizes come from the font the label under test really uses, so they hold for whatever font it is
// given. The last test passes bad arguments and expects the process to stop.
MODULES_TEST_DISPLAY_STUBS()

using modules_test::frame;
using modules_test::locked;
using modules_test::refresh;
using modules_test::root;

namespace {

// Adds up the advance widths of the glyphs, passing 0 as the next letter so that no kerning enters
// the sum. It goes byte by byte, so it suits ASCII text, and it counts no letter spacing.
int32_t text_width(const lv_font_t* font, const char* text) {
    int32_t width = 0;
    for (const char* c = text; *c; c++) {
        lv_font_glyph_dsc_t dsc;
        // The cast keeps a byte above 0x7F from being sign-extended where char is signed.
        EXPECT_TRUE(lv_font_get_glyph_dsc(font, &dsc, (uint8_t)*c, 0));
        width += dsc.adv_w;
    }
    return width;
}

// The members stand in the byte order of the frame, blue first, so a braced value reads b, g, r.
struct Rgb {
    uint8_t b, g, r;
    bool operator==(const Rgb& o) const {
        return b == o.b && g == o.g && r == o.r;
    }
};

// The front frame has 72 pixels per row and 3 bytes per pixel, with no padding between rows: pixel
// (1, 1) starts at byte (72 + 1) * 3 = 219. The caller must keep x and y inside the frame.
Rgb front_px(const std::vector<uint8_t>& fb, int x, int y) {
    const uint8_t* p = &fb[(size_t)(y * 72 + x) * 3];
    return {p[0], p[1], p[2]};
}

// One label serves all three texts, so each later round also shows that a size already laid out is
// worked out anew when the text changes.
TEST(LabelModule, AContentSizedLabelGrowsWithItsText) {
    Label* label = nullptr;
    const char* texts[] = {"A", "AB", "ABC 12"};
    for (const char* text : texts) {
        int32_t width = 0, height = 0, expected = 0, line = 0;
        locked([&] {
            if (!label)
                label = label_alloc(root(GuiDisplayIdBack));
            label_set_text(label, text);
            // LVGL computes sizes lazily; without this call the width and height read below could
            // still be those from before the text was set.
            lv_obj_update_layout(&label->base.base);
            const lv_font_t* font = lv_obj_get_style_text_font(label->label, LV_PART_MAIN);
            expected = text_width(font, text);
            line = lv_font_get_line_height(font);
            width = widget_get_width(label_get_base(label));
            height = widget_get_height(label_get_base(label));
            EXPECT_STREQ(lv_label_get_text(label->label), text);
            // The LVGL label shows the widget's own string, not a copy of it.
            EXPECT_EQ((const char*)lv_label_get_text(label->label), ruvo_string_get_cstr(label->text));
        });
        EXPECT_EQ(width, expected) << text;
        EXPECT_EQ(height, line) << text;
    }
    locked([&] { label_free(label); });
}

TEST(LabelModule, AFixedWidthLabelWrapsInsideIt) {
    int32_t inner_width = 0, inner_height = 0, line = 0, word = 0, width = 0;
    locked([&] {
        Label* label = label_alloc(root(GuiDisplayIdBack));
        const lv_font_t* font = lv_obj_get_style_text_font(label->label, LV_PART_MAIN);
        word = text_width(font, "WORD");
        line = lv_font_get_line_height(font);
        // Room for one word and its blank, not for two words.
        width = word + text_width(font, " ") + 1;
        // Two words need 2 * word plus a blank, which is more than this width once a word is wider
        // than one pixel, so each of the three words gets a line of its own.
        widget_set_width(label_get_base(label), width);
        label_set_text(label, "WORD WORD WORD");
        lv_obj_update_layout(&label->base.base);
        // The sizes are copied out because the label is gone by the time they are compared.
        inner_width = lv_obj_get_width(label->label);
        inner_height = lv_obj_get_height(label->label);
        label_free(label);
    });
    EXPECT_EQ(inner_width, width); // fills the widget
    EXPECT_EQ(inner_height, 3 * line);
}

TEST(LabelModule, FormattedTextAndAlignment) {
    locked([&] {
        Label* label = label_alloc(root(GuiDisplayIdFront));
        label_set_text_fmt(label, "%d:%02d %s", 5, 7, "min");
        EXPECT_STREQ(lv_label_get_text(label->label), "5:07 min");
        label_set_text_align(label, TextAlignRight);
        EXPECT_EQ(lv_obj_get_style_text_align(label->label, LV_PART_MAIN), LV_TEXT_ALIGN_RIGHT);
        label_set_line_spacing(label, 3);
        EXPECT_EQ(lv_obj_get_style_text_line_space(label->label, LV_PART_MAIN), 3);
        EXPECT_FALSE(lv_obj_has_flag(&label->base.base, LV_OBJ_FLAG_SCROLLABLE));
        EXPECT_STREQ(lv_obj_get_class(&label->base.base)->name, "widget-label");
        label_free(label);
    });
}

/* The cross from its bit rows: the rows of the error image, most significant bit leftmost. */
const uint16_t cross_rows[9] = {0xFF80, 0x8080, 0xA280, 0x9480, 0x8880, 0x9480, 0xA280, 0x8080, 0xFF80};

TEST(ImageModule, AMissingFileGivesFalseAndTheMagentaCross) {
    bool result = true;
    Image* image = nullptr;
    locked([&] {
        image = image_alloc(root(GuiDisplayIdFront));
        // A failed load returns false and still changes what the widget shows, so the result and
        // the picture are checked separately.
        result = image_set_source(image, "/ext/no/such/image.bin");
    });
    refresh();
    EXPECT_FALSE(result);
    auto fb = frame(GuiDisplayIdFront);
    for (int y = 0; y < 16; y++) {
        for (int x = 0; x < 72; x++) {
            // The range tests come first so that cross_rows is not read past its nine rows while y
            // runs to 15. Then 0x8000 >> x picks column x from the left: x = 0 tests bit 15, x = 8
            // tests bit 7.
            const bool set = x < 9 && y < 9 && (cross_rows[y] & (0x8000 >> x));
            EXPECT_EQ(front_px(fb, x, y), (set ? Rgb{0xFF, 0x00, 0xFF} : Rgb{0, 0, 0}))
                << x << "," << y;
        }
    }
    locked([&] { image_free(image); });
    // Draws the screen once more without the image, so that its pixels do not stay in the frame
    // for the next test.
    refresh();
}

TEST(ImageModule, AnImageFileShowsItsOwnPixels) {
    // An RGB888 image file of 3x2 pixels, written through storage.
    const uint8_t px[2][3][3] = {
        {{0x10, 0x20, 0x30}, {0x40, 0x50, 0x60}, {0x70, 0x80, 0x90}},
        {{0xA0, 0xB0, 0xC0}, {0xD0, 0xE0, 0xF0}, {0x01, 0x02, 0x03}}};
    // The LVGL image header, with its 16-bit fields low byte first: width 3, height 2, then a
    // stride of 9 bytes, which is 3 pixels of 3 bytes and must match the rows of px. The
    // initializer list keeps the zero bytes at which a C string would end.
    std::string file = {0x19, 0x0F, 0, 0, 3, 0, 2, 0, 9, 0, 0, 0};
    file.append((const char*)px, sizeof(px));
    storage_test::put("/ext/img_3x2.bin", file);
    bool result = false;
    Image* image = nullptr;
    locked([&] {
        image = image_alloc(root(GuiDisplayIdFront));
        result = image_set_source(image, "/ext/img_3x2.bin");
        lv_obj_update_layout(&image->base.base);
        EXPECT_EQ(widget_get_width(image_get_base(image)), 3);
        EXPECT_EQ(widget_get_height(image_get_base(image)), 2);
    });
    refresh();
    EXPECT_TRUE(result);
    auto fb = frame(GuiDisplayIdFront);
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 3; x++)
            EXPECT_EQ(front_px(fb, x, y), (Rgb{px[y][x][0], px[y][x][1], px[y][x][2]}));
    // The pixel just right of the picture is black, so the image is neither stretched nor
    // repeated.
    EXPECT_EQ(front_px(fb, 3, 0), (Rgb{0, 0, 0}));
    // A missing file afterwards replaces the picture with the cross.
    locked([&] { EXPECT_FALSE(image_set_source(image, "/ext/img_missing.bin")); });
    refresh();
    fb = frame(GuiDisplayIdFront);
    // Pixel (1, 1) belonged to the picture before and is a gap in the cross now, so black shows
    // that the old pixels are gone.
    EXPECT_EQ(front_px(fb, 1, 1), (Rgb{0, 0, 0}));
    EXPECT_EQ(front_px(fb, 0, 0), (Rgb{0xFF, 0, 0xFF}));
    locked([&] { image_free(image); });
    refresh();
}

TEST(FlexLayoutModule, ChildrenFillTheCrossAxisAndSpacingFollowsTheFlow) {
    struct Case {
        FlexLayoutType type;
    } cases[] = {{FlexLayoutTypeColumn}, {FlexLayoutTypeRow}};
    for (const Case& c : cases) {
        locked([&] {
            Widget* parent = root(GuiDisplayIdBack);
            FlexLayout* layout = flex_layout_alloc(parent, c.type);
            Widget* base = flex_layout_get_base(layout);
            widget_set_size(base, 100, 60);
            // Without padding the content area is the full 100 by 60, which the cross-axis and
            // grow checks count on.
            widget_set_padding(base, 0, 0, 0, 0);
            flex_layout_set_spacing(layout, 4);
            Widget* a = widget_alloc(base);
            Widget* b = widget_alloc(base);
            // Only the main-axis size is set here; the other one is left for the layout to
            // stretch.
            if (c.type == FlexLayoutTypeColumn) {
                widget_set_height(a, 10);
                widget_set_height(b, 10);
            } else {
                widget_set_width(a, 10);
                widget_set_width(b, 10);
            }
            lv_obj_update_layout(&base->base);
            const bool column = c.type == FlexLayoutTypeColumn;
            EXPECT_EQ(column ? widget_get_width(a) : widget_get_height(a), column ? 100 : 60);
            EXPECT_EQ(
                column ? lv_obj_get_style_pad_row(&base->base, LV_PART_MAIN)
                       : lv_obj_get_style_pad_column(&base->base, LV_PART_MAIN),
                4
            );
            // The second child sits one child and one gap further along the main axis.
            EXPECT_EQ(column ? lv_obj_get_y(&b->base) : lv_obj_get_x(&b->base), 14);
            // Grow applies to the layout's own child only.
            flex_layout_set_child_widget_grow(layout, b, 1);
            Widget* stranger = widget_alloc(a);
            flex_layout_set_child_widget_grow(layout, stranger, 1);
            EXPECT_EQ(lv_obj_get_style_flex_grow(&stranger->base, LV_PART_MAIN), 0);
            lv_obj_update_layout(&base->base);
            // The 10 pixels of a and the gap of 4 are taken, so b grows to 60 - 14 = 46 in the
            // column and to 100 - 14 = 86 in the row.
            EXPECT_EQ(column ? widget_get_height(b) : widget_get_width(b), (column ? 60 : 100) - 14);
            flex_layout_free(layout);
        });
    }
}

// EXPECT_DEATH runs its statement in a child process and matches the text against that process's
// error output, so a stopped GUI does not disturb the other tests.
TEST(WidgetModulesDeathTest, MisuseStops) {
    EXPECT_DEATH(label_alloc(nullptr), "ruvo_check failed");
    EXPECT_DEATH(flex_layout_alloc(root(GuiDisplayIdFront), FlexLayoutTypeMax), "ruvo_check failed");
    EXPECT_DEATH(
        modules_test::run([] {
            // The lock is not given back, because the check provoked by the next line ends the
            // process.
            gui_lock(modules_test::g_gui);
            label_set_text_align(label_alloc(root(GuiDisplayIdFront)), TextAlignMax);
        }),
        "ruvo_check failed"
    );
}

} // namespace

MODULES_TEST_MAIN()
