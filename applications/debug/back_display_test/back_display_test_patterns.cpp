/*
 * Draws the test patterns and holds the two tables behind them: grey rows by colour index, and
 * draw functions with names by pattern index. back_display_test_canvas_update checks both indices,
 * opens a drawing block, clears the canvas and calls the chosen function, which sets its own
 * colours. Most of the patterns depend only on their arguments and random numbers, but the two
 * tearing patterns keep a position between calls, so each redraw moves their bar. These positions
 * have no lock of their own and rely on the caller's GUI lock.
 */
#include "back_display_test.h"

#include <debug_app.h>

#include <check.h>

#define W BACK_DISPLAY_TEST_WIDTH
#define H BACK_DISPLAY_TEST_HEIGHT

/* The tearing bars' positions, kept for the life of the firmware. */
static int32_t back_display_test_tearing_x = 0;
static int32_t back_display_test_tearing_y = 0;

// Turns a level of 0 to 15 into 0xRRGGBB: times 17 stretches it to 0 to 255, and times 0x010101
// copies that byte into all three channels. Level 10 gives 170, or 0xAA, and so 0xAAAAAA.
#define GREY(level) ((uint32_t)(level) * 17U * 0x010101U)

// The falling order matters: draw_fill_inverted takes row 15 - c as the opposite grey.
const BackDisplayTestColorInfo back_display_test_colors[BackDisplayTestColorNum] = {
    {GREY(15), "15"}, {GREY(14), "14"}, {GREY(13), "13"}, {GREY(12), "12"},
    {GREY(11), "11"}, {GREY(10), "10"}, {GREY(9), "9"},   {GREY(8), "8"},
    {GREY(7), "7"},   {GREY(6), "6"},   {GREY(5), "5"},   {GREY(4), "4"},
    {GREY(3), "3"},   {GREY(2), "2"},   {GREY(1), "1"},   {GREY(0), "0"},
};

static Color row_color(uint32_t row) {
    return color_hex_to_rgb(back_display_test_colors[row].color);
}

static void set_fill(Canvas* canvas, uint32_t row) {
    canvas_set_fill_color(canvas, row_color(row));
}

static void set_both(Canvas* canvas, uint32_t row) {
    canvas_set_fill_color(canvas, row_color(row));
    canvas_set_line_color(canvas, row_color(row));
}

static void draw_fill(Canvas* canvas, BackDisplayTestColor c) {
    set_fill(canvas, c);
    canvas_fill(canvas);
}

static void draw_fill_inverted(Canvas* canvas, BackDisplayTestColor c) {
    // Index 3 (level 12) becomes row 12 (level 3).
    set_fill(canvas, 15U - c);
    canvas_fill(canvas);
}

static void draw_checker(Canvas* canvas, BackDisplayTestColor c) {
    canvas_set_line_width(canvas, 0);
    set_fill(canvas, c);
    // The 160 by 80 area holds 10 by 5 squares. Those whose column plus row is even are filled,
    // starting at the top left; the others keep the cleared background.
    for (int32_t y = 0; y < H; y += 16)
        for (int32_t x = 0; x < W; x += 16)
            if ((x / 16 + y / 16) % 2 == 0)
                canvas_draw_rect(canvas, x, y, 16, 16, true);
}

/* Bands of rows i for which `draw_band` holds; horizontal or vertical. */
static void draw_bands(Canvas* canvas, BackDisplayTestColor c, bool vertical, bool reverse) {
    canvas_set_line_width(canvas, 0);
    for (uint32_t i = 0; i < BackDisplayTestColorNum; i++) {
        // A band's place and grey depend on i alone; c only picks which bands appear. With c = 5
        // the forward form draws bands 5 to 15 and the reverse form bands 0 to 9, as 15 - i > 5
        // means i < 10. With c = 15 forward leaves one band and reverse none.
        const bool draw = reverse ? (15U - i > c) : (i >= c);
        if (!draw)
            continue;
        set_fill(canvas, i);
        // Vertical stacks full-width strips 5 pixels high, so band 3 starts at y = 15. Otherwise
        // the bands are 10 pixels wide and band 3 starts at x = 30.
        if (vertical)
            canvas_draw_rect(canvas, 0, (int32_t)i * H / 16, W, H / 16, true);
        else
            canvas_draw_rect(canvas, (int32_t)i * W / 16, 0, W / 16, H, true);
    }
}

static void draw_gradient_h(Canvas* canvas, BackDisplayTestColor c) {
    draw_bands(canvas, c, false, false);
}

static void draw_gradient_v(Canvas* canvas, BackDisplayTestColor c) {
    draw_bands(canvas, c, true, false);
}

static void draw_gradient_hr(Canvas* canvas, BackDisplayTestColor c) {
    draw_bands(canvas, c, false, true);
}

static void draw_gradient_vr(Canvas* canvas, BackDisplayTestColor c) {
    draw_bands(canvas, c, true, true);
}

