#pragma once

#include "timer_indicator.h"

#include <modules/anim_image_i.h>

typedef struct {
    int32_t start_width;
    int32_t end_width;
    uint32_t duration_ms;
} TimerIndicatorTransitionPreset;

extern const TimerIndicatorTransitionPreset
    timer_indicator_transition_presets[TimerIndicatorTransitionCount];

struct TimerIndicator {
    AnimImage base;
    char* states[TimerIndicatorStateCount]; /* owned copies of the sources */
    char* transitions[TimerIndicatorTransitionCount];
    uint8_t state; /* a TimerIndicatorState, or TimerIndicatorStateCount before the first */
};

extern const lv_obj_class_t timer_indicator_lvgl_class;
