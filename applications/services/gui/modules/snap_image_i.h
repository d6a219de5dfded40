#pragma once

#include "snap_image.h"

#include <gui.h>

#include <stddef.h>

#define SNAP_IMAGE_BLUR_STEP 127

struct SnapImage {
    Widget base;
    lv_obj_t* canvas;
    uint8_t* canvas_buf; /* as large as the display's frame buffer */
    size_t canvas_buf_size;
    uint8_t effect_strength[SnapImageEffectMax];
    Gui* gui; /* the record "gui", held for the widget's lifetime */
    GuiDisplayId display_id;
};

extern const lv_obj_class_t snap_image_lvgl_class;

/* One 3x3 box blur of an RGB888 picture: each channel sums the neighbours that exist and
 * divides by 9, so edges come out darker. */
void snap_image_box_blur(uint8_t* pixels, int32_t width, int32_t height);
