#pragma once

#include "transition_overlay.h"

#include <modules/anim_image.h>
#include <modules/snap_image.h>

struct TransitionOverlay {
    Widget base;
    SnapImage* snap;
    AnimImage* mask;
    lv_obj_t* color;
    Widget* press_widget;
    TransitionOverlayPreset preset;
    char* file_path; /* the preset's mask path, owned */
};

extern const lv_obj_class_t transition_overlay_lvgl_class;

/* The Press effect's push, in pixels. */
#define TRANSITION_OVERLAY_PRESS_PX 3
/* The mask animation's value that hides the old picture. */
#define TRANSITION_OVERLAY_MASK_TOP 1
