#pragma once

#include "label.h"

#include <core/string.h>

struct Label {
    Widget base;
    lv_obj_t* label;
    RuvoString* text; /* what the LVGL label shows */
};

extern const lv_obj_class_t label_lvgl_class;
