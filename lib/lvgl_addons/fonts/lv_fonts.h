#pragma once

/* The firmware's bitmap fonts; the number in the name is the pixel height. Generated at build
 * time from the font packages (see fonts/CMakeLists.txt). */

#include "lvgl.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const lv_font_t lv_font_tiny_6;
extern const lv_font_t lv_font_tiny5_8;
extern const lv_font_t lv_font_cubic_12;
extern const lv_font_t lv_font_ark_regular_10;
extern const lv_font_t lv_font_ark_regular_20;
extern const lv_font_t lv_font_ark_numerals_regular_10;
extern const lv_font_t lv_font_ark_numerals_small_10;
extern const lv_font_t lv_font_ark_numerals_condensed_10;
extern const lv_font_t lv_font_somybmp_7;

#ifdef __cplusplus
}
#endif
