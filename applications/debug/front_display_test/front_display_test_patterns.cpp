/*
 * Draws one of fourteen patterns on a 72 by 16 canvas through a table of functions.
 * front_display_test_set checks its arguments, opens the drawing block, presets both colours and
 * calls the table entry, so plain patterns ignore their colour argument while gradients and noise
 * use it. The two animated patterns advance a shared frame counter each time they are drawn, so
 * their speed is the caller's redraw rate. The noise patterns keep no state and change because
 * they draw new random numbers on every call.
 */
#include "front_display_test.h"

#include <debug_app.h>

#include <check.h>

#define W FRONT_DISPLAY_TEST_WIDTH
#define H FRONT_DISPLAY_TEST_HEIGHT

/* One counter for both animated patterns, kept for the life of the firmware. */
static uint32_t front_display_test_frame = 0;

// Fills a 4 by 4 cell when its column and row numbers are both even or both odd. The cell at x 0,
// y 0 is filled, x 4, y 0 stays dark, and x 4, y 4 is filled again.
static void pattern_chess(Canvas* canvas, Color color) {
    (void)color;
    for (int32_t y = 0; y < H; y += 4)
        for (int32_t x = 0; x < W; x += 4)
            if (((x / 4) & 1) == ((y / 4) & 1))
                canvas_draw_rect(canvas, x, y, 4, 4, true);
}

// Lights the even rows 0 to 14, eight of the sixteen.
static void pattern_horizontal_lines(Canvas* canvas, Color color) {
    (void)color;
    for (int32_t y = 0; y < H; y += 2)
        canvas_draw_line(canvas, 0, y, W, y);
}

// Lights the even columns 0 to 70, 36 of the 72.
static void pattern_vertical_lines(Canvas* canvas, Color color) {
    (void)color;
    for (int32_t x = 0; x < W; x += 2)
        canvas_draw_line(canvas, x, 0, x, H);
}

static void pattern_full_fill(Canvas* canvas, Color color) {
    (void)color;
    canvas_draw_rect(canvas, 0, 0, W, H, true);
}

static void pattern_rectangulars(Canvas* canvas, Color color) {
    (void)color;
    // W / 6 is 12, so the bars start at 0, 24 and 48, each 12 wide and followed by a gap of the
    // same width.
    for (int32_t i = 0; i < 3; i++)
        canvas_draw_rect(canvas, 2 * i * (W / 6), 0, W / 6, H, true);
}

static void pattern_cross(Canvas* canvas, Color color) {
    (void)color;
    canvas_draw_line(canvas, 0, 0, W - 1, H - 1);
    canvas_draw_line(canvas, 0, H - 1, W - 1, 0);
}

static void pattern_frame(Canvas* canvas, Color color) {
    (void)color;
    canvas_draw_rect(canvas, 0, 0, W, H, false);
}

/* Every column in the colour's channels at one value. */
static void gradient_column(Canvas* canvas, Color color, int32_t x, uint8_t value) {
    Color c;
    // A channel is tested only for being non-zero, so value replaces its level instead of scaling
    // it: yellow at 100 becomes 100, 100, 0.
    c.r = color.r ? value : 0;
    c.g = color.g ? value : 0;
    c.b = color.b ? value : 0;
    // Replaces the line colour preset by front_display_test_set, which is why the gradients need
    // color passed in.
    canvas_set_line_color(canvas, c);
    canvas_draw_line(canvas, x, 0, x, H);
}

static void pattern_gradient(Canvas* canvas, Color color) {
    // Brightness falls from left to right: column 0 gets 255, column 36 gets 255 - 127 = 128 and
    // column 71 gets 255 - 251 = 4, so the last column is still not zero. The product is computed
    // in 32 bits and narrowed only at the end.
    for (int32_t x = 0; x < W; x++)
        gradient_column(canvas, color, x, (uint8_t)(255 - x * 255 / W));
}

static void pattern_gradient_low(Canvas* canvas, Color color) {
    // The column number is the brightness, so the values run from 0 to 71 and the leftmost column
    // is dark.
    for (int32_t x = 0; x < W; x++)
        gradient_column(canvas, color, x, (uint8_t)x);
}

// Draws three equal bars starting at 0, 24 and 48. Callers keep width below W / 3 = 24, so a bar
// does not reach the next one.
static void animated_bars(Canvas* canvas, int32_t width) {
    if (width == 0)
        return; /* a bar of no width draws nothing */
    for (int32_t i = 0; i < 3; i++)
        canvas_draw_rect(canvas, i * (W / 3), 0, width, H, true);
}

