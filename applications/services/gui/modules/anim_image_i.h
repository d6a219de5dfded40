#pragma once

#include "anim_image.h"
#include "anim_image_file.h"

#include <storage.h>

#include <stddef.h>

typedef struct {
    uint32_t begin_idx;
    uint32_t end_idx; /* inclusive */
    bool loop;
} AnimImageRange;

struct AnimImage {
    Widget base;
    lv_obj_t* canvas; /* shows the current frame, or the error image */
    lv_timer_t* timer;
    uint8_t* canvas_buf; /* one frame */
    char* file_path;
    File* file;
    Storage* storage; /* the record "storage", held for the widget's lifetime */

    AnimImageCompletedCallback completed_callback;
    void* completed_callback_context;
    uint32_t frame_callback_idx;
    AnimImageFrameCallback frame_callback;
    void* frame_callback_context;

    uint32_t frame_rate;
    uint32_t frame_count;
    size_t frame_size;
    uint32_t current_idx; /* the next frame to show */
    AnimImageRange current_range;
    AnimImageRange waiting_range;
    bool has_waiting_range;
    bool is_loaded;
};

extern const lv_obj_class_t anim_image_lvgl_class;
