/* NavBar, Canvas, SnapImage, TitleCard and AnimTitleCard on the real GUI. Expected pixels come
 * from geometry, the fonts' glyph descriptors and the asset files' own bytes. */

#include "modules_test_env.h"

#include "anim_image_i.h"
#include "anim_title_card_i.h"
#include "canvas_i.h"
#include "nav_bar_i.h"
#include "snap_image_i.h"
#include "title_card_i.h"

#include <storage.h>

#include <algorithm>
#include <fstream>
#include <sstream>

// Drives NavBar, Canvas, SnapImage and the two title cards through their own calls, then checks
// the result in labels, object flags, draw buffers or whole rendered frames. Widget work runs
// inside locked(), on a firmware thread that holds the GUI lock, while refresh() and frame() are
// called outside it because the GUI must run or frame() takes the lock itself. A picture test
// therefore builds under the lock, lets go, refreshes, reads the frame and takes the lock again to
// free. The tests share one GUI and its root widgets, so a widget left behind would show up in
// later pictures.
MODULES_TEST_DISPLAY_STUBS()

using modules_test::locked;
using modules_test::refresh;
using modules_test::root;

namespace {

// Adds up the advance widths, one byte per character, so it fits single-byte text only. Passing 0
// as the next letter leaves kerning out, and no letter spacing is added.
int32_t text_width(const lv_font_t* font, const std::string& text) {
    int32_t width = 0;
    for (unsigned char c : text) {
        lv_font_glyph_dsc_t dsc;
        EXPECT_TRUE(lv_font_get_glyph_dsc(font, &dsc, c, 0));
        width += dsc.adv_w;
    }
    return width;
}

// The fields are set by name so that callers can write red, green, blue, whatever order the struct
// keeps them in. The snapshot test fills a Color by position from blue-first bytes instead.
Color rgb(uint8_t r, uint8_t g, uint8_t b) {
    Color c;
    c.r = r;
    c.g = g;
    c.b = b;
    return c;
}

TEST(WidgetModuleClasses, EveryModuleHasItsClassName) {
    locked([&] {
        Widget* parent = root(GuiDisplayIdBack);
        TitleCard* title = title_card_alloc(parent);
        NavBar* nav = nav_bar_alloc(parent);
        Canvas* canvas = canvas_alloc(parent, 4, 4);
        SnapImage* snap = snap_image_alloc(parent);
        struct {
            lv_obj_t* obj;
            const char* name;
        } cases[] = {
            {&title->base.base, "widget-title-card"},
            {title->title_label, "title-card-label"},
            {&nav->base.base, "widget-nav-bar"},
            {&canvas->base.base, "widget-canvas"},
            {&snap->base.base, "widget-snap-image"},
        };
        for (auto& c : cases) {
            EXPECT_STREQ(lv_obj_get_class(c.obj)->name, c.name);
            // The title's label has a class of its own outside the widget_lvgl_class family, so it
            // is let through by address.
            EXPECT_TRUE(lv_obj_has_class(c.obj, &widget_lvgl_class) || c.obj == title->title_label);
        }
        EXPECT_EQ(lv_obj_get_style_text_color(title->title_label, LV_PART_MAIN).red, 0xFF);
        title_card_set_title(title, "Zolt");
        EXPECT_STREQ(lv_label_get_text(title->title_label), "Zolt");
        title_card_free(title);
        // The bar is released through its base widget, where the other modules here have a free
        // call of their own.
        widget_free(nav_bar_get_base(nav));
        canvas_free(canvas);
        snap_image_free(snap);
    });
}

// In LVGL's recolor markup "#FFFFFF Sound #" draws only "Sound", in white; the marks and the
// colour code take no room on screen. Three pushes and one pop must move the white mark back from
// "Volume" to "Sound", and popping the last location must hide the label.
TEST(NavBarModule, BreadcrumbsShowOnlyTheLastLocationInWhite) {
    struct Case {
        std::vector<const char*> push;
        int pops;
        const char* text; // null: hidden
    } cases[] = {
        {{}, 0, nullptr},
        {{"Settings"}, 0, ">  #FFFFFF Settings #"},
        {{"Settings", "Sound"}, 0, ">  Settings  >  #FFFFFF Sound #"},
        {{"Settings", "Sound", "Volume"}, 1, ">  Settings  >  #FFFFFF Sound #"},
        {{"Settings"}, 1, nullptr},
    };
    for (const Case& c : cases) {
        locked([&] {
            NavBar* nav = nav_bar_alloc(root(GuiDisplayIdBack));
            for (const char* location : c.push)
                nav_bar_push_location(nav, location);
            for (int i = 0; i < c.pops; i++)
                nav_bar_pop_location(nav);
            const bool hidden = lv_obj_has_flag(nav->breadcrumbs_label, LV_OBJ_FLAG_HIDDEN);
            EXPECT_EQ(hidden, c.text == nullptr);
            // The text is compared only when the label should be visible; what a hidden label
            // holds is left open.
            if (c.text) {
                EXPECT_STREQ(lv_label_get_text(nav->breadcrumbs_label), c.text);
            }
            widget_free(nav_bar_get_base(nav));
        });
    }
}

// The first name is overwritten after its push, and the second push builds the text again from the
// stored pointers, so "Tools" appears where "Apps" was given. A caller must keep each string alive
// and unchanged while its location is in the bar.
TEST(NavBarModule, LocationsAreKeptAsPointers) {
    locked([&] {
        NavBar* nav = nav_bar_alloc(root(GuiDisplayIdBack));
        char name[16] = "Apps";
        nav_bar_push_location(nav, name);
        strcpy(name, "Tools");
        nav_bar_push_location(nav, "Wifi");
        EXPECT_STREQ(lv_label_get_text(nav->breadcrumbs_label), ">  Tools  >  #FFFFFF Wifi #");
        widget_free(nav_bar_get_base(nav));
    });
}

TEST(NavBarModule, TheLastLocationIsDrawnWhiteAndTheOthersGrey) {
    NavBar* nav = nullptr;
    int32_t split = 0, y1 = 0, y2 = 0;
    locked([&] {
        nav = nav_bar_alloc(root(GuiDisplayIdBack));
        nav_bar_push_location(nav, "Settings");
        nav_bar_push_location(nav, "Sound");
        // LVGL works out positions lazily. Without a forced layout the coordinates read next could
        // be from before the labels got their text.
        lv_obj_update_layout(&nav->base.base);
        lv_area_t area;
        lv_obj_get_coords(nav->breadcrumbs_label, &area);
        const lv_font_t* font = lv_obj_get_style_text_font(nav->breadcrumbs_label, LV_PART_MAIN);
        // The x where the last location starts: the label's left edge plus the width of everything
        // before the markup. White pixels must lie at or right of it, grey ones left of it.
        split = area.x1 + text_width(font, ">  Settings  >  ");
        y1 = area.y1;
        y2 = area.y2;
    });
    refresh();
    auto fb = modules_test::frame(GuiDisplayIdBack);
    int white = 0, grey = 0;
    // The back display's frame has one brightness byte per pixel, so the text colour is turned
    // into its luminance first. Only exact matches count, which passes over the in-between levels
    // of smoothed glyph edges.
    const uint8_t grey_level = lv_color_luminance(lv_color_hex(NAV_BAR_TEXT_COLOR));
    // The label may stand a row above the bar's top when centred; only screen rows count.
    for (int y = std::max(y1, 0); y <= std::min(y2, 79); y++) {
        for (int x = 0; x < 148; x++) {
            const uint8_t v = fb[(size_t)y * 160 + x];
            if (v == 0xFF) {
                white++;
                EXPECT_GE(x, split) << x << "," << y;
            } else if (v == grey_level) {
                grey++;
                EXPECT_LT(x, split) << x << "," << y;
            }
        }
    }
    // The checks in the loop run only on matching pixels, so an empty picture would pass without
    // these two counts.
    EXPECT_GT(white, 0);
    EXPECT_GT(grey, 0);
    locked([&] { widget_free(nav_bar_get_base(nav)); });
}

TEST(NavBarModule, HeaderTextAndImageShowAndHide) {
    locked([&] {
        NavBar* nav = nav_bar_alloc(root(GuiDisplayIdBack));
        EXPECT_TRUE(lv_obj_has_flag(nav->header_label, LV_OBJ_FLAG_HIDDEN));
        EXPECT_TRUE(lv_obj_has_flag(nav->header_image, LV_OBJ_FLAG_HIDDEN));
        nav_bar_set_header_text(nav, "Zolt");
        EXPECT_FALSE(lv_obj_has_flag(nav->header_label, LV_OBJ_FLAG_HIDDEN));
        EXPECT_STREQ(lv_label_get_text(nav->header_label), "Zolt");
        // Null is a valid text: it hides the label and also empties it, so the old header cannot
        // come back when the label is shown again.
        nav_bar_set_header_text(nav, nullptr);
        EXPECT_TRUE(lv_obj_has_flag(nav->header_label, LV_OBJ_FLAG_HIDDEN));
        EXPECT_STREQ(lv_label_get_text(nav->header_label), "");
        nav_bar_set_header_image(nav, nullptr);
        EXPECT_EQ(lv_image_get_src(nav->header_image), nullptr);
        widget_free(nav_bar_get_base(nav));
    });
}

/* ---- canvas ---- */

std::vector<uint8_t> canvas_pixels(Canvas* canvas) {
    // Copies the whole buffer, stride times height, so the result stays fixed while the canvas is
    // drawn on. An 8x4 canvas gives 24 * 4 = 96 bytes.
    const lv_draw_buf_t* b = canvas->draw_buf;
    return std::vector<uint8_t>(b->data, b->data + b->header.stride * b->header.h);
}

// A pixel counts as lit when one of its three bytes is not zero, so this tells drawn from undrawn
// only on a canvas cleared to black.
bool lit(Canvas* canvas, int x, int y) {
    const uint8_t* p = (const uint8_t*)lv_draw_buf_goto_xy(canvas->draw_buf, x, y);
    return p[0] || p[1] || p[2];
}

TEST(CanvasModule, PixelsOutsideAreIgnoredAndLinesIncludeBothEnds) {
    locked([&] {
        Canvas* canvas = canvas_alloc(root(GuiDisplayIdFront), 8, 4);
        EXPECT_EQ(canvas->draw_buf->header.stride, 8u * 3);
        const auto before = canvas_pixels(canvas);
        // Each point lies one step past a different edge of the 8x4 canvas, whose valid range is x
        // 0 to 7 and y 0 to 3. Comparing the whole buffer also catches a write that wraps into a
        // neighbouring row.
        for (auto [x, y] : std::vector<std::pair<int, int>>{{8, 0}, {-1, 0}, {0, 4}, {0, -1}})
            canvas_draw_pixel(canvas, x, y, rgb(1, 2, 3));
        EXPECT_EQ(canvas_pixels(canvas), before);
        // The last valid corner, with three different channel values so that a swapped byte order
        // shows.
        canvas_draw_pixel(canvas, 7, 3, rgb(0x10, 0x20, 0x30));
        const uint8_t* p = (const uint8_t*)lv_draw_buf_goto_xy(canvas->draw_buf, 7, 3);
        EXPECT_EQ(p[0], 0x30); // blue
        EXPECT_EQ(p[1], 0x20);
        EXPECT_EQ(p[2], 0x10);
        canvas_clear(canvas);
        EXPECT_FALSE(lit(canvas, 7, 3));

        // x-major from (0,0) to (6,2): one pixel per column, both ends in.
        canvas_draw_line(canvas, 0, 0, 6, 2);
        int count = 0;
        for (int x = 0; x < 8; x++) {
            int in_column = 0;
            for (int y = 0; y < 4; y++)
                in_column += lit(canvas, x, y);
            // Columns 0 to 6 hold one pixel each and column 7 none, which makes the 7 counted
            // below.
            EXPECT_EQ(in_column, x <= 6 ? 1 : 0) << x;
            count += in_column;
        }
        EXPECT_EQ(count, 7);
        EXPECT_TRUE(lit(canvas, 0, 0));
        EXPECT_TRUE(lit(canvas, 6, 2));
        canvas_clear(canvas);
        // Reversed and steep: the same two ends.
        canvas_draw_line(canvas, 2, 3, 1, 0);
        EXPECT_TRUE(lit(canvas, 2, 3));
        EXPECT_TRUE(lit(canvas, 1, 0));
        canvas_free(canvas);
    });
}

TEST(CanvasModule, NestedBlocksFinishTheLayerOnceAtTheOutermostEnd) {
    locked([&] {
        Canvas* canvas = canvas_alloc(root(GuiDisplayIdFront), 8, 8);
        // Red lands only in byte 2 and blue only in byte 0, so border and fill can be checked
        // separately.
        canvas_set_line_color(canvas, rgb(0xFF, 0, 0));
        canvas_set_fill_color(canvas, rgb(0, 0, 0xFF));
        canvas_draw_begin(canvas);
        canvas_draw_begin(canvas);
        canvas_draw_rect(canvas, 1, 1, 4, 3, true);
        canvas_draw_end(canvas);
        // The inner end only takes the depth from 2 to 1. The drawing reaches the buffer when the
        // outer end brings it to 0.
        EXPECT_EQ(canvas->draw_nested, 1u);
        EXPECT_FALSE(lit(canvas, 1, 1)); // still queued
        canvas_draw_end(canvas);
        EXPECT_EQ(canvas->draw_nested, 0u);
        // Border from (1,1) to (4,3) in red, inside blue.
        for (int y = 0; y < 8; y++) {
            for (int x = 0; x < 8; x++) {
                const uint8_t* p = (const uint8_t*)lv_draw_buf_goto_xy(canvas->draw_buf, x, y);
                // A rectangle at (1,1), 4 wide and 3 high, covers columns 1 to 4 and rows 1 to 3.
                // The border takes 10 of its 12 pixels and leaves (2,2) and (3,2) for the fill.
                const bool inside = x >= 1 && x <= 4 && y >= 1 && y <= 3;
                const bool border = inside && (x == 1 || x == 4 || y == 1 || y == 3);
                EXPECT_EQ(p[2], border ? 0xFF : 0) << x << "," << y;
                EXPECT_EQ(p[0], inside && !border ? 0xFF : 0) << x << "," << y;
            }
        }
        canvas_free(canvas);
    });
}

TEST(CanvasModuleDeathTest, RectanglesOutsideABlockAndUnmatchedEndsStop) {
    EXPECT_DEATH(
        modules_test::run([] {
            // The lock is taken directly and never given back, since the process ends at the
            // failed check. In the threadsafe style the child process runs main again, so it has
            // its own started GUI.
            gui_lock(modules_test::g_gui);
            canvas_draw_rect(canvas_alloc(root(GuiDisplayIdFront), 4, 4), 0, 0, 2, 2, false);
        }),
        "ruvo_check failed"
    );
    EXPECT_DEATH(
        modules_test::run([] {
            // No begin came before, so this end has no block to close.
            gui_lock(modules_test::g_gui);
            canvas_draw_end(canvas_alloc(root(GuiDisplayIdFront), 4, 4));
        }),
        "ruvo_check failed"
    );
}

/* ---- snapshot ---- */

/* The test's own box blur: channel sums over the neighbours that exist, divided by 9. */
std::vector<uint8_t> blur_once(const std::vector<uint8_t>& in, int w, int h) {
    // The result goes to a second buffer so that every sum reads unblurred neighbours. Writing in
    // place would mix finished pixels into the next ones.
    std::vector<uint8_t> out(in.size());
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int c = 0; c < 3; c++) {
                int sum = 0;
                for (int dy = -1; dy <= 1; dy++)
                    for (int dx = -1; dx <= 1; dx++) {
                        int nx = x + dx, ny = y + dy;
                        if (nx >= 0 && ny >= 0 && nx < w && ny < h)
                            sum += in[(size_t)(ny * w + nx) * 3 + c];
                    }
                // The divisor stays 9 at the edges, where fewer neighbours exist, and the fraction
                // is dropped: a white corner gives 4 * 255 / 9 = 113. The largest sum, 9 * 255,
                // gives 255, so the cast loses nothing.
                out[(size_t)(y * w + x) * 3 + c] = (uint8_t)(sum / 9);
            }
    return out;
}

