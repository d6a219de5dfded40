/* The focus timer's widgets on the real GUI: texts, fonts, geometry and animation values computed
 * from the rules and the fonts, never from saved pictures. */

#include "modules_test_env.h"

#include "overview_label_i.h"
#include "progress_bar_i.h"
#include "progress_view_i.h"
#include "timer_card_i.h"
#include "timer_label_i.h"

#include <lv_fonts.h>

#include <cmath>
#include <string>

MODULES_TEST_DISPLAY_STUBS()

using modules_test::locked;
using modules_test::refresh;
using modules_test::root;

namespace {

struct TimerLabelCase {
    uint32_t seconds;
    const char* main;
    const lv_font_t* font;
    const char* seconds_text; /* null: hidden */
};

// The cases sit on both sides of each change: at 3600 seconds the hours appear and the seconds
// move to a label of their own, at 36000 the second hour digit calls for the condensed font. The
// last case, 1199, comes after 24 hours to show that the label returns to the regular font and
// hides the seconds again.
TEST(TimerLabel, TextAndFontByTime) {
    const TimerLabelCase cases[] = {
        {0, "00:00", &lv_font_ark_numerals_regular_10, nullptr},
        {59, "00:59", &lv_font_ark_numerals_regular_10, nullptr},
        {3599, "59:59", &lv_font_ark_numerals_regular_10, nullptr},
        {3600, "1:00", &lv_font_ark_numerals_regular_10, "00"},
        {35999, "9:59", &lv_font_ark_numerals_regular_10, "59"},
        {36000, "10:00", &lv_font_ark_numerals_condensed_10, "00"},
        {86400, "24:00", &lv_font_ark_numerals_condensed_10, "00"},
        {1199, "19:59", &lv_font_ark_numerals_regular_10, nullptr},
    };
    TimerLabel* label = nullptr;
    locked([&] {
        // One label serves all cases, so each also tests the change from the state the one before
        // left.
        label = timer_label_alloc(root(GuiDisplayIdFront));
        EXPECT_STREQ(lv_obj_get_class(&label->base.base)->name, "widget-timer-label");
        EXPECT_STREQ(lv_label_get_text(label->bottom_label), "LEFT");
    });
    for (const TimerLabelCase& c : cases) {
        locked([&] {
            timer_label_set_time(label, c.seconds);
            EXPECT_STREQ(lv_label_get_text(label->main_label), c.main) << c.seconds;
            EXPECT_EQ(lv_obj_get_style_text_font(label->main_label, LV_PART_MAIN), c.font)
                << c.seconds;
            const bool hidden = lv_obj_has_flag(label->seconds_label, LV_OBJ_FLAG_HIDDEN);
            EXPECT_EQ(hidden, c.seconds_text == nullptr) << c.seconds;
            if (c.seconds_text) {
                EXPECT_STREQ(lv_label_get_text(label->seconds_label), c.seconds_text);
                EXPECT_EQ(
                    lv_obj_get_style_text_font(label->seconds_label, LV_PART_MAIN),
                    &lv_font_ark_numerals_small_10
                );
            }
        });
    }
    locked([&] { widget_free(timer_label_get_base(label)); });
}

TEST(TimerLabel, BlinksThreeTimesAtZero) {
    TimerLabel* label = nullptr;
    locked([&] {
        label = timer_label_alloc(root(GuiDisplayIdFront));
        // Setting zero is what starts the blinking, after a delay.
        timer_label_set_time(label, 0);
    });
    // Takes the lock by itself, so it is called between the locked() blocks, not inside them.
    auto opacity = [&] {
        lv_opa_t opa = 0;
        locked([&] { opa = lv_obj_get_style_opa(&label->base.base, LV_PART_MAIN); });
        return opa;
    };
    // A blink is a fall and a rise, each TIMER_LABEL_BLINK_MS long.
    const uint32_t blink = 2 * TIMER_LABEL_BLINK_MS;
    const uint32_t total = TIMER_LABEL_BLINK_DELAY_MS + TIMER_LABEL_BLINK_REPEATS * blink;
    int dips = 0;
    bool low = false;
    uint32_t elapsed = 0;
    for (; elapsed < total + 200; elapsed += 8) {
        const lv_opa_t opa = opacity();
        // The label must stay whole during the delay. The check stops 16 ms, two steps, before its
        // end, so that a slightly early first frame does not count as an error.
        if (elapsed + 16 < TIMER_LABEL_BLINK_DELAY_MS) {
            EXPECT_EQ(opa, LV_OPA_COVER) << elapsed;
        }
        // Two limits keep one dip from being counted twice: a dip counts on falling below 40, and
        // the next can count only after a rise above 215. Readings of 255, 30, 20, 120, 230, 35
        // give two dips.
        if (!low && opa < 40) {
            low = true;
            dips++;
        } else if (low && opa > 215) {
            low = false;
        }
        harness::advance(8);
    }
    EXPECT_EQ(dips, (int)TIMER_LABEL_BLINK_REPEATS);
    EXPECT_EQ(opacity(), LV_OPA_COVER);
    /* A later time stops a blink and shows the label whole. */
    locked([&] { timer_label_set_time(label, 0); });
    // Half of the first fall, so the label is caught partly transparent before the new time is
    // set.
    harness::advance(TIMER_LABEL_BLINK_DELAY_MS + TIMER_LABEL_BLINK_MS / 2);
    EXPECT_LT(opacity(), LV_OPA_COVER);
    locked([&] { timer_label_set_time(label, 5); });
    EXPECT_EQ(opacity(), LV_OPA_COVER);
    // A whole blink time passes: an animation that was still running would show in the opacity by
    // now.
    harness::advance(blink);
    EXPECT_EQ(opacity(), LV_OPA_COVER);
    locked([&] { widget_free(timer_label_get_base(label)); });
}

TEST(TimerCard, TimeTextAndWhatShows) {
    const std::pair<uint32_t, const char*> times[] = {
        {0, "00:00"}, {59, "00:59"}, {3599, "59:59"}, {3600, "1:00:00"}, {86399, "23:59:59"}};
    locked([&] {
        TimerCard* card = timer_card_alloc(root(GuiDisplayIdBack));
        EXPECT_STREQ(lv_obj_get_class(&card->base.base)->name, "widget-timer-card");
        // The last value below an hour and the first of an hour are both here: 3599 keeps two
        // fields, 3600 gets a third.
        for (const auto& [seconds, text] : times) {
            timer_card_set_time(card, seconds);
            EXPECT_STREQ(lv_label_get_text(card->bottom_timer_text), text) << seconds;
        }
        auto opa = [](lv_obj_t* obj) { return lv_obj_get_style_opa(obj, LV_PART_MAIN); };
        // Both parts are switched off and then on again one at a time, which shows that neither
        // switch touches the other's objects.
        timer_card_show_header(card, false);
        timer_card_show_time(card, false);
        for (lv_obj_t* obj : {card->left_image, card->top_static_text, card->right_image,
                              card->bottom_timer_text, card->bottom_static_text})
            EXPECT_EQ(opa(obj), LV_OPA_TRANSP);
        timer_card_show_header(card, true);
        for (lv_obj_t* obj : {card->left_image, card->top_static_text, card->right_image})
            EXPECT_EQ(opa(obj), LV_OPA_COVER);
        EXPECT_EQ(opa(card->bottom_timer_text), LV_OPA_TRANSP);
        timer_card_show_time(card, true);
        EXPECT_EQ(opa(card->bottom_static_text), LV_OPA_COVER);
        EXPECT_STREQ(lv_label_get_text(card->bottom_static_text), "LEFT");
        EXPECT_STREQ(lv_label_get_text(card->top_static_text), "ACTIVE");
        widget_free(timer_card_get_base(card));
    });
}

/* The back frame's grey of a front pixel, as the back display converts RGB. */
uint8_t luma(const std::vector<uint8_t>& front, int x, int y) {
    // The weights add up to 256, so the shift by 8 brings the sum back to 0-255: white stays 255,
    // and pure red becomes 77 * 255 / 256, cut to 76. The pixel's bytes are blue, green, red, so
    // p[2] takes the red weight.
    const uint8_t* p = &front[(size_t)(y * 72 + x) * 3];
    return (uint8_t)((77 * p[2] + 151 * p[1] + 28 * p[0]) >> 8);
}

TEST(TimerCard, MirrorsEachFrontPixelAsATwoByTwoBlock) {
    TimerCard* card = nullptr;
    lv_obj_t* blocks[3] = {};
    // The blocks have odd as well as even positions and sizes, and different colours, so a mirror
    // that is shifted, wrongly scaled or has its channels swapped gives wrong greys.
    const struct {
        int x, y, w, h;
        uint32_t colour;
    } shapes[] = {{0, 0, 3, 2, 0xFF0000}, {10, 5, 7, 4, 0x20C040}, {60, 9, 12, 7, 0x4080FF}};
    locked([&] {
        card = timer_card_alloc(root(GuiDisplayIdBack));
        for (int i = 0; i < 3; i++) {
            blocks[i] = lv_obj_create(&root(GuiDisplayIdFront)->base);
            lv_obj_remove_style_all(blocks[i]);
            lv_obj_set_pos(blocks[i], shapes[i].x, shapes[i].y);
            lv_obj_set_size(blocks[i], shapes[i].w, shapes[i].h);
            lv_obj_set_style_bg_color(blocks[i], lv_color_hex(shapes[i].colour), LV_PART_MAIN);
            lv_obj_set_style_bg_opa(blocks[i], LV_OPA_COVER, LV_PART_MAIN);
        }
    });
    // One refresh is not enough to rely on: the card marks its mirror for redrawing at every
    // second refresh of the front, and the back has to be drawn after that.
    for (int i = 0; i < 4; i++)
        refresh();
    lv_area_t area = {};
    lv_area_t box = {};
    locked([&] {
        lv_obj_get_coords(card->mirror_image, &area);
        lv_obj_get_coords(lv_obj_get_parent(card->mirror_image), &box);
    });
    /* The box's rounded corners (radius 6) clip what lies in its corner squares. */
    auto in_corner = [&](int x, int y) {
        // True in the four 6x6 squares at the corners of the box. Pixels there may be cut away by
        // the rounding, so they are not compared.
        const bool left = x < box.x1 + 6, right = x > box.x2 - 6;
        const bool top = y < box.y1 + 6, bottom = y > box.y2 - 6;
        return (left || right) && (top || bottom);
    };
    // The front's 72x16 pixels, doubled both ways.
    EXPECT_EQ(area.x2 - area.x1 + 1, 144);
    EXPECT_EQ(area.y2 - area.y1 + 1, 32);
    const std::vector<uint8_t> front = modules_test::frame(GuiDisplayIdFront);
    const std::vector<uint8_t> back = modules_test::frame(GuiDisplayIdBack);
    // Without this, an empty front and an empty back would match everywhere and the test would
    // pass with nothing mirrored.
    ASSERT_NE(luma(front, 0, 0), luma(front, 40, 0)) << "nothing drawn on the front";
    int wrong = 0;
    for (int y = 0; y < 16; y++) {
        for (int x = 0; x < 72; x++) {
            for (int d = 0; d < 4; d++) {
                // d runs over the four back pixels of one front pixel: 0 and 1 are the upper pair,
                // 2 and 3 the lower. Front (10, 5) covers columns 20-21 and rows 10-11 of the
                // mirror.
                const int bx = area.x1 + 2 * x + d % 2, by = area.y1 + 2 * y + d / 2;
                // The back frame has 160x80 pixels of one byte each; a position outside it would
                // index past the vector.
                ASSERT_TRUE(bx >= 0 && bx < 160 && by >= 0 && by < 80) << bx << "," << by;
                if (in_corner(bx, by))
                    continue;
                // The counter goes up at each mismatch, but only the first five are printed, so a
                // mirror that is wrong all over does not flood the log.
                if (back[(size_t)by * 160 + bx] != luma(front, x, y) && wrong++ < 5)
                    ADD_FAILURE() << "front " << x << "," << y << " at back " << bx << "," << by;
            }
        }
    }
    EXPECT_EQ(wrong, 0);
    locked([&] {
        widget_free(timer_card_get_base(card));
        // Deleting the blocks changes the front, so the refreshes that follow have something to
        // draw.
        for (lv_obj_t* block : blocks)
            lv_obj_delete(block);
    });
    /* The front's refreshes no longer reach the freed card. */
    for (int i = 0; i < 3; i++)
        refresh();
}

TEST(OverviewLabel, MinuteFormatsAndTheHighlightInTurn) {
    // Below an hour the text is plain minutes, whole hours have no minutes, and the rest is hours
    // with two-digit minutes: 475 = 7 * 60 + 55 gives 7:55, and 1445 gives 24:05, with no wrap at
    // a day.
    const std::pair<uint32_t, const char*> formats[] = {{5, "5m"},    {20, "20m"},  {59, "59m"},
                                                        {60, "1h"},   {120, "2h"},  {90, "1:30"},
                                                        {475, "7:55"}, {480, "8h"}, {1445, "24:05"}};
    for (const auto& [minutes, text] : formats) {
        char out[16];
        overview_label_format_minutes(out, sizeof(out), minutes);
        EXPECT_STREQ(out, text) << minutes;
    }
    OverviewLabel* label = nullptr;
    locked([&] {
        label = overview_label_alloc(root(GuiDisplayIdFront));
        // Column 0 is work and column 1 is rest.
        overview_label_set_intervals(label, 20, 90);
        EXPECT_STREQ(lv_label_get_text(label->columns[0].value), "20m");
        EXPECT_STREQ(lv_label_get_text(label->columns[1].value), "1:30");
        EXPECT_STREQ(lv_label_get_text(label->columns[0].title), "WORK");
        EXPECT_STREQ(lv_label_get_text(label->columns[1].title), "REST");
    });
    auto colour = [&](int column, bool title) {
        uint32_t hex = 0;
        locked([&] {
            const OverviewLabelColumn& c = label->columns[column];
            // The mask drops the top byte, which lv_color_to_u32() fills with the alpha, so the
            // result compares with a plain 0xRRGGBB.
            hex = lv_color_to_u32(lv_obj_get_style_text_color(title ? c.title : c.value, 0)) &
                  0xFFFFFF;
        });
        return hex;
    };
    /* Work at its peak (after the 250 ms rise), Rest still grey until its turn. */
    harness::advance(OVERVIEW_LABEL_FADE_MS + 100);
    EXPECT_EQ(colour(0, true), 0xFF0000u);
    EXPECT_EQ(colour(0, false), 0xFFFFFFu);
    EXPECT_EQ(colour(1, true), (uint32_t)OVERVIEW_LABEL_GREY);
    // The turn has passed to rest: its title is at full colour and the work title is back to grey,
    // so the two are not lit together.
    harness::advance(OVERVIEW_LABEL_REST_DELAY_MS);
    EXPECT_EQ(colour(1, true), 0x13F562u);
    EXPECT_EQ(colour(0, true), (uint32_t)OVERVIEW_LABEL_GREY);
    // Long enough for the rest column to fade as well.
    harness::advance(2 * OVERVIEW_LABEL_HOLD_MS);
    EXPECT_EQ(colour(1, false), (uint32_t)OVERVIEW_LABEL_GREY);
    locked([&] { overview_label_free(label); });
}

struct ProgressCase {
    uint32_t done, total;
};

class ProgressViewGrow : public testing::TestWithParam<ProgressCase> {};

TEST_P(ProgressViewGrow, WidthsAfterTheGrowAnimation) {
    const ProgressCase c = GetParam();
    ProgressView* view = nullptr;
    int32_t row = 0;
    locked([&] {
        view = progress_view_alloc(root(GuiDisplayIdFront));
        progress_view_set_progress(view, c.done, c.total);
        EXPECT_STREQ(
            lv_label_get_text(view->progress_label),
            (std::to_string(c.done) + "/" + std::to_string(c.total)).c_str()
        );
        // The row's width is the base of the sums below; the bars are measured after the growing.
        row = lv_obj_get_width(view->bar_row);
    });
    /* The content width of the front display, less the view's padding. */
    EXPECT_EQ(row, 72 - 4);
    harness::advance(PROGRESS_VIEW_GROW_DELAY_MS + PROGRESS_VIEW_GROW_MS + 100);
    // Rounding down leaves spare pixels: a row of 68 in 3 parts gives segments of 22.
    const int32_t segment = row / (int32_t)c.total;
    // Multiplied before dividing, so the remainder is not lost at each segment: 2 of 3 ends at 136
    // / 3 = 45, not at 2 * 22 = 44.
    const int32_t end = (int32_t)c.done * row / (int32_t)c.total;
    locked([&] {
        // One pixel less than the end leaves a gap before the next bar: 44 for 2 of 3. With
        // nothing done the end is 0, and the clamp keeps the width from being -1.
        EXPECT_EQ(lv_obj_get_width(view->done_bar), std::max(end - 1, 0));
        // The next bar is a segment and one pixel, 23 for 2 of 3, and has no width once the row is
        // full.
        EXPECT_EQ(lv_obj_get_width(view->next_bar), end < row ? segment + 1 : 0);
        // The next bar is animated just while intervals are left; with all done no animation may
        // remain on it.
        EXPECT_EQ(lv_anim_get(view->next_bar, nullptr) != nullptr, c.done < c.total);
        progress_view_free(view);
    });
}

// Thirds leave a remainder in the division, 0 of 2 has no finished part, full counts have no next
// one, and 1 of 35 makes segments a single pixel wide, where the finished bar shrinks to 0.
INSTANTIATE_TEST_SUITE_P(
    Widgets,
    ProgressViewGrow,
    testing::Values(ProgressCase{1, 3}, ProgressCase{2, 3}, ProgressCase{3, 3}, ProgressCase{0, 2},
                    ProgressCase{2, 2}, ProgressCase{1, 35})
);

/* A bar animation of one white row, 60 frames, in the test medium. */
const char* const bar_path = "/ext/test_bar_71x1.anim";

void put_bar_animation() {
    std::string file;
    auto word = [&](uint32_t v) {
        for (int i = 0; i < 4; i++)
            file.push_back((char)(v >> (8 * i)));
    };
    for (uint32_t v : {105u, 0u, 30u, 3u, 71u, 1u, 60u})
        word(v);
    // 60 frames of 71 white pixels, 12780 bytes in all. White is the same in either byte order.
    file.append(60 * 71 * 3, (char)0xFF);
    storage_test::put(bar_path, file);
}

TEST(ProgressBar, LitPixelsFollowTheValueOverTheTrough) {
    put_bar_animation();
    ProgressBar* bar = nullptr;
    // The 74 is the red part: the trough check below finds it in p[2], the last byte of a pixel.
    const ProgressBarPreset preset = {bar_path, {0, 0, 74}};
    locked([&] {
        bar = progress_bar_alloc(root(GuiDisplayIdFront));
        EXPECT_STREQ(lv_obj_get_class(&bar->base.base)->name, "widget-progress-bar");
        // The bar takes the bottom row of the 16, from column 1 to column 71.
        widget_set_pos(progress_bar_get_base(bar), 1, 15);
        progress_bar_set_preset(bar, &preset);
    });
    // The values go up and then back to 0.25, so the bar is also seen getting shorter.
    for (float value : {0.0f, 0.5f, 1.0f, 0.25f}) {
        int32_t image_x = 0;
        locked([&] {
            progress_bar_set_value(bar, value);
            image_x = lv_obj_get_style_x(&anim_image_get_base(bar->bar)->base, LV_PART_MAIN);
        });
        for (int i = 0; i < 4; i++)
            refresh();
        // The image is as long as the bar and slides to the left by the unlit part. At 0.5, 35.5
        // rounds up to 36 lit pixels and the image stands at -35; at 0 it is wholly outside.
        const int lit = (int)std::lround(value * 71);
        EXPECT_EQ(image_x, -(71 - lit)) << value;
        const std::vector<uint8_t> fb = modules_test::frame(GuiDisplayIdFront);
        int wrong = 0;
        for (int x = 1; x < 72; x++) {
            const uint8_t* p = &fb[(size_t)(15 * 72 + x) * 3];
            const bool white = p[0] == 255 && p[1] == 255 && p[2] == 255;
            const bool trough = p[0] == 0 && p[1] == 0 && p[2] == 74;
            // Column x holds bar pixel x - 1: those below `lit` must be white, the others must
            // show the trough. As above, mismatches are all counted but just a few are printed.
            if (!(x - 1 < lit ? white : trough) && wrong++ < 3)
                ADD_FAILURE() << "v " << value << " x " << x << ": " << (int)p[2] << ","
                              << (int)p[1] << "," << (int)p[0];
        }
        EXPECT_EQ(wrong, 0) << value;
    }
    /* The same value again leaves the bar where it is. */
    locked([&] {
        const int32_t before = lv_obj_get_style_x(&anim_image_get_base(bar->bar)->base, LV_PART_MAIN);
        progress_bar_set_value(bar, 0.25f);
        EXPECT_EQ(lv_obj_get_style_x(&anim_image_get_base(bar->bar)->base, LV_PART_MAIN), before);
        // The stored offset is the unlit length: 0.25 * 71 = 17.75 rounds to 18, which leaves 53.
        EXPECT_EQ(bar->prev_offset, 71 - (int32_t)std::lround(0.25f * 71));
        progress_bar_free(bar);
    });
}

} // namespace

MODULES_TEST_MAIN()
