/*
 * Puts the animated image first in the menu, so an LVGL object pointer casts straight to it.
 */
#pragma once

#include "anim_menu.h"

#include <modules/anim_image_i.h>

#define ANIM_MENU_ITEM_COUNT 2U

struct AnimMenu {
    AnimImage base;
    AnimMenuCallback callback;
    void* context;
    uint32_t idle_frames;
    uint32_t transition_frames;
    uint32_t current_idx;
};

extern const lv_obj_class_t anim_menu_lvgl_class;
