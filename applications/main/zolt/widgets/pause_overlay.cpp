/*
 * Freezes the display behind a pause sign and fades it all away again on resume. The constructor
 * stacks three layers in drawing order: the captured picture, the mask animation and the row with
 * icon and text. pause_overlay_show drives everything after that: showing captures, sets up the
 * blink and the drop and then reveals the overlay, while hiding runs one fade that ends by setting
 * the hidden flag. Every show or hide first cancels all running animations, so the two directions
 * never compete.
 */
#include "pause_overlay_i.h"

#include <check.h>

namespace {

void pause_overlay_icon_opa(void* var, int32_t value) {
    lv_obj_set_style_opa((lv_obj_t*)var, (lv_opa_t)value, LV_PART_MAIN);
}

void pause_overlay_layout_y(void* var, int32_t value) {
    lv_obj_set_y((lv_obj_t*)var, value);
}

// Runs when the drop's delay is over, not when the animation is set up, so the row stays unseen
// until it starts to move.
void pause_overlay_layout_shown(lv_anim_t* a) {
    lv_obj_remove_flag((lv_obj_t*)a->var, LV_OBJ_FLAG_HIDDEN);
}

// Opacity set on the overlay applies to its children too, so this one value fades picture, mask
// and row together.
void pause_overlay_opa(void* var, int32_t value) {
    lv_obj_set_style_opa((lv_obj_t*)var, (lv_opa_t)value, LV_PART_MAIN);
}

void pause_overlay_faded(lv_anim_t* a) {
    lv_obj_add_flag((lv_obj_t*)a->var, LV_OBJ_FLAG_HIDDEN);
}

lv_obj_t* pause_overlay_icon(PauseOverlay* overlay) {
    return overlay->pause_img;
}

// A null callback matches every animation on that variable. The three variables are the overlay
// for the fade, the row for the drop and the icon for the blink; an animation on a new object must
// be added here. Deleting does not run the completed callback, so a cancelled fade cannot hide an
// overlay that is being shown again.
void pause_overlay_stop_all(PauseOverlay* overlay) {
    lv_anim_delete(overlay, nullptr);
    lv_anim_delete(overlay->layout, nullptr);
    lv_anim_delete(pause_overlay_icon(overlay), nullptr);
}

void pause_overlay_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    PauseOverlay* overlay = (PauseOverlay*)obj;
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);

    overlay->snap = snap_image_alloc(&overlay->base);
    snap_image_set_effect(overlay->snap, SnapImageEffectBlur, PAUSE_OVERLAY_BLUR);
    snap_image_set_effect(overlay->snap, SnapImageEffectDim, PAUSE_OVERLAY_DIM);

    overlay->mask = anim_image_alloc(&overlay->base);
    anim_image_set_source(overlay->mask, PAUSE_OVERLAY_MASK_PATH);
    anim_image_set_loop(overlay->mask, false);
    // Keeps the mask still until pause_overlay_show rewinds and starts it.
    anim_image_stop(overlay->mask);
    widget_set_blend_mode(anim_image_get_base(overlay->mask), WidgetBlendModeAdditive);

    overlay->layout = lv_obj_create(obj);
    lv_obj_remove_style_all(overlay->layout);
    lv_obj_remove_flag(overlay->layout, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_size(overlay->layout, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
    lv_obj_set_flex_flow(overlay->layout, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(
        overlay->layout, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER
    );
    lv_obj_set_style_pad_column(overlay->layout, 4, LV_PART_MAIN);
    // With centre alignment, y is an offset from the middle of the overlay, and the drop animation
    // works on that same offset.
    lv_obj_align(overlay->layout, LV_ALIGN_CENTER, 0, PAUSE_OVERLAY_LAYOUT_Y);

    overlay->pause_img = lv_image_create(overlay->layout);
    lv_image_set_src(overlay->pause_img, PAUSE_OVERLAY_ICON_PATH);
    overlay->label = lv_label_create(overlay->layout);
    lv_label_set_text(overlay->label, "PAUSED");
    lv_obj_set_style_text_color(overlay->label, lv_color_white(), LV_PART_MAIN);

    widget_set_visible(&overlay->base, false);
}

void pause_overlay_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    pause_overlay_stop_all((PauseOverlay*)obj);
}

} // namespace

const lv_obj_class_t pause_overlay_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = pause_overlay_constructor,
    .destructor_cb = pause_overlay_destructor,
    .event_cb = nullptr,
    .name = "widget-pause-overlay",
    .width_def = LV_PCT(100),
    .height_def = LV_PCT(100),
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(PauseOverlay),
    .theme_inheritable = 0,
};

