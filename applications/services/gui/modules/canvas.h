#pragma once

/* A drawing canvas over an RGB888 buffer: single pixels and lines written straight into the
 * buffer, rectangles queued on an LVGL layer inside a (nestable) drawing block. */

#include <widget.h>

#include <color/color.h>

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Canvas Canvas;

/* Width and height must not be 0. */
Canvas* canvas_alloc(Widget* parent, int32_t width, int32_t height);
void canvas_free(Canvas* canvas);
Widget* canvas_get_base(Canvas* canvas);

void canvas_set_fill_color(Canvas* canvas, Color color);
void canvas_set_line_color(Canvas* canvas, Color color);
void canvas_set_line_width(Canvas* canvas, int32_t width);

/* Clears the buffer under the canvas's area on its display (all of it at the top left). */
void canvas_clear(Canvas* canvas);
/* The whole background in the fill colour. */
void canvas_fill(Canvas* canvas);
/* Opaque, straight into the buffer, without a redraw; outside the canvas it does nothing. */
void canvas_draw_pixel(Canvas* canvas, int32_t x, int32_t y, Color color);
/* Both ends included, in the line colour. */
void canvas_draw_line(Canvas* canvas, int32_t x1, int32_t y1, int32_t x2, int32_t y2);

/* The outermost begin starts a layer; the outermost end draws what was queued (or only
 * redraws). An end without a begin stops the system. */
void canvas_draw_begin(Canvas* canvas);
void canvas_draw_end(Canvas* canvas);
/* Only inside a drawing block: a border in the line colour and width, filled on request. */
void canvas_draw_rect(Canvas* canvas, int32_t x, int32_t y, int32_t width, int32_t height, bool fill);

#ifdef __cplusplus
}
#endif
