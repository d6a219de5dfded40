#pragma once

/* Test patterns in sixteen grey levels on the back display, over everything else there; the
 * front display names the pattern and the level. */

#include <modules/canvas.h>

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BACK_DISPLAY_TEST_WIDTH  160
#define BACK_DISPLAY_TEST_HEIGHT 80

/* Index i is the grey level 15 - i. */
typedef enum : uint8_t {
    BackDisplayTestColor15 = 0,
    BackDisplayTestColor0 = 15,
    BackDisplayTestColorNum = 16,
} BackDisplayTestColor;

typedef enum : uint8_t {
    BackDisplayTestPatternFill = 0,
    BackDisplayTestPatternFillInverted = 1,
    BackDisplayTestPatternChecker = 2,
    BackDisplayTestPatternGradientH = 3,
    BackDisplayTestPatternGradientV = 4,
    BackDisplayTestPatternGradientHR = 5,
    BackDisplayTestPatternGradientVR = 6,
    BackDisplayTestPatternRand = 7,
    BackDisplayTestPatternRandGr = 8,
    BackDisplayTestPatternRandLines = 9,
    BackDisplayTestPatternRandSquares = 10,
    BackDisplayTestPatternTearingV = 11,
    BackDisplayTestPatternTearingH = 12,
    BackDisplayTestPatternNum = 13,
} BackDisplayTestPattern;

typedef struct {
    uint32_t color; /* 0xRRGGBB */
    const char* name;
} BackDisplayTestColorInfo;

typedef struct {
    void (*draw)(Canvas* canvas, BackDisplayTestColor color);
    const char* name;
} BackDisplayTestPatternInfo;

extern const BackDisplayTestColorInfo back_display_test_colors[BackDisplayTestColorNum];
extern const BackDisplayTestPatternInfo back_display_test_patterns[BackDisplayTestPatternNum];

/* One drawing block: clear, line width 1, the pattern. Caller holds the GUI lock. */
void back_display_test_canvas_update(
    Canvas* canvas, BackDisplayTestPattern pattern, BackDisplayTestColor color
);
const char* back_display_test_pattern_to_string(BackDisplayTestPattern pattern);

/* Entry of the diagnostic table. */
int32_t back_display_test(void* args);

#ifdef __cplusplus
}
#endif
