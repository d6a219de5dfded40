/*
 * Hides a scene change behind a snapshot of the display, then swaps to the new scene at the peak
 * of an animation. The order is preset, show, change of the scene beneath, start. Each animation
 * runs from 0 to a top value and back; at the top the snapshot is hidden, and at the end of the
 * way back the overlay hides itself. All animations have the overlay as their target, so one
 * delete call stops them together, whichever callback they use.
 */
#include "transition_overlay_i.h"

#include <check.h>

#include <stdlib.h>
#include <string.h>

namespace {

TransitionOverlay* overlay_of(lv_anim_t* a) {
    return (TransitionOverlay*)a->var;
}

/* The value at the top of the run: the old picture is covered, so it goes, and the way back
 * reveals the new one. */
void transition_overlay_hide_snap_at(TransitionOverlay* overlay, int32_t value, int32_t top) {
    if (value == top)
        widget_set_visible(snap_image_get_base(overlay->snap), false);
}

void transition_overlay_color_exec(void* var, int32_t value) {
    TransitionOverlay* overlay = (TransitionOverlay*)var;
    lv_obj_set_style_bg_opa(overlay->color, (lv_opa_t)value, LV_PART_MAIN);
    transition_overlay_hide_snap_at(overlay, value, LV_OPA_COVER);
}

// The mask plays by itself; this animation only serves as its clock. With integer values from 0 to
// 1 on a linear path, 1 is first reached when in_ms has passed, and that is when the snapshot
// goes.
void transition_overlay_mask_exec(void* var, int32_t value) {
    transition_overlay_hide_snap_at((TransitionOverlay*)var, value, TRANSITION_OVERLAY_MASK_TOP);
}

// Snapshot and widget get the same offset, so the old picture and the scene beneath stay aligned
// when one gives way to the other.
void transition_overlay_press_exec(void* var, int32_t value) {
    TransitionOverlay* overlay = (TransitionOverlay*)var;
    lv_obj_set_y(&snap_image_get_base(overlay->snap)->base, value);
    if (overlay->press_widget)
        lv_obj_set_y(&overlay->press_widget->base, value);
}

/* The overlay's work is done: ready for the next show, out of sight. */
void transition_overlay_completed(lv_anim_t* a) {
    TransitionOverlay* overlay = overlay_of(a);
    widget_set_visible(snap_image_get_base(overlay->snap), true);
    widget_set_visible(&overlay->base, false);
}

// Returns to a resting position from any point of an interrupted run. The positions need setting
// by hand, because deleting a press animation midway leaves the snapshot and the widget up to 3
// pixels low.
void transition_overlay_reset(TransitionOverlay* overlay) {
    // A null callback matches every animation of this target: colour, mask and press.
    lv_anim_delete(overlay, nullptr);
    anim_image_rewind(overlay->mask);
    anim_image_stop(overlay->mask);
    if (overlay->press_widget)
        lv_obj_set_pos(&overlay->press_widget->base, 0, 0);
    lv_obj_set_pos(&snap_image_get_base(overlay->snap)->base, 0, 0);
}

// The completion callback comes after the way back, so in_ms + out_ms after the start; the moment
// of the top is seen only by the exec callback.
void transition_overlay_run(
    TransitionOverlay* overlay,
    lv_anim_exec_xcb_t exec,
    int32_t top,
    uint32_t in_ms,
    uint32_t out_ms,
    lv_anim_path_cb_t path,
    lv_anim_completed_cb_t completed
) {
    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_var(&a, overlay);
    lv_anim_set_exec_cb(&a, exec);
    lv_anim_set_values(&a, 0, top);
    lv_anim_set_duration(&a, in_ms);
    lv_anim_set_reverse_duration(&a, out_ms);
    lv_anim_set_path_cb(&a, path);
    lv_anim_set_completed_cb(&a, completed);
    lv_anim_start(&a);
}

lv_blend_mode_t transition_overlay_blend(TransitionOverlayBlendMode mode) {
    switch (mode) {
    case TransitionOverlayBlendModeMultiply:
        return LV_BLEND_MODE_MULTIPLY;
    case TransitionOverlayBlendModeAdd:
        return LV_BLEND_MODE_ADDITIVE;
    case TransitionOverlayBlendModeNormal:
        break;
    }
    return LV_BLEND_MODE_NORMAL;
}

void transition_overlay_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    TransitionOverlay* overlay = (TransitionOverlay*)obj;
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    // Children are drawn in order of creation, so colour and mask lie above the snapshot and can
    // blend with it.
    overlay->snap = snap_image_alloc(&overlay->base);
    overlay->color = lv_obj_create(obj);
    lv_obj_remove_style_all(overlay->color);
    lv_obj_set_size(overlay->color, LV_PCT(100), LV_PCT(100));
    lv_obj_set_style_bg_color(overlay->color, lv_color_black(), LV_PART_MAIN);
    lv_obj_set_style_bg_opa(overlay->color, LV_OPA_TRANSP, LV_PART_MAIN);
    lv_obj_add_flag(overlay->color, LV_OBJ_FLAG_HIDDEN);
    overlay->mask = anim_image_alloc(&overlay->base);
    widget_set_visible(anim_image_get_base(overlay->mask), false);
    overlay->press_widget = nullptr;
    overlay->file_path = nullptr;
    widget_set_visible(&overlay->base, false);
}

