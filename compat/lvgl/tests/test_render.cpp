/*
 * Compares rendered pixels with values computed here, independently of the renderer. A scene pairs
 * a function that builds objects with one that gives the expected colour of a pixel, and it runs
 * in RGB888, L8 and ARGB8888 on a black 12 x 8 screen. The test builds the scene, refreshes once
 * and walks the buffer; colour formats must match exactly, while grey may differ by the scene's
 * tolerance. Two further tests watch the refresh itself: which area is redrawn, and when the timer
 * fires.
 */
#include "lv_test_env.h"

#include <cmath>
#include <functional>
#include <string>

namespace {

// Scenes write their coordinates as plain numbers, some of them filling the full 12 x 8, so a
// change here means changing those too.
constexpr int32_t W = 12;
constexpr int32_t H = 8;

// Plain ints, so that sums and differences in the expectations do not wrap at 8 bits.
struct Rgb {
    int r, g, b;
};

Rgb hex(uint32_t c) {
    return {(int)(c >> 16) & 0xFF, (int)(c >> 8) & 0xFF, (int)c & 0xFF};
}

// Blends fg over bg, rounding to nearest through the added 127. Opacity 255 gives fg and 0 gives
// bg exactly; mix(255, 0, 128) is 32767 / 255 = 128.
int mix(int fg, int bg, int opa) {
    return (fg * opa + bg * (255 - opa) + 127) / 255;
}

// The weights add up to 256, so the shift keeps white at 255. Pure red gives 255 * 77 >> 8 = 76.
int lum(Rgb c) {
    return (c.r * 77 + c.g * 151 + c.b * 28) >> 8;
}

// Both ends are inclusive, so an object at x with width w spans x to x + w - 1.
bool in(int x, int y, int x1, int y1, int x2, int y2) {
    return x >= x1 && x <= x2 && y >= y1 && y <= y2;
}

struct Scene {
    const char* name;
    std::function<void(lv_obj_t* scr)> build;
    std::function<Rgb(int x, int y)> expect;
    // Applies to L8 only; the colour formats are compared exactly.
    int l8_tolerance; /* blending in grey can round differently from grey of the blend */
    std::function<int(int x, int y)> expect_l8 =
        nullptr; /* when blending grey is not grey of the blend */
};

// Lets GoogleTest print a scene by its name. It must stay in the namespace of Scene to be found.
void PrintTo(const Scene& s, std::ostream* os) {
    *os << s.name;
}

// The position is relative to the parent. Scrolling is switched off because some scenes let
// children overflow, and only clipping should act on them.
lv_obj_t* rect(lv_obj_t* parent, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t color) {
    lv_obj_t* o = lv_obj_create(parent);
    lv_obj_remove_flag(o, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_pos(o, x, y);
    lv_obj_set_size(o, w, h);
    lv_obj_set_style_bg_color(o, lv_color_hex(color), 0);
    lv_obj_set_style_bg_opa(o, LV_OPA_COVER, 0);
    return o;
}

/* 3 x 2 indexed image: palette 0 transparent, 1 magenta; rows 101 / 010 */
const uint8_t i1_data[] = {0x00, 0x00, 0x00, 0x00, 0xFF, 0x00, 0xFF, 0xFF, 0xA0, 0x40};
// The row stride is 1 because three one-bit pixels fit in a byte.
const lv_image_dsc_t i1_img = {
    {LV_IMAGE_HEADER_MAGIC, LV_COLOR_FORMAT_I1, 0, 3, 2, 1, 0},
    sizeof(i1_data),
    i1_data,
    nullptr,
    nullptr};

/* 2 x 2 RGB888 image: red, green / blue, white (bytes b, g, r) */
const uint8_t rgb_data[] = {0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255};
// The row stride is 6: two pixels of three bytes, without padding.
const lv_image_dsc_t rgb_img = {
    {LV_IMAGE_HEADER_MAGIC, LV_COLOR_FORMAT_RGB888, 0, 2, 2, 6, 0},
    sizeof(rgb_data),
    rgb_data,
    nullptr,
    nullptr};

// The same picture as rgb_data, in red, green, blue order and indexed by row first. Both arguments
// must be 0 or 1, so callers test the area beforehand.
Rgb rgb_img_px(int x, int y) {
    static const Rgb px[2][2] = {{{255, 0, 0}, {0, 255, 0}}, {{0, 0, 255}, {255, 255, 255}}};
    return px[y][x];
}

const Scene scenes[] = {
    {"filled_rect_with_border",
     [](lv_obj_t* s) {
         lv_obj_t* o = rect(s, 2, 1, 6, 4, 0x336699);
         lv_obj_set_style_border_width(o, 1, 0);
         lv_obj_set_style_border_color(o, lv_color_hex(0xFFFFFF), 0);
     },
     [](int x, int y) {
         if (!in(x, y, 2, 1, 7, 4))
             return hex(0);
         // The border lies inside the object, so the fill shrinks by one pixel on each side, to
         // 3..6 by 2..3. This test must precede the white return, which takes what is left.
         if (in(x, y, 3, 2, 6, 3))
             return hex(0x336699);
         return hex(0xFFFFFF);
     },
     0},
    {"border_sides_top_and_left",
     [](lv_obj_t* s) {
         lv_obj_t* o = rect(s, 1, 1, 5, 5, 0x000000);
         lv_obj_set_style_bg_opa(o, LV_OPA_TRANSP, 0);
         lv_obj_set_style_border_width(o, 2, 0);
         // Only two sides are drawn, each 2 pixels thick: a 5 x 2 strip along the top and a 2 x 5
         // strip down the left.
         lv_obj_set_style_border_side(o, LV_BORDER_SIDE_TOP | LV_BORDER_SIDE_LEFT, 0);
         lv_obj_set_style_border_color(o, lv_color_hex(0x00FF00), 0);
     },
     [](int x, int y) {
         if (in(x, y, 1, 1, 5, 2) || in(x, y, 1, 1, 2, 5))
             return hex(0x00FF00);
         return hex(0);
     },
     0},
    {"half_opaque_background",
     [](lv_obj_t* s) {
         lv_obj_t* o = rect(s, 0, 0, 4, 4, 0xFFFFFF);
         lv_obj_set_style_bg_opa(o, 128, 0);
     },
     [](int x, int y) {
         if (!in(x, y, 0, 0, 3, 3))
             return hex(0);
         int v = mix(255, 0, 128);
         return Rgb{v, v, v};
     },
     0},
    {"object_opacity_multiplies",
     [](lv_obj_t* s) {
         lv_obj_t* p = rect(s, 0, 0, 6, 6, 0x000000);
         // Opacity set on the parent also reaches its child, so the opaque red square comes out at
         // 128. The parent is black on black and leaves no trace.
         lv_obj_set_style_opa(p, 128, 0);
         rect(p, 1, 1, 2, 2, 0xFF0000);
     },
     [](int x, int y) {
         if (in(x, y, 1, 1, 2, 2))
             return Rgb{mix(255, 0, 128), 0, 0};
         return hex(0);
     },
     1},
    {"horizontal_gradient",
     [](lv_obj_t* s) {
         lv_obj_t* o = rect(s, 0, 0, 5, 2, 0xFF0000);
         lv_obj_set_style_bg_grad_color(o, lv_color_hex(0x0000FF), 0);
         lv_obj_set_style_bg_grad_dir(o, LV_GRAD_DIR_HOR, 0);
     },
     [](int x, int y) {
         if (!in(x, y, 0, 0, 4, 1))
             return hex(0);
         // The end colours fall on the first and last pixel, so the five positions are 0, 63, 127,
         // 191 and 255. At x = 2 this gives red 128 and blue 127.
         int p = x * 255 / 4;
         return Rgb{mix(0, 255, p), 0, mix(255, 0, p)};
     },
     1},
    {"additive_blend",
     [](lv_obj_t* s) {
         rect(s, 0, 0, 6, 6, 0x404040);
         lv_obj_t* t = rect(s, 3, 0, 6, 6, 0x302010);
         lv_obj_set_style_blend_mode(t, LV_BLEND_MODE_ADDITIVE, 0);
     },
     [](int x, int y) {
         if (in(x, y, 3, 0, 5, 5))
             return hex(0x706050);
         if (in(x, y, 0, 0, 2, 5))
             return hex(0x404040);
         if (in(x, y, 6, 0, 8, 5))
             return hex(0x302010);
         return hex(0);
     },
     1},
    {"multiply_and_subtractive_and_difference",
     [](lv_obj_t* s) {
         rect(s, 0, 0, 12, 2, 0x808080);
         lv_obj_t* m = rect(s, 0, 0, 4, 2, 0x808080);
         lv_obj_set_style_blend_mode(m, LV_BLEND_MODE_MULTIPLY, 0);
         lv_obj_t* sub = rect(s, 4, 0, 4, 2, 0x102030);
         lv_obj_set_style_blend_mode(sub, LV_BLEND_MODE_SUBTRACTIVE, 0);
         lv_obj_t* d = rect(s, 8, 0, 4, 2, 0xFF0000);
         lv_obj_set_style_blend_mode(d, LV_BLEND_MODE_DIFFERENCE, 0);
     },
     [](int x, int y) {
         if (y > 1)
             return hex(0);
         if (x < 4) {
             // 128 * 128 / 255 rounds down to 64 here, since 16511 / 255 is 64.7.
             int v = (128 * 128 + 127) / 255;
             return Rgb{v, v, v};
         }
         if (x < 8)
             return Rgb{0x80 - 0x10, 0x80 - 0x20, 0x80 - 0x30};
         // The difference is absolute: red is 255 - 128, while green and blue are 128 - 0.
         return Rgb{0xFF - 0x80, 0x80, 0x80};
     },
     1,
     [](int x, int y) {
         if (y > 1)
             return 0;
         if (x < 4)
             return 64;
         if (x < 8)
             return 128 - 28;
         // The difference shows why grey needs its own function: grey 128 minus the 76 of red is
         // 52, while the grey of the blended colour would be 127.
         return 128 - 76;
     }},
    {"rounded_corners_and_clip_corner",
     [](lv_obj_t* s) {
         lv_obj_t* o = rect(s, 0, 0, 8, 8, 0xFFFFFF);
         // A radius of half the size turns the 8 x 8 square into a circle around (4, 4).
         lv_obj_set_style_radius(o, 4, 0);
         lv_obj_set_style_clip_corner(o, true, 0);
         rect(o, 0, 0, 8, 8, 0x0000FF); /* clipped to the parent's rounded shape */
     },
     [](int x, int y) {
         if (x >= 8)
             return hex(0);
         /* coverage of the pixel centre by the rounded rectangle, computed here */
         double cx = x < 4 ? 4.0 : 4.0, cy = y < 4 ? 4.0 : 4.0;
         double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
         // Coverage falls from 1 to 0 across one pixel at the edge. Pixel (1, 0) has its centre
         // 4.30 away, so 4 - 4.30 + 0.5 gives about 0.2; pixel (0, 0) is 4.95 away and stays
         // black.
         double cov = 4 - std::sqrt(dx * dx + dy * dy) + 0.5;
         if (cov >= 1)
             return hex(0x0000FF);
         if (cov <= 0)
             return hex(0);
         int c = (int)(cov * 255 + 0.5);
         /* white drawn first, then blue masked by the same coverage */
         int w = mix(255, 0, c);
         // Two layers share the edge, so some white shows through. For pixel (1, 0) c is 51 and w
         // is 51, which gives 41, 41, 92.
         return Rgb{mix(0, w, c), mix(0, w, c), mix(255, w, c)};
     },
     2},
    {"label_text_and_alignment",
     [](lv_obj_t* s) {
         lv_obj_t* l = lv_label_create(s);
         lv_obj_set_style_text_font(l, test_font(), 0);
         lv_obj_set_style_text_color(l, lv_color_hex(0xFFFFFF), 0);
         lv_label_set_text(l, "AB");
         lv_obj_set_pos(l, 1, 0);
         lv_obj_t* r = lv_label_create(s);
         lv_obj_set_style_text_font(r, test_font(), 0);
         lv_obj_set_style_text_color(r, lv_color_hex(0xFF0000), 0);
         lv_obj_set_style_text_align(r, LV_TEXT_ALIGN_RIGHT, 0);
         // A fixed width leaves room for the alignment to show. The label spans 6..11 and the
         // glyph with its advance of 4 starts at 12 - 4 = 8.
         lv_obj_set_width(r, 6);
         lv_obj_set_pos(r, 6, 0);
         lv_label_set_text(r, "C");
     },
     [](int x, int y) {
         /* glyph rows: 0 + (7 - 1) - 5 = 1 .. 5 */
         if (y < 1 || y > 5)
             return hex(0);
         if (in(x, y, 1, 1, 3, 5) || in(x, y, 5, 1, 7, 5))
             return hex(0xFFFFFF);
         if (in(x, y, 8, 1, 10, 5))
             return hex(0xFF0000); /* right edge of the advance */
         return hex(0);
     },
     0},
    {"recoloured_text",
     [](lv_obj_t* s) {
         lv_obj_t* l = lv_label_create(s);
         lv_obj_set_style_text_font(l, test_font(), 0);
         lv_obj_set_style_text_color(l, lv_color_hex(0x777777), 0);
         lv_label_set_recolor(l, true);
         // The marks, the colour code and the space after it take no room: the three glyphs stand
         // at 0, 4 and 8. The second mark returns to the label's own colour.
         lv_label_set_text(l, "A#00FF00 B#C");
     },
     [](int x, int y) {
         if (y < 1 || y > 5)
             return hex(0);
         if (in(x, y, 0, 1, 2, 5) || in(x, y, 8, 1, 10, 5))
             return hex(0x777777);
         if (in(x, y, 4, 1, 6, 5))
             return hex(0x00FF00);
         return hex(0);
     },
     0},
    {"indexed_image_and_recolour",
     [](lv_obj_t* s) {
         lv_obj_t* a = lv_image_create(s);
         lv_image_set_src(a, &i1_img);
         lv_obj_set_pos(a, 1, 1);
         lv_obj_t* b = lv_image_create(s);
         lv_image_set_src(b, &i1_img);
         lv_obj_set_pos(b, 6, 1);
         lv_obj_set_style_image_recolor(b, lv_color_hex(0x00FF00), 0);
         // Full recolouring replaces the magenta, but palette entry 0 stays transparent, so the
         // shape is unchanged.
         lv_obj_set_style_image_recolor_opa(b, LV_OPA_COVER, 0);
     },
     [](int x, int y) {
         static const int bits[2][3] = {{1, 0, 1}, {0, 1, 0}};
         if (in(x, y, 1, 1, 3, 2) && bits[y - 1][x - 1])
             return hex(0xFF00FF);
         if (in(x, y, 6, 1, 8, 2) && bits[y - 1][x - 6])
             return hex(0x00FF00);
         return hex(0);
     },
     0},
    {"image_scaled_twice_from_top_left_pivot",
     [](lv_obj_t* s) {
         lv_obj_t* a = lv_image_create(s);
         lv_image_set_src(a, &rgb_img);
         // Scaling keeps the pivot in place, so a pivot at the corner makes the picture grow right
         // and down from (2, 2).
         lv_image_set_pivot(a, 0, 0);
         lv_image_set_inner_align(a, LV_IMAGE_ALIGN_TOP_LEFT);
         // Without smoothing, each source pixel becomes a plain 2 x 2 block, which the halved
         // coordinates below rely on.
         lv_image_set_antialias(a, false);
         // 256 stands for the natural size, so 512 doubles the width.
         lv_image_set_scale_x(a, 512);
         lv_image_set_scale_y(a, 513);
         lv_obj_set_size(a, 4, 4);
         lv_obj_set_pos(a, 2, 2);
         lv_obj_t* b = lv_image_create(s);
         lv_image_set_src(b, &rgb_img);
         lv_obj_set_pos(b, 8, 2);
         lv_obj_set_style_image_opa(b, 128, 0);
     },
     [](int x, int y) {
         if (in(x, y, 2, 2, 5, 5))
             return rgb_img_px((x - 2) / 2, (y - 2) / 2);
         if (in(x, y, 8, 2, 9, 3)) {
             Rgb p = rgb_img_px(x - 8, y - 2);
             return Rgb{mix(p.r, 0, 128), mix(p.g, 0, 128), mix(p.b, 0, 128)};
         }
         return hex(0);
     },
     1},
    {"bar_indicator",
     [](lv_obj_t* s) {
         lv_obj_t* bar = lv_bar_create(s);
         lv_obj_set_size(bar, 10, 4);
         lv_obj_set_pos(bar, 1, 2);
         lv_obj_set_style_bg_color(bar, lv_color_hex(0x444444), 0);
         lv_obj_set_style_bg_opa(bar, LV_OPA_COVER, 0);
         // Insets the indicator: it can fill 2..9 by 3..4, and half of those 8 columns is 2..5.
         lv_obj_set_style_pad_all(bar, 1, 0);
         lv_obj_set_style_bg_color(bar, lv_color_hex(0xFFFFFF), LV_PART_INDICATOR);
         lv_obj_set_style_bg_opa(bar, LV_OPA_COVER, LV_PART_INDICATOR);
         lv_bar_set_range(bar, 0, 100);
         lv_bar_set_value(bar, 50, LV_ANIM_OFF);
     },
     [](int x, int y) {
         if (in(x, y, 2, 3, 5, 4))
             return hex(0xFFFFFF); /* half of the 8 px inside */
         if (in(x, y, 1, 2, 10, 5))
             return hex(0x444444);
         return hex(0);
     },
     0},
    {"additive_widget_blends_its_canvas_child",
     [](lv_obj_t* s) {
         rect(s, 0, 0, 12, 8, 0x404040);
         lv_obj_t* w = lv_obj_create(s);
         lv_obj_remove_flag(w, LV_OBJ_FLAG_SCROLLABLE);
         lv_obj_set_size(w, 4, 2);
         lv_obj_set_pos(w, 1, 1);
         // Set on the widget, which draws nothing itself. The expected sum 0x40 + 0x10 = 0x50 and
         // so on shows that the mode covers the canvas inside it.
         lv_obj_set_style_blend_mode(w, LV_BLEND_MODE_ADDITIVE, 0);
         // Static because the canvas draws from this memory when the screen is refreshed, after
         // build has returned.
         static uint8_t px[4 * 2 * 3];
         lv_obj_t* c = lv_canvas_create(w);
         lv_canvas_set_buffer(c, px, 4, 2, LV_COLOR_FORMAT_RGB888);
         lv_canvas_fill_bg(c, lv_color_hex(0x102030), LV_OPA_COVER);
     },
     [](int x, int y) {
         if (in(x, y, 1, 1, 4, 2))
             return hex(0x506070);
         return hex(0x404040);
     },
     1},
    {"premultiplied_argb_canvas",
     [](lv_obj_t* s) {
         static uint8_t px[2 * 1 * 4];
         static lv_draw_buf_t db;
         lv_draw_buf_init(&db, 2, 1, LV_COLOR_FORMAT_ARGB8888, 0, px, sizeof(px));
         // Must be set before the pixels are written, since it decides how they are stored.
         lv_draw_buf_set_flag(&db, LV_IMAGE_FLAGS_PREMULTIPLIED);
         lv_obj_t* c = lv_canvas_create(s);
         lv_canvas_set_draw_buf(c, &db);
         lv_canvas_set_px(c, 0, 0, lv_color_hex(0xFF0000), 128); /* stored as 128, 0, 0, 128 */
         lv_canvas_set_px(c, 1, 0, lv_color_hex(0x00FF00), 255);
         lv_obj_set_pos(c, 0, 0);
     },
     [](int x, int y) {
         // Colour already multiplied by alpha must not be multiplied again: the result is 128,
         // where a second pass would give about 64.
         if (x == 0 && y == 0)
             return Rgb{mix(255, 0, 128), 0, 0};
         if (x == 1 && y == 0)
             return hex(0x00FF00);
         return hex(0);
     },
     1},
    {"overflow_visible_child",
     [](lv_obj_t* s) {
         lv_obj_t* p = rect(s, 2, 2, 4, 4, 0x000080);
         // Lets the child be drawn outside its parent. It starts at 2 + 2 = 4 and spans 4..9 by
         // 4..6, though the parent ends at 5.
         lv_obj_add_flag(p, LV_OBJ_FLAG_OVERFLOW_VISIBLE);
         rect(p, 2, 2, 6, 3, 0x00FF00);
     },
     [](int x, int y) {
         if (in(x, y, 4, 4, 9, 6))
             return hex(0x00FF00);
         if (in(x, y, 2, 2, 5, 5))
             return hex(0x000080);
         return hex(0);
     },
     0},
    {"hidden_and_clipped_children",
     [](lv_obj_t* s) {
         lv_obj_t* p = rect(s, 2, 2, 4, 4, 0x000080);
         lv_obj_t* c = rect(p, 2, 2, 6, 6, 0x00FF00); /* overflows: clipped */
         (void)c;
         lv_obj_t* h = rect(s, 8, 0, 4, 4, 0xFF0000);
         lv_obj_add_flag(h, LV_OBJ_FLAG_HIDDEN);
     },
     [](int x, int y) {
         // The child would reach 9 in both directions but is cut at the parent's edge, leaving
         // 4..5.
         if (in(x, y, 4, 4, 5, 5))
             return hex(0x00FF00);
         if (in(x, y, 2, 2, 5, 5))
             return hex(0x000080);
         return hex(0);
     },
     0},
};

class RenderTest : public LvTest,
                   public ::testing::WithParamInterface<std::tuple<Scene, lv_color_format_t>> {};

TEST_P(RenderTest, MatchesExpectedPixels) {
    const Scene& sc = std::get<0>(GetParam());
    lv_color_format_t cf = std::get<1>(GetParam());
    std::vector<uint8_t> buf;
    lv_display_t* d = make_display(W, H, cf, buf);
    lv_obj_t* scr = lv_screen_active();
    lv_obj_set_style_bg_color(scr, lv_color_black(), 0);
    // An unstyled screen is transparent, so the black is made opaque to give blending a known
    // backdrop.
    lv_obj_set_style_bg_opa(scr, LV_OPA_COVER, 0);
    sc.build(scr);
    lv_refr_now(d);
    // The checks below read buf as one complete frame, so they make sense only after a single
    // flush.
    ASSERT_EQ(flush_count, 1);
    int bpp = lv_color_format_get_size(cf);
    int bad = 0;
    // Gives up after five wrong pixels, so that a broken scene does not flood the log.
    for (int y = 0; y < H && bad < 5; y++) {
        for (int x = 0; x < W && bad < 5; x++) {
            Rgb e = sc.expect(x, y);
            // Rows follow each other without padding.
            const uint8_t* p = &buf[(y * W + x) * bpp];
            if (cf == LV_COLOR_FORMAT_L8) {
                // Without its own grey function a scene is judged by the grey of its expected
                // colour.
                int want = sc.expect_l8 ? sc.expect_l8(x, y) : lum(e);
                if (std::abs(p[0] - want) > sc.l8_tolerance) {
                    ADD_FAILURE() << sc.name << " L8 (" << x << "," << y << ") got " << (int)p[0]
                                  << " expected " << want;
                    bad++;
                }
            } else {
                /* RGB888, and ARGB8888 over the opaque screen: the same colours, opaque */
                bool alpha_ok = cf != LV_COLOR_FORMAT_ARGB8888 || p[3] == 255;
                // The colour bytes lie in the order blue, green, red.
                if (p[2] != e.r || p[1] != e.g || p[0] != e.b || !alpha_ok) {
                    ADD_FAILURE() << sc.name << " cf " << (int)cf << " (" << x << "," << y
                                  << ") got " << (int)p[2] << "," << (int)p[1] << "," << (int)p[0]
                                  << " expected " << e.r << "," << e.g << "," << e.b;
                    bad++;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Scenes,
    RenderTest,
    ::testing::Combine(
        ::testing::ValuesIn(scenes),
        ::testing::Values(LV_COLOR_FORMAT_RGB888, LV_COLOR_FORMAT_L8, LV_COLOR_FORMAT_ARGB8888)
    ),
    [](const auto& info) {
        // The suffix keeps the three runs of a scene apart, as in bar_indicator_l8; test names
        // must be unique.
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) == LV_COLOR_FORMAT_RGB888 ? "_rgb888"
                : std::get<1>(info.param) == LV_COLOR_FORMAT_L8   ? "_l8"
                                                                  : "_argb8888");
    }
);

class RefreshTest : public LvTest {};

TEST_F(RefreshTest, OnlyDirtyAreasAreRedrawnAndTheFlushGetsTheWholeBuffer) {
    std::vector<uint8_t> buf;
    static const lv_area_t* flushed;
    // A copy, so the area can be examined after the callback has returned.
    static lv_area_t last;
    lv_display_t* d = make_display(W, H, LV_COLOR_FORMAT_L8, buf);
    // Takes the place of the flush callback set by make_display. It still has to report
    // completion, or the display would go on waiting for this flush.
    lv_display_set_flush_cb(d, [](lv_display_t* disp, const lv_area_t* a, uint8_t*) {
        flushed = a;
        last = *a;
        lv_display_flush_ready(disp);
    });
    lv_obj_t* a = rect(lv_screen_active(), 0, 0, 2, 2, 0xFFFFFF);
    lv_refr_now(d);
    EXPECT_EQ(buf[0], 255);
    EXPECT_EQ(buf[W - 1], 0); /* the first refresh draws everything */
    /* paint a marker outside the object: a later refresh of the object leaves it alone */
    buf[W - 1] = 77;
    // Dirties only the object's own 2 x 2 area, so the flushed columns are 0..1 and the marker in
    // column 11 survives.
    lv_obj_set_style_bg_color(a, lv_color_hex(0x000000), 0);
    lv_refr_now(d);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[W - 1], 77);
    EXPECT_EQ(last.x1, 0);
    EXPECT_EQ(last.x2, 1);
    (void)flushed;
    /* nothing dirty: no flush */
    flushed = nullptr;
    // The pointer was cleared just above, so it stays null only if the callback did not run.
    lv_refr_now(d);
    EXPECT_EQ(flushed, nullptr);
}

TEST_F(RefreshTest, RefreshTimerRunsEvery16MsAndSendsRefreshReady) {
    std::vector<uint8_t> buf;
    lv_display_t* d = make_display(W, H, LV_COLOR_FORMAT_RGB888, buf);
    static int ready;
    ready = 0;
    lv_display_add_event_cb(
        d, [](lv_event_t*) { ready++; }, LV_EVENT_REFR_READY, nullptr
    );
    lv_timer_handler();
    EXPECT_EQ(flush_count, 0); /* the first refresh comes one period after creation */
    tick += 16;
    lv_timer_handler();
    EXPECT_EQ(flush_count, 1);
    // Something must be dirty for the next period to flush at all.
    lv_obj_t* o = rect(lv_screen_active(), 0, 0, 2, 2, 0xFFFFFF);
    // One millisecond short of the period, so nothing may happen until the next step completes the
    // 16.
    tick += 15;
    lv_timer_handler();
    EXPECT_EQ(flush_count, 1);
    tick += 1;
    lv_timer_handler();
    EXPECT_EQ(flush_count, 2);
    EXPECT_EQ(ready, 2);
    // A null callback matches any callback with the given user data; the result is the number
    // removed.
    EXPECT_EQ(lv_display_remove_event_cb_with_user_data(d, nullptr, nullptr), 1u);
    // Dirties the area again, so a refresh is due in the next period and the unchanged count shows
    // that the callback is really gone.
    lv_obj_delete(o);
    tick += 16;
    lv_timer_handler();
    EXPECT_EQ(ready, 2);
}

} // namespace
