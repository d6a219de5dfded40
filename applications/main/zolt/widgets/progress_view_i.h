/*
 * Lays open the view's struct and its timing constants, so that code such as the tests can read
 * the bars' widths and work out when the growing has ended.
 */
#pragma once

#include "progress_view.h"

struct ProgressView {
    Widget base;
    lv_obj_t* progress_label;
    lv_obj_t* bar_row;
    lv_obj_t* done_bar;
    lv_obj_t* next_bar;
    lv_obj_t* slider;
    int32_t grow_start;
    int32_t grow_end;
};

extern const lv_obj_class_t progress_view_lvgl_class;

#define PROGRESS_VIEW_GROW_DELAY_MS  500U
#define PROGRESS_VIEW_GROW_MS        500U
#define PROGRESS_VIEW_BLINK_DELAY_MS 700U
#define PROGRESS_VIEW_BLINK_MS       1000U
#define PROGRESS_VIEW_NEXT_COLOR     0x6F6F6F
#define PROGRESS_VIEW_FILLER_COLOR   0x333333