void transition_overlay_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    TransitionOverlay* overlay = (TransitionOverlay*)obj;
    lv_anim_delete(overlay, nullptr);
    free(overlay->file_path);
}

} // namespace

const lv_obj_class_t transition_overlay_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = transition_overlay_constructor,
    .destructor_cb = transition_overlay_destructor,
    .event_cb = nullptr,
    .name = "widget-transition-overlay",
    .width_def = LV_PCT(100),
    .height_def = LV_PCT(100),
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(TransitionOverlay),
    .theme_inheritable = 0,
};

TransitionOverlay* transition_overlay_alloc(Widget* parent) {
    ruvo_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(&transition_overlay_lvgl_class, &parent->base);
    lv_obj_class_init_obj(obj);
    return (TransitionOverlay*)obj;
}

// Deleting the object also deletes its children, the snapshot, colour and mask, and runs the
// destructor. The pressed widget is not owned and stays.
void transition_overlay_free(TransitionOverlay* overlay) {
    ruvo_check(overlay);
    lv_obj_delete(&overlay->base.base);
}

void transition_overlay_set_preset(TransitionOverlay* overlay, const TransitionOverlayPreset* preset) {
    ruvo_check(overlay);
    ruvo_check(preset);
    overlay->preset = *preset;
    // Colour and path share a union, so the type decides which may be read. A colour preset leaves
    // an earlier mask and its path in place, unused until the next mask preset.
    if (preset->type == TransitionOverlayTypeColor) {
        const Color c = preset->color;
        lv_obj_set_style_bg_color(overlay->color, lv_color_make(c.r, c.g, c.b), LV_PART_MAIN);
        return;
    }
    ruvo_check(preset->file_path);
    /* The preset may name a path its caller frees; the overlay keeps its own. */
    char* copy = strdup(preset->file_path);
    ruvo_check(copy);
    // Freed only after the copy is made, so a preset whose path is the overlay's own string still
    // works.
    free(overlay->file_path);
    overlay->file_path = copy;
    overlay->preset.file_path = copy;
    anim_image_set_source(overlay->mask, copy);
    anim_image_set_loop(overlay->mask, false);
    // The mask must wait at rest until transition_overlay_start, so that it runs in step with the
    // animation that hides the snapshot.
    anim_image_stop(overlay->mask);
}

// The widget is borrowed: it has to outlive the overlay or be replaced with null first, as both
// the reset and the press animation move it.
void transition_overlay_set_pressed_widget(TransitionOverlay* overlay, Widget* widget) {
    ruvo_check(overlay);
    overlay->press_widget = widget;
}

// May be called during a running transition: the reset ends that one before the new snapshot is
// taken. Colour and mask stay hidden, so until the start only the frozen picture shows.
void transition_overlay_show(TransitionOverlay* overlay) {
    ruvo_check(overlay);
    transition_overlay_reset(overlay);
    snap_image_capture_display(overlay->snap);
    widget_set_visible(snap_image_get_base(overlay->snap), true);
    lv_obj_add_flag(overlay->color, LV_OBJ_FLAG_HIDDEN);
    widget_set_visible(anim_image_get_base(overlay->mask), false);
    widget_set_visible(&overlay->base, true);
}

void transition_overlay_start(TransitionOverlay* overlay) {
    ruvo_check(overlay);
    if (!widget_is_visible(&overlay->base))
        return;
    const TransitionOverlayPreset* preset = &overlay->preset;
    const TransitionOverlayTimings t = preset->timings;
    if (preset->type == TransitionOverlayTypeColor) {
        lv_obj_set_style_blend_mode(
            overlay->color, transition_overlay_blend(preset->blend_mode), LV_PART_MAIN
        );
        // An interrupted fade leaves its last opacity behind, which would flash once the flag is
        // removed.
        lv_obj_set_style_bg_opa(overlay->color, LV_OPA_TRANSP, LV_PART_MAIN);
        lv_obj_remove_flag(overlay->color, LV_OBJ_FLAG_HIDDEN);
        transition_overlay_run(
            overlay,
            transition_overlay_color_exec,
            LV_OPA_COVER,
            t.in_ms,
            t.out_ms,
            lv_anim_path_ease_in_out,
            transition_overlay_completed
        );
    } else {
        /* A mask has to mix with the picture beneath; drawn plainly it would only cover it. */
        ruvo_check(preset->blend_mode != TransitionOverlayBlendModeNormal);
        Widget* mask = anim_image_get_base(overlay->mask);
        lv_obj_set_style_blend_mode(
            &mask->base, transition_overlay_blend(preset->blend_mode), LV_PART_MAIN
        );
        anim_image_start(overlay->mask);
        widget_set_visible(mask, true);
        transition_overlay_run(
            overlay,
            transition_overlay_mask_exec,
            TRANSITION_OVERLAY_MASK_TOP,
            t.in_ms,
            t.out_ms,
            lv_anim_path_linear,
            transition_overlay_completed
        );
    }
    // Runs beside the main animation and uses in_ms both ways: with 100 in and 300 out, the push
    // is back at 0 after 200 ms while the reveal ends at 400. It has no completion callback, since
    // the main animation already hides the overlay.
    if (preset->effect == TransitionOverlayEffectPress)
        transition_overlay_run(
            overlay,
            transition_overlay_press_exec,
            TRANSITION_OVERLAY_PRESS_PX,
            t.in_ms,
            t.in_ms,
            lv_anim_path_ease_in,
            nullptr
        );
}
