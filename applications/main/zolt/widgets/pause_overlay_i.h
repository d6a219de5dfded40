/*
 * Holds the overlay's layers and timings; the widget comes first so that LVGL object pointers cast
 * to it.
 */
#pragma once

#include "pause_overlay.h"

#include <modules/anim_image.h>
#include <modules/snap_image.h>

struct PauseOverlay {
    Widget base;
    SnapImage* snap;
    AnimImage* mask;
    lv_obj_t* layout;
    lv_obj_t* pause_img;
    lv_obj_t* label;
};

extern const lv_obj_class_t pause_overlay_lvgl_class;

#define PAUSE_OVERLAY_MASK_PATH  "/ext/apps_assets/zolt/animations/transition_pause_72x16.anim"
#define PAUSE_OVERLAY_ICON_PATH  "/ext/apps_assets/zolt/images/pause_5x5.bin"
#define PAUSE_OVERLAY_BLUR       255
#define PAUSE_OVERLAY_DIM        160
#define PAUSE_OVERLAY_LAYOUT_Y   (-1)
#define PAUSE_OVERLAY_DROP_FROM  (-4)
#define PAUSE_OVERLAY_DROP_DELAY_MS 83U
#define PAUSE_OVERLAY_DROP_MS    333U
/* Equals drop delay plus drop time, 83 + 333, so the blink starts as the row comes to rest; change
   the three together. */
#define PAUSE_OVERLAY_BLINK_DELAY_MS 416U
#define PAUSE_OVERLAY_BLINK_MS   666U
#define PAUSE_OVERLAY_FADE_MS    200U
