/*
 * Holds the label's object tree and the timings of the blink that timer_label_set_time starts at
 * zero.
 */
#pragma once

#include "timer_label.h"

struct TimerLabel {
    Widget base;
    lv_obj_t* top_layout;
    lv_obj_t* main_label;
    lv_obj_t* seconds_label;
    lv_obj_t* bottom_label;
};

extern const lv_obj_class_t timer_label_lvgl_class;

#define TIMER_LABEL_BLINK_DELAY_MS  500U
#define TIMER_LABEL_BLINK_MS        166U
#define TIMER_LABEL_BLINK_REPEATS   3U
