/*
 * Defines the card's memory layout, whose first member makes object casts work.
 */
#pragma once

#include "title_card.h"

struct TitleCard {
    Widget base;
    lv_obj_t* icon_image;
    lv_obj_t* title_label; /* class "title-card-label" */
};

extern const lv_obj_class_t title_card_lvgl_class;
extern const lv_obj_class_t title_card_label_class;
