#pragma once

/* What the three list widgets share: a flex column with a focus group of its rows (no wrap)
 * and instant scrolling to the focused row; rows that are plain LVGL objects. */

#include <input.h>
#include <widget.h>

/* A list's class record with its own name and instance size. */
#define LIST_WIDGET_CLASS(class_name, name_text, instance, constructor, destructor) \
    const lv_obj_class_t class_name = {                                                  \
        .base_class = &widget_lvgl_class,                                                \
        .constructor_cb = constructor,                                                   \
        .destructor_cb = destructor,                                                     \
        .event_cb = nullptr,                                                             \
        .name = name_text,                                                               \
        .width_def = LV_PCT(100),                                                        \
        .height_def = LV_PCT(100),                                                       \
        .editable = LV_OBJ_CLASS_EDITABLE_FALSE,                                         \
        .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,                                       \
        .instance_size = sizeof(instance),                                               \
        .theme_inheritable = 0,                                                          \
    }

/* An inner part's class: an LVGL class (object, label or image) under a theme name. */
#define LIST_PART_CLASS(class_name, base, name_text, instance)  \
    const lv_obj_class_t class_name = {                         \
        .base_class = base,                                     \
        .constructor_cb = nullptr,                              \
        .destructor_cb = nullptr,                               \
        .event_cb = nullptr,                                    \
        .name = name_text,                                      \
        .width_def = LV_SIZE_CONTENT,                           \
        .height_def = LV_SIZE_CONTENT,                          \
        .editable = LV_OBJ_CLASS_EDITABLE_INHERIT,              \
        .group_def = LV_OBJ_CLASS_GROUP_DEF_INHERIT,            \
        .instance_size = sizeof(instance),                      \
        .theme_inheritable = 1,                                 \
    }

/* Lays the list out as a column and gives it its group. */
lv_group_t* list_setup(lv_obj_t* list);
/* A row of `row_class` under the list, added to the group. */
lv_obj_t* list_row_create(lv_obj_t* list, lv_group_t* group, const lv_obj_class_t* row_class);
lv_obj_t* list_part_create(const lv_obj_class_t* part_class, lv_obj_t* parent);
/* Short Up focuses the next row, Short Down the previous; true when it was one of them. */
bool list_move_focus(lv_group_t* group, const InputEvent* event);
