#pragma once

#include "timer_card.h"

#include <gui.h>

struct TimerCard {
    Widget base;
    Gui* gui;
    lv_display_t* display; /* the front display, whose frame buffer the mirror shows */
    lv_obj_t* left_image;
    lv_obj_t* right_image;
    lv_obj_t* top_static_text;
    lv_obj_t* mirror_image;
    lv_obj_t* bottom_timer_text;
    lv_obj_t* bottom_static_text;
    lv_image_dsc_t mirror_image_dsc;
    uint32_t refresh_count;
};

extern const lv_obj_class_t timer_card_lvgl_class;

#define TIMER_CARD_FRONT_WIDTH  72
#define TIMER_CARD_FRONT_HEIGHT 16
/* Twice the front picture; just over twice vertically, so that no row is lost to rounding. */
#define TIMER_CARD_SCALE_X 512
#define TIMER_CARD_SCALE_Y 513