static int32_t random_below(int32_t limit) {
    // Gives 0 to limit - 1; limit must be above 0, as it is the divisor.
    return (int32_t)(debug_app_random() % (uint32_t)limit);
}

static void draw_rand(Canvas* canvas, BackDisplayTestColor c) {
    const Color color = row_color(c);
    // 160 * 80 / 10 is 1280 dots. Positions may repeat, so fewer pixels can end up set.
    for (int32_t i = 0; i < W * H / 10; i++)
        canvas_draw_pixel(canvas, random_below(W), random_below(H), color);
}

static void draw_rand_gr(Canvas* canvas, BackDisplayTestColor c) {
    const uint8_t level = row_color(c).r;
    for (int32_t i = 0; i < W * H / 10; i++) {
        const int32_t x = random_below(W);
        const int32_t y = random_below(H);
        /* A level byte of 0 leaves every grey possible. */
        const uint32_t r = debug_app_random();
        // The chosen grey is an upper bound that is not itself reached: with a level byte of 170
        // the dots range from 0 to 169.
        const uint8_t grey = (uint8_t)(level ? r % level : r);
        Color color;
        color.r = color.g = color.b = grey;
        canvas_draw_pixel(canvas, x, y, color);
    }
}

static void draw_rand_lines(Canvas* canvas, BackDisplayTestColor c) {
    set_both(canvas, c);
    for (int32_t i = 0; i < 30; i++) {
        const int32_t x1 = random_below(W);
        const int32_t y1 = random_below(H);
        const int32_t x2 = random_below(W);
        const int32_t y2 = random_below(H);
        canvas_draw_line(canvas, x1, y1, x2, y2);
    }
}

static void draw_rand_squares(Canvas* canvas, BackDisplayTestColor c) {
    set_both(canvas, c);
    for (int32_t i = 0; i < 10; i++) {
        const int32_t x = random_below(W);
        const int32_t y = random_below(H);
        // The side is 0 to 19, and a side of 0 is skipped, so fewer than ten squares may appear.
        const int32_t side = random_below(20);
        if (side > 0)
            canvas_draw_rect(canvas, x, y, side, side, true);
    }
}

static void draw_tearing_v(Canvas* canvas, BackDisplayTestColor c) {
    set_both(canvas, c);
    canvas_draw_rect(canvas, back_display_test_tearing_x, 0, 10, H, true);
    back_display_test_tearing_x += 5;
    // The bar starts at 0, 5, and so on up to 155, then at 0 again: 32 draws for one sweep, about
    // half a second with a redraw every 16 ms.
    if (back_display_test_tearing_x >= W)
        back_display_test_tearing_x = 0;
}

static void draw_tearing_h(Canvas* canvas, BackDisplayTestColor c) {
    set_both(canvas, c);
    canvas_draw_rect(canvas, 0, back_display_test_tearing_y, W, 10, true);
    back_display_test_tearing_y += 5;
    if (back_display_test_tearing_y >= H)
        back_display_test_tearing_y = 0;
}

// The enum value is the index, so the rows must keep the order of BackDisplayTestPattern. The size
// comes from BackDisplayTestPatternNum: raising that without adding a row leaves a null draw
// pointer that the range check lets through.
const BackDisplayTestPatternInfo back_display_test_patterns[BackDisplayTestPatternNum] = {
    {draw_fill, "Fill"},
    {draw_fill_inverted, "Fill inverted"},
    {draw_checker, "Checker"},
    {draw_gradient_h, "Gradient H"},
    {draw_gradient_v, "Gradient V"},
    {draw_gradient_hr, "Gradient HR"},
    {draw_gradient_vr, "Gradient VR"},
    {draw_rand, "Rand"},
    {draw_rand_gr, "Rand Gr"},
    {draw_rand_lines, "Rand Lines"},
    {draw_rand_squares, "Rand Squares"},
    {draw_tearing_v, "Tearing V"},
    {draw_tearing_h, "Tearing H"},
};

void back_display_test_canvas_update(
    Canvas* canvas, BackDisplayTestPattern pattern, BackDisplayTestColor color
) {
    ruvo_check(canvas);
    ruvo_check(pattern < BackDisplayTestPatternNum);
    ruvo_check(color < BackDisplayTestColorNum);
    canvas_draw_begin(canvas);
    canvas_clear(canvas);
    // Set on each update so that the width of 0 from draw_checker or draw_bands doesn't carry over
    // to the next pattern.
    canvas_set_line_width(canvas, 1);
    back_display_test_patterns[pattern].draw(canvas, color);
    canvas_draw_end(canvas);
}

const char* back_display_test_pattern_to_string(BackDisplayTestPattern pattern) {
    ruvo_check(pattern < BackDisplayTestPatternNum);
    return back_display_test_patterns[pattern].name;
}
