/*
 * Fixes the contract between the code that draws test patterns and the code that picks one: two
 * enums used as indexes, and two constant tables that they index. Pattern and colour are chosen
 * independently, so each of the 14 patterns can be shown in each of the 7 colours.
 * front_display_test_set draws such a pair, and the two string getters return the table names for
 * the same indexes.
 */
#pragma once

/* Test patterns in seven colours on the front LED matrix; the keys are explained on the back
 * display. */

#include <modules/canvas.h>

#include <color/color.h>

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FRONT_DISPLAY_TEST_WIDTH  72
#define FRONT_DISPLAY_TEST_HEIGHT 16

/* Each value is a row number in front_display_test_color. The Num entry sizes that table and
   bounds the range checks, so it has to stay last. */
typedef enum : uint8_t {
    FrontDisplayTestColorRed = 0,
    FrontDisplayTestColorGreen = 1,
    FrontDisplayTestColorBlue = 2,
    FrontDisplayTestColorYellow = 3,
    FrontDisplayTestColorCyan = 4,
    FrontDisplayTestColorPurple = 5,
    FrontDisplayTestColorWhite = 6,
    FrontDisplayTestColorNum = 7,
} FrontDisplayTestColor;

/* Rows of front_display_test_pattern, which is filled by position: a value inserted or moved here
   needs the same change there, or names and drawings shift against the enum. */
typedef enum : uint8_t {
    FrontDisplayTestPatternChess = 0,
    FrontDisplayTestPatternHorizontalLines = 1,
    FrontDisplayTestPatternVerticalLines = 2,
    FrontDisplayTestPatternFullFill = 3,
    FrontDisplayTestPatternRectangulars = 4,
    FrontDisplayTestPatternCross = 5,
    FrontDisplayTestPatternFrame = 6,
    FrontDisplayTestPatternGradient = 7,
    FrontDisplayTestPatternGradientLow = 8,
    FrontDisplayTestPatternAnimatedFill = 9,
    FrontDisplayTestPatternAnimatedHalfFill = 10,
    FrontDisplayTestPatternNoise10 = 11,
    FrontDisplayTestPatternNoise25 = 12,
    FrontDisplayTestPatternNoise50 = 13,
    FrontDisplayTestPatternNum = 14,
} FrontDisplayTestPattern;

typedef struct {
    const char* name;
    Color color;
} FrontDisplayTestColorData;

typedef struct {
    /* Runs inside a drawing block already begun and cleared, with fill and line colour preset to
       color. */
    void (*set)(Canvas* canvas, Color color);
    const char* name;
} FrontDisplayTestPatternData;

extern const FrontDisplayTestColorData front_display_test_color[FrontDisplayTestColorNum];
extern const FrontDisplayTestPatternData front_display_test_pattern[FrontDisplayTestPatternNum];

/* One drawing block: clear, the pattern in the colour. Caller holds the GUI lock. */
void front_display_test_set(Canvas* canvas, FrontDisplayTestPattern pattern, FrontDisplayTestColor color);
const char* front_display_get_pattern_str(FrontDisplayTestPattern pattern);
const char* front_display_get_color_str(FrontDisplayTestColor color);

/* Entry of the diagnostic table. */
int32_t front_display_test_app(void* args);

#ifdef __cplusplus
}
#endif
