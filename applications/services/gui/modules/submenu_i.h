/*
 * Lays out the list and its rows, each starting with its LVGL base so that object pointers can be
 * cast.
 */
#pragma once

#include "submenu.h"

struct Submenu {
    Widget base;
    lv_group_t* group;
};

/* Class "submenu-item". */
typedef struct {
    lv_obj_t obj;
    lv_obj_t* cursor; /* "submenu-cursor" */
    lv_obj_t* label;
    uint32_t index;
    SubmenuItemCallback callback;
    void* context;
} SubmenuItem;

#define LIST_CURSOR_TEXT "\xE2\x96\xB9" /* the small right-pointing triangle */

extern const lv_obj_class_t submenu_lvgl_class;
