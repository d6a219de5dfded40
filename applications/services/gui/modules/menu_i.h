#pragma once

#include "menu.h"

struct Menu {
    Widget base;
    lv_group_t* group;
};

/* Class "menu-item". */
typedef struct {
    lv_obj_t obj;
    lv_obj_t* icon;      /* "menu-icon" */
    lv_obj_t* label;     /* takes the remaining width */
    lv_obj_t* sub_label; /* "menu-sublabel", clipped */
    lv_obj_t* arrow;     /* "menu-arrow" */
    uint32_t index;
    MenuItemCallback callback;
    void* context;
} MenuItem;

extern const lv_obj_class_t menu_lvgl_class;
extern const lv_obj_class_t menu_item_class;