TEST(SnapImageModule, BlurAndDimFollowTheirStrengths) {
    // A small known frame on the front display: a white square, a coloured dot, black elsewhere.
    Canvas* canvas = nullptr;
    std::vector<uint8_t> picture(72 * 16 * 3, 0);
    // Stores blue first, the byte order of the front display's frame, so the picture can be
    // compared with frames and snapshots directly.
    auto set = [&](int x, int y, Color c) {
        picture[(size_t)(y * 72 + x) * 3 + 0] = c.b;
        picture[(size_t)(y * 72 + x) * 3 + 1] = c.g;
        picture[(size_t)(y * 72 + x) * 3 + 2] = c.r;
    };
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++)
            set(x, y, rgb(0xFF, 0xFF, 0xFF));
    set(40, 8, rgb(0x90, 0x48, 0x12));
    locked([&] {
        canvas = canvas_alloc(root(GuiDisplayIdFront), 72, 16);
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 72; x++) {
                const uint8_t* p = &picture[(size_t)(y * 72 + x) * 3];
                canvas_draw_pixel(canvas, x, y, Color{p[0], p[1], p[2]});
            }
        // LVGL repaints only areas marked as changed, so the canvas is marked before the refresh.
        lv_obj_invalidate(&canvas->base.base);
    });
    refresh();
    // Stops the test here if the screen does not show the picture exactly, since every expected
    // snapshot below is computed from it.
    ASSERT_EQ(modules_test::frame(GuiDisplayIdFront), picture);
    const auto once = blur_once(picture, 72, 16);
    const auto twice = blur_once(once, 72, 16);
    // Edges come out darker: the white corner's pixel keeps 4 of 9 neighbours.
    EXPECT_EQ(once[0], 4 * 255 / 9);
    // The expected number of blur passes follows blur / 127 in whole numbers: 126 gives 0, 127 and
    // 253 give 1, 254 and 255 give 2. Full dim gives black with or without blur.
    struct Case {
        uint8_t blur, dim;
        std::vector<uint8_t> expected;
    } cases[] = {
        {0, 0, picture},
        {100, 0, picture},
        {126, 0, picture},
        {127, 0, once},
        {253, 0, once},
        {254, 0, twice},
        {255, 0, twice},
        {0, 255, std::vector<uint8_t>(picture.size(), 0)},
        {127, 255, std::vector<uint8_t>(picture.size(), 0)},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> got;
        locked([&] {
            SnapImage* snap = snap_image_alloc(root(GuiDisplayIdFront, GuiLayerIdTop));
            // Both strengths are set before the capture, and each case has a new SnapImage, so no
            // effect carries over from the case before.
            snap_image_set_effect(snap, SnapImageEffectBlur, c.blur);
            snap_image_set_effect(snap, SnapImageEffectDim, c.dim);
            snap_image_capture_display(snap);
            // The pixels are copied out because the buffer belongs to the snapshot, which is freed
            // next.
            got.assign(snap->canvas_buf, snap->canvas_buf + snap->canvas_buf_size);
            snap_image_free(snap);
        });
        EXPECT_EQ(got, c.expected) << "blur " << (int)c.blur << " dim " << (int)c.dim;
    }
    // The canvas is freed last because it is the screen content that every case captures.
    locked([&] { canvas_free(canvas); });
}

