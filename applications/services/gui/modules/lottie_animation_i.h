#pragma once

#include "lottie_animation.h"

#include <lottie_service.h>

#include <stddef.h>

#define LOTTIE_ANIMATION_LOCK_TIMEOUT 16

struct LottieAnimation {
    Widget base;
    lv_obj_t* canvas;
    uint8_t* canvas_buf; /* ARGB8888, premultiplied */
    size_t canvas_buf_size;
    LottieServiceTask* lottie_task;
    LottieService* service; /* the record "lottie", held for the widget's lifetime */
};

extern const lv_obj_class_t lottie_animation_lvgl_class;
