/*
 * Gives the bar's object layout, its text colour and gap, and the location stack as a growable
 * pointer array.
 */
#pragma once

#include "nav_bar.h"

#include <stddef.h>

#define NAV_BAR_TEXT_COLOR 0x777777
#define NAV_BAR_GAP        3

struct NavBar {
    Widget base;
    lv_obj_t* header_image;
    lv_obj_t* header_label;
    lv_obj_t* breadcrumbs_label;
    const char** locations; /* pointers, not copies */
    size_t location_count;
    size_t location_capacity;
};

extern const lv_obj_class_t nav_bar_lvgl_class;
