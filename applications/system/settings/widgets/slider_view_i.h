/*
 * Holds the slider's state: the widgets it is drawn with, the value with its limits and step, and
 * the owner's callback.
 */
#pragma once

#include "slider_view.h"

typedef struct {
    int32_t level;
    lv_obj_t* image;
} LevelImage;

typedef struct {
    LevelImage* items;
    uint32_t count;
} LevelImageList_t;

struct SliderView {
    /* Must stay first: the code casts between the LVGL object, the Widget and the SliderView at
       one address. */
    Widget base;
    lv_obj_t* bar;              /* "slider-view-bar" */
    lv_obj_t* text_container;   /* "slider-view-text-container" */
    lv_obj_t* left_arrow_label; /* "slider-view-arrow-label" */
    lv_obj_t* value_label;
    lv_obj_t* right_arrow_label;   /* "slider-view-arrow-label" */
    lv_obj_t* active_image;        /* one of the level images, or null */
    LevelImageList_t level_images; /* "slider-view-image" each */
    /* Heap copy owned by the slider, null when the number stands alone. */
    char* suffix;
    int32_t min_value;
    int32_t max_value;
    int32_t step;
    /* Kept within min_value and max_value by each function that writes it. */
    int32_t value;
    SliderViewCallback callback;
    void* context;
};

extern const lv_obj_class_t slider_view_lvgl_class;
extern const lv_obj_class_t slider_view_bar_lvgl_class;
extern const lv_obj_class_t slider_view_text_container_lvgl_class;
extern const lv_obj_class_t slider_view_arrow_label_lvgl_class;
extern const lv_obj_class_t slider_view_image_lvgl_class;
