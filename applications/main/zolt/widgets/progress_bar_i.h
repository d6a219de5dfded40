#pragma once

#include "progress_bar.h"

#include <modules/anim_image.h>

struct ProgressBar {
    Widget base;
    AnimImage* bar;
    int32_t prev_offset; /* pixels of the bar hidden at the left */
};

extern const lv_obj_class_t progress_bar_lvgl_class;

/* The frames the bar plays once after each change of value. */
#define PROGRESS_BAR_PLAY_LAST_FRAME 59U
