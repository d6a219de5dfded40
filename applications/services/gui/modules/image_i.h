/*
 * Private layout of the image widget.
 */
#pragma once

#include "image.h"

struct Image {
    /* Must stay first for the casts from the LVGL object. */
    Widget base;
    lv_obj_t* image;
};

extern const lv_obj_class_t image_lvgl_class;
