#pragma once

/* A value slider: a bar with the value between two arrows and a picture chosen by level. Short
 * Up and Down step the value inside its range and call the owner. */

#include <widget.h>

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SliderView SliderView;
typedef void (*SliderViewCallback)(int32_t value, void* context);

SliderView* slider_view_alloc(Widget* parent);
void slider_view_free(SliderView* slider);
Widget* slider_view_get_base(SliderView* slider);

/* max below min stops the system; the value is clamped into the range. */
void slider_view_set_range(SliderView* slider, int32_t min, int32_t max);
/* A step of 0 or less stops the system. */
void slider_view_set_step(SliderView* slider, int32_t step);
/* Clamped into the range; no callback. */
void slider_view_set_value(SliderView* slider, int32_t value);
int32_t slider_view_get_value(SliderView* slider);
/* Copied; null for none. */
void slider_view_set_suffix(SliderView* slider, const char* suffix);
void slider_view_set_bar_gradient(SliderView* slider, Color start, Color end);
/* The first picture in insertion order whose level is at most the value shows. */
void slider_view_add_level_image(SliderView* slider, int32_t level, const char* path);
void slider_view_set_callback(SliderView* slider, SliderViewCallback callback, void* context);

#ifdef __cplusplus
}
#endif