static void pattern_animated_fill(Canvas* canvas, Color color) {
    (void)color;
    // The width grows by one pixel per drawing, from 0 to 23, then starts again: frame 23 gives 23
    // and frame 24 gives 0.
    animated_bars(canvas, (int32_t)(front_display_test_frame % (W / 3)));
    front_display_test_frame++;
}

static void pattern_animated_half_fill(Canvas* canvas, Color color) {
    (void)color;
    // Doubling the frame gives even widths only, 0 to 22, and a cycle of 12 drawings: frame 11
    // gives 22, frame 12 gives 0. The counter is shared, so switching patterns continues from the
    // current frame.
    animated_bars(canvas, (int32_t)((2 * front_display_test_frame) % (W / 3)));
    front_display_test_frame++;
}

// Asks set about a new random number for each of the 1152 pixels. The decisions are separate, so
// the lit share is an average and varies between drawings.
static void noise(Canvas* canvas, Color color, bool (*set)(uint32_t random)) {
    for (int32_t y = 0; y < H; y++)
        for (int32_t x = 0; x < W; x++)
            if (set(debug_app_random()))
                canvas_draw_pixel(canvas, x, y, color);
}

static void pattern_noise_10(Canvas* canvas, Color color) {
    noise(canvas, color, [](uint32_t r) { return r % 10 == 0; });
}

static void pattern_noise_25(Canvas* canvas, Color color) {
    // Both low bits are zero for one number in four.
    noise(canvas, color, [](uint32_t r) { return (r & 3) == 0; });
}

static void pattern_noise_50(Canvas* canvas, Color color) {
    noise(canvas, color, [](uint32_t r) { return (r & 1) == 0; });
}

static Color rgb(uint8_t r, uint8_t g, uint8_t b) {
    Color c;
    c.r = r;
    c.g = g;
    c.b = b;
    return c;
}

// Filled by position in the order of FrontDisplayTestColor. The gradients depend on unused
// channels being exactly 0.
const FrontDisplayTestColorData front_display_test_color[FrontDisplayTestColorNum] = {
    {"Red", rgb(255, 0, 0)},
    {"Green", rgb(0, 255, 0)},
    {"Blue", rgb(0, 0, 255)},
    {"Yellow", rgb(255, 255, 0)},
    {"Cyan", rgb(0, 255, 255)},
    {"Purple", rgb(255, 0, 255)},
    {"White", rgb(255, 255, 255)},
};

const FrontDisplayTestPatternData front_display_test_pattern[FrontDisplayTestPatternNum] = {
    {pattern_chess, "Chess"},
    {pattern_horizontal_lines, "Horizontal Lines"},
    {pattern_vertical_lines, "Vertical Lines"},
    {pattern_full_fill, "Full Fill"},
    {pattern_rectangulars, "Rectangulars"},
    {pattern_cross, "Cross"},
    {pattern_frame, "Frame"},
    {pattern_gradient, "Gradient"},
    {pattern_gradient_low, "Gradient Low Brightness"},
    {pattern_animated_fill, "Animated Rectangulars Fill"},
    {pattern_animated_half_fill, "Animated Rectangulars Half Fill"},
    {pattern_noise_10, "Animated Fill 10% Noise"},
    {pattern_noise_25, "Animated Fill 25% Noise"},
    {pattern_noise_50, "Animated Fill 50% Noise"},
};

void front_display_test_set(Canvas* canvas, FrontDisplayTestPattern pattern, FrontDisplayTestColor color) {
    ruvo_check(canvas);
    // Both values index tables below, so they are checked before the first lookup.
    ruvo_check(pattern < FrontDisplayTestPatternNum);
    ruvo_check(color < FrontDisplayTestColorNum);
    const Color c = front_display_test_color[color].color;
    canvas_draw_begin(canvas);
    canvas_clear(canvas);
    /* Fills and outlines, lines and pixels: all in the chosen colour. */
    canvas_set_fill_color(canvas, c);
    canvas_set_line_color(canvas, c);
    // Called last, after the clear and the colour presets, because a pattern sets no colour unless
    // it needs a different one.
    front_display_test_pattern[pattern].set(canvas, c);
    canvas_draw_end(canvas);
}

const char* front_display_get_pattern_str(FrontDisplayTestPattern pattern) {
    ruvo_check(pattern < FrontDisplayTestPatternNum);
    // Points to a string literal in the table: it stays valid and must not be freed.
    return front_display_test_pattern[pattern].name;
}

const char* front_display_get_color_str(FrontDisplayTestColor color) {
    ruvo_check(color < FrontDisplayTestColorNum);
    return front_display_test_color[color].name;
}
