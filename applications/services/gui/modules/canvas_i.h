/*
 * Private layout of the canvas widget.
 */
#pragma once

#include "canvas.h"

#include <stddef.h>

struct Canvas {
    Widget base;
    lv_obj_t* canvas;
    lv_draw_buf_t* draw_buf;
    Color fill_color;
    Color line_color;
    int32_t line_width;
    uint8_t fill_opacity;
    uint8_t line_opacity;
    lv_layer_t layer;
    /* Depth of open drawing blocks; layer is usable only while it is above 0. */
    size_t draw_nested;
};

extern const lv_obj_class_t canvas_lvgl_class;
