/*
 * Shows a fraction by sliding a full-width bar image out past the left edge of a one-pixel-high
 * widget. The widget's own background is the trough and shows wherever the image has moved away. A
 * preset supplies image and trough colour and leaves the image stopped; each
 * progress_bar_set_value call then places it and plays its frames once.
 */
#include "progress_bar_i.h"

#include <check.h>

#include <math.h>

namespace {

void progress_bar_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    ProgressBar* bar = (ProgressBar*)obj;
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_style_bg_color(obj, lv_color_hex(0x000000), LV_PART_MAIN);
    lv_obj_set_style_bg_opa(obj, LV_OPA_COVER, LV_PART_MAIN);
    bar->bar = anim_image_alloc(&bar->base);
    Widget* image = anim_image_get_base(bar->bar);
    widget_set_size(image, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
    lv_obj_align(&image->base, LV_ALIGN_LEFT_MID, 0, 0);
    // Matches the image's starting place at x 0, so a first value of 1 needs no move.
    bar->prev_offset = 0;
}

} // namespace

const lv_obj_class_t progress_bar_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = progress_bar_constructor,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .name = "widget-progress-bar",
    .width_def = 71,
    .height_def = 1,
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(ProgressBar),
    .theme_inheritable = 0,
};

ProgressBar* progress_bar_alloc(Widget* parent) {
    ruvo_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(&progress_bar_lvgl_class, &parent->base);
    lv_obj_class_init_obj(obj);
    return (ProgressBar*)obj;
}

void progress_bar_free(ProgressBar* bar) {
    ruvo_check(bar);
    lv_obj_delete(&bar->base.base);
}

Widget* progress_bar_get_base(ProgressBar* bar) {
    ruvo_check(bar);
    return &bar->base;
}

void progress_bar_set_preset(ProgressBar* bar, const ProgressBarPreset* preset) {
    ruvo_check(bar);
    ruvo_check(preset && preset->file_path);
    anim_image_set_source(bar->bar, preset->file_path);
    anim_image_stop(bar->bar);
    const Color c = preset->trough_color;
    lv_obj_set_style_bg_color(&bar->base.base, lv_color_make(c.r, c.g, c.b), LV_PART_MAIN);
}

// At the default width of 71, a value of 0.5 gives 35.5, rounded to 36 visible pixels, so the
// offset is 35 and the image sits at x -35. The value is not clamped, so callers keep it within 0
// to 1.
void progress_bar_set_value(ProgressBar* bar, float value) {
    ruvo_check(bar);
    // LVGL works out sizes lazily; without this the width could be out of date.
    lv_obj_update_layout(&bar->base.base);
    const int32_t width = lv_obj_get_width(&bar->base.base);
    /* Halves round away from zero. */
    const int32_t offset = width - (int32_t)lroundf(value * (float)width);
    if (offset != bar->prev_offset) {
        bar->prev_offset = offset;
        lv_obj_set_x(&anim_image_get_base(bar->bar)->base, -offset);
    }
    anim_image_set_range(bar->bar, 0, PROGRESS_BAR_PLAY_LAST_FRAME, false, false);
    anim_image_start(bar->bar);
}
