/*
 * Builds a column of LVGL labels, a row of digits over a fixed caption, and rewrites the digits on
 * each timer_label_set_time. The number of seconds alone decides the format, the font and whether
 * the small seconds show, so calls may come in any order. Reaching zero starts a blink on the
 * whole widget, and every later call first cancels it.
 */
#include "timer_label_i.h"

#include <lv_fonts.h>

#include <check.h>

#include <stdio.h>

namespace {

// Set on the container, since LVGL applies a parent's opacity to its children too, so digits and
// caption fade together.
void timer_label_set_opa(void* var, int32_t value) {
    lv_obj_set_style_opa((lv_obj_t*)var, (lv_opa_t)value, LV_PART_MAIN);
}

lv_obj_t* timer_label_text(lv_obj_t* parent) {
    lv_obj_t* label = lv_label_create(parent);
    lv_obj_set_style_text_color(label, lv_color_hex(0xFFFFFF), LV_PART_MAIN);
    return label;
}

void timer_label_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    TimerLabel* label = (TimerLabel*)obj;
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_COLUMN);

    label->top_layout = lv_obj_create(obj);
    lv_obj_remove_style_all(label->top_layout);
    lv_obj_set_size(label->top_layout, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
    lv_obj_set_flex_flow(label->top_layout, LV_FLEX_FLOW_ROW);
    // One pixel between the main digits and the small seconds; flex layout skips hidden children,
    // so below an hour the gap takes no room.
    lv_obj_set_style_pad_column(label->top_layout, 1, LV_PART_MAIN);

    label->main_label = timer_label_text(label->top_layout);
    lv_obj_set_style_text_font(label->main_label, &lv_font_ark_numerals_regular_10, LV_PART_MAIN);
    label->seconds_label = timer_label_text(label->top_layout);
    lv_obj_set_style_text_font(label->seconds_label, &lv_font_ark_numerals_small_10, LV_PART_MAIN);
    lv_obj_add_flag(label->seconds_label, LV_OBJ_FLAG_HIDDEN);

    /* In the small font, as on the back's timer card, two rows up, one blank row under the
     * eight rows of digits: its five rows of capitals end on row 13 of the label, above the
     * progress bar on the front's last row whether the label sits at the top (Interval) or one
     * row lower (Simple). */
    label->bottom_label = lv_label_create(obj);
    lv_obj_set_style_text_font(label->bottom_label, lv_theme_get_font_small(obj), LV_PART_MAIN);
    lv_obj_set_style_margin_top(label->bottom_label, -2, LV_PART_MAIN);
    lv_label_set_text(label->bottom_label, "LEFT");
}

void timer_label_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    lv_anim_delete(obj, timer_label_set_opa);
}

} // namespace

const lv_obj_class_t timer_label_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = timer_label_constructor,
    .destructor_cb = timer_label_destructor,
    .event_cb = nullptr,
    .name = "widget-timer-label",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(TimerLabel),
    .theme_inheritable = 0,
};

TimerLabel* timer_label_alloc(Widget* parent) {
    ruvo_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(&timer_label_lvgl_class, &parent->base);
    lv_obj_class_init_obj(obj);
    return (TimerLabel*)obj;
}

Widget* timer_label_get_base(TimerLabel* label) {
    ruvo_check(label);
    return &label->base;
}

// Below an hour the main label has minutes and seconds: 3599 gives "59:59". From there on it has
// hours and minutes, with the seconds in their own label: 3725 gives "1:02" and "05". The largest
// uint32_t gives "1193046:28", which fits the buffer.
void timer_label_set_time(TimerLabel* label, uint32_t seconds) {
    ruvo_check(label);
    lv_obj_t* obj = &label->base.base;
    const unsigned long minutes = (unsigned long)(seconds % 3600U) / 60U;
    const unsigned long rest = (unsigned long)seconds % 60U;
    char text[24];
    if (seconds < 3600U) {
        snprintf(text, sizeof(text), "%02lu:%02lu", minutes, rest);
        // Selector 0 is LV_PART_MAIN, so this replaces the font set before, including the
        // condensed one left by a time of ten hours or more.
        lv_obj_set_style_text_font(label->main_label, &lv_font_ark_numerals_regular_10, 0);
        lv_obj_add_flag(label->seconds_label, LV_OBJ_FLAG_HIDDEN);
    } else {
        snprintf(text, sizeof(text), "%lu:%02lu", (unsigned long)seconds / 3600U, minutes);
        // From 36000 seconds the hours take two digits, as in "10:00", and the condensed font
        // makes up for the extra one.
        lv_obj_set_style_text_font(
            label->main_label,
            seconds < 36000U ? &lv_font_ark_numerals_regular_10
                             : &lv_font_ark_numerals_condensed_10,
            0
        );
        char small[8];
        snprintf(small, sizeof(small), "%02lu", rest);
        lv_label_set_text(label->seconds_label, small);
        lv_obj_remove_flag(label->seconds_label, LV_OBJ_FLAG_HIDDEN);
    }
    lv_label_set_text(label->main_label, text);

    // A blink may have stopped at any opacity, so full opacity is restored by hand; otherwise a
    // new time could stay faint or invisible.
    lv_anim_delete(obj, timer_label_set_opa);
    lv_obj_set_style_opa(obj, LV_OPA_COVER, LV_PART_MAIN);
    if (seconds == 0) {
        // Each blink fades out and back in, ending opaque. With the delay before the first, the
        // whole run takes 500 + 3 * (166 + 166) = 1496 ms. Another call with 0 starts it over.
        lv_anim_t blink;
        lv_anim_init(&blink);
        lv_anim_set_var(&blink, obj);
        lv_anim_set_exec_cb(&blink, timer_label_set_opa);
        lv_anim_set_values(&blink, LV_OPA_COVER, LV_OPA_TRANSP);
        lv_anim_set_delay(&blink, TIMER_LABEL_BLINK_DELAY_MS);
        lv_anim_set_duration(&blink, TIMER_LABEL_BLINK_MS);
        lv_anim_set_reverse_duration(&blink, TIMER_LABEL_BLINK_MS);
        lv_anim_set_repeat_count(&blink, TIMER_LABEL_BLINK_REPEATS);
        lv_anim_start(&blink);
    }
}