TEST(SnapImageModuleDeathTest, EffectsOnTheBackDisplayStop) {
    EXPECT_DEATH(
        modules_test::run([] {
            gui_lock(modules_test::g_gui);
            SnapImage* snap = snap_image_alloc(root(GuiDisplayIdBack));
            snap_image_set_effect(snap, SnapImageEffectDim, 10);
            snap_image_capture_display(snap);
        }),
        "ruvo_check failed"
    );
    EXPECT_DEATH(
        modules_test::run([] {
            // The front display accepts effects, so here it is the effect value itself that must
            // be refused.
            gui_lock(modules_test::g_gui);
            snap_image_set_effect(snap_image_alloc(root(GuiDisplayIdFront)), SnapImageEffectMax, 1);
        }),
        "ruvo_check failed"
    );
}

/* ---- animated title card ---- */

TEST(AnimTitleCardModule, TheWaveBouncesTitleAndIconAtItsFrames) {
    // Both files must be on the medium before the card is made, because the background is expected
    // to be loaded while it is still hidden. put_asset() runs its own firmware thread, so it stays
    // outside the locked body.
    modules_test::put_asset(ANIM_TITLE_CARD_BACKGROUND_PATH);
    modules_test::put_asset("/ext/apps_assets/zolt/animations/zolt_label_40x14.anim");
    AnimTitleCard* card = nullptr;
    locked([&] {
        card = anim_title_card_alloc(root(GuiDisplayIdFront));
        EXPECT_STREQ(lv_obj_get_class(&card->base.base)->name, "widget-anim-title-card");
        EXPECT_STREQ(lv_obj_get_class(card->title_label)->name, "anim-title-card-label");
        anim_title_card_set_icon(card, "/ext/apps_assets/zolt/animations/zolt_label_40x14.anim");
        anim_title_card_set_title(card, "Zolt");
        Widget* wave = anim_image_get_base(card->background_anim_image);
        EXPECT_FALSE(widget_is_visible(wave));
        EXPECT_TRUE(card->background_anim_image->is_loaded);
        // The wave lies over the card without taking a place in its layout, and additive blending
        // adds its light to what is below.
        EXPECT_TRUE(lv_obj_has_flag(&wave->base, LV_OBJ_FLAG_IGNORE_LAYOUT));
        EXPECT_EQ(lv_obj_get_style_blend_mode(&wave->base, LV_PART_MAIN), LV_BLEND_MODE_ADDITIVE);
        EXPECT_TRUE(lv_timer_get_paused(card->icon_anim_image->timer));
        anim_title_card_run_background_anim(card);
        EXPECT_TRUE(widget_is_visible(wave));
    });
    // Offset in effect after each frame the wave showed.
    std::vector<std::pair<uint32_t, int32_t>> seen;
    // Offsets start at 0, so the first entry recorded is the first real move.
    int32_t last = 0;
    bool hidden = false;
    // Frames change on the GUI's 8 ms passes; a look every 4 ticks sees each one.
    for (int i = 0; i < 1000 && !hidden; i++) {
        // Time moves while the lock is free, so the GUI thread can make its passes. The limit of
        // 1000 looks makes a wave that never ends fail the check below instead of hanging.
        harness::advance(4);
        locked([&] {
            const int32_t title = lv_obj_get_style_translate_y(card->title_label, LV_PART_MAIN);
            const int32_t icon = lv_obj_get_style_translate_y(
                &anim_image_get_base(card->icon_anim_image)->base, LV_PART_MAIN
            );
            EXPECT_EQ(title, icon);
            // Only changes are recorded. current_idx already stands one past the frame on show, so
            // 1 is taken off to name that frame.
            if (title != last)
                seen.push_back({card->background_anim_image->current_idx - 1, title});
            last = title;
            hidden = !widget_is_visible(anim_image_get_base(card->background_anim_image));
        });
    }
    EXPECT_TRUE(hidden);
    // The offsets are absolute: 1, 2, 1, 0, 1, 0 at frames 2, 6, 8, 12, 24 and 30.
    std::vector<std::pair<uint32_t, int32_t>> expected = {{2, 1}, {6, 2}, {8, 1}, {12, 0}, {24, 1}, {30, 0}};
    EXPECT_EQ(seen, expected);
    // All six offsets have been used, so the index stands just past the last one.
    EXPECT_EQ(card->background_anim_frame_idx, 6u);
    // A second run starts from the first entry again.
    locked([&] { anim_title_card_run_background_anim(card); });
    for (int i = 0; i < 200; i++)
        harness::advance(1);
    // Had the index stayed at 6, the second run would fail the upper bound. A range is used
    // because the exact step depends on how the passes fall, and the card is then freed with its
    // wave still part way through.
    locked([&] {
        EXPECT_GE(card->background_anim_frame_idx, 1u);
        EXPECT_LE(card->background_anim_frame_idx, 3u);
        anim_title_card_free(card);
    });
}

} // namespace

// Starts storage and the GUI once, before the first test, so g_gui is set by the time a test body
// uses it.
MODULES_TEST_MAIN()
