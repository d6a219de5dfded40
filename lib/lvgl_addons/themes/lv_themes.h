#pragma once

/* The two display themes. Each styles a new object by its exact class (the class's name for
 * the firmware's own classes), so derived classes get nothing unless they have their own row. */

#include "lvgl.h"

#ifdef __cplusplus
extern "C" {
#endif

lv_theme_t* lv_theme_front_alloc(lv_display_t* display);
lv_theme_t* lv_theme_back_alloc(lv_display_t* display);

#ifdef __cplusplus
}
#endif