PauseOverlay* pause_overlay_alloc(Widget* parent) {
    ruvo_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(&pause_overlay_lvgl_class, &parent->base);
    lv_obj_class_init_obj(obj);
    return (PauseOverlay*)obj;
}

void pause_overlay_free(PauseOverlay* overlay) {
    ruvo_check(overlay);
    lv_obj_delete(&overlay->base.base);
}

void pause_overlay_show(PauseOverlay* overlay, bool show) {
    ruvo_check(overlay);
    lv_obj_t* obj = &overlay->base.base;
    pause_overlay_stop_all(overlay);
    if (!show) {
        // The blink may have been stopped at any opacity, so the icon is made solid before it
        // fades with the rest.
        lv_obj_set_style_opa(pause_overlay_icon(overlay), LV_OPA_COVER, LV_PART_MAIN);
        lv_anim_t fade;
        lv_anim_init(&fade);
        lv_anim_set_var(&fade, obj);
        lv_anim_set_exec_cb(&fade, pause_overlay_opa);
        lv_anim_set_values(&fade, LV_OPA_COVER, LV_OPA_TRANSP);
        lv_anim_set_duration(&fade, PAUSE_OVERLAY_FADE_MS);
        lv_anim_set_path_cb(&fade, lv_anim_path_ease_in_out);
        lv_anim_set_completed_cb(&fade, pause_overlay_faded);
        lv_anim_start(&fade);
        return;
    }

    // Taken before the overlay is made visible below, so that from a hidden start it is not part
    // of its own picture.
    snap_image_capture_display(overlay->snap);

    lv_obj_t* icon = pause_overlay_icon(overlay);
    lv_obj_set_style_opa(icon, LV_OPA_COVER, LV_PART_MAIN);
    lv_anim_t blink;
    lv_anim_init(&blink);
    lv_anim_set_var(&blink, icon);
    lv_anim_set_exec_cb(&blink, pause_overlay_icon_opa);
    lv_anim_set_values(&blink, LV_OPA_COVER, LV_OPA_TRANSP);
    // The icon stays solid until the drop has ended, then takes 666 ms to vanish and 666 ms to
    // return, without end.
    lv_anim_set_delay(&blink, PAUSE_OVERLAY_BLINK_DELAY_MS);
    lv_anim_set_duration(&blink, PAUSE_OVERLAY_BLINK_MS);
    lv_anim_set_reverse_duration(&blink, PAUSE_OVERLAY_BLINK_MS);
    lv_anim_set_repeat_count(&blink, LV_ANIM_REPEAT_INFINITE);
    lv_anim_set_path_cb(&blink, lv_anim_path_ease_in_out);
    lv_anim_start(&blink);

    // Hidden again on each show, as an earlier one has left the row visible; the start callback
    // reveals it.
    lv_obj_add_flag(overlay->layout, LV_OBJ_FLAG_HIDDEN);
    lv_obj_set_y(overlay->layout, PAUSE_OVERLAY_DROP_FROM);
    lv_anim_t drop;
    lv_anim_init(&drop);
    lv_anim_set_var(&drop, overlay->layout);
    lv_anim_set_exec_cb(&drop, pause_overlay_layout_y);
    lv_anim_set_values(&drop, PAUSE_OVERLAY_DROP_FROM, PAUSE_OVERLAY_LAYOUT_Y);
    lv_anim_set_delay(&drop, PAUSE_OVERLAY_DROP_DELAY_MS);
    lv_anim_set_duration(&drop, PAUSE_OVERLAY_DROP_MS);
    /* Overshoots below its end and settles back. */
    lv_anim_set_path_cb(&drop, lv_anim_path_custom_bezier3);
    // On LVGL's scale of 1024 for the full way, the last control value is three times the end. The
    // row travels from -4 to about 1 before it settles at -1.
    lv_anim_set_bezier3_param(&drop, 614, 0, 307, 3072);
    lv_anim_set_start_cb(&drop, pause_overlay_layout_shown);
    lv_anim_start(&drop);

    // A finished fade leaves the overlay fully transparent, so clearing the hidden flag alone
    // would show nothing.
    lv_obj_set_style_opa(obj, LV_OPA_COVER, LV_PART_MAIN);
    anim_image_rewind(overlay->mask);
    anim_image_start(overlay->mask);
    widget_set_visible(&overlay->base, true);
}
