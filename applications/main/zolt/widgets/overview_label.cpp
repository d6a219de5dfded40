/*
 * Shows two columns, each a title over a value, and lights them one after the other. The
 * constructor builds both columns in grey with empty values; overview_label_set_intervals then
 * fills in the times and starts one animation per column. Each animation drives
 * overview_label_highlight with the column struct as its variable, and that same pair of struct
 * and function is what later cancels it.
 */
#include "overview_label_i.h"

#include <check.h>

#include <stdio.h>

namespace {

const char* const overview_label_titles[OverviewLabelColumnIdxCount] = {"WORK", "REST"};
const uint32_t overview_label_highlights[OverviewLabelColumnIdxCount] = {0xFF0000, 0x13F562};

/* 0 shows both labels grey, 255 the title in its colour and the value white. */
void overview_label_highlight(void* var, int32_t value) {
    OverviewLabelColumn* column = (OverviewLabelColumn*)var;
    const lv_color_t grey = lv_color_hex(OVERVIEW_LABEL_GREY);
    lv_obj_set_style_text_color(
        column->title, lv_color_mix(column->highlight, grey, (uint8_t)value), LV_PART_MAIN
    );
    lv_obj_set_style_text_color(
        column->value, lv_color_mix(lv_color_hex(0xFFFFFF), grey, (uint8_t)value), LV_PART_MAIN
    );
}

void overview_label_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    OverviewLabel* label = (OverviewLabel*)obj;
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    for (int i = 0; i < OverviewLabelColumnIdxCount; i++) {
        OverviewLabelColumn* column = &label->columns[i];
        // The colour must be stored before the overview_label_highlight call at the end of the
        // loop, which reads it and also needs both labels to exist.
        column->highlight = lv_color_hex(overview_label_highlights[i]);
        column->column = lv_obj_create(obj);
        lv_obj_remove_style_all(column->column);
        lv_obj_remove_flag(column->column, LV_OBJ_FLAG_SCROLLABLE);
        lv_obj_set_size(column->column, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
        lv_obj_set_flex_flow(column->column, LV_FLEX_FLOW_COLUMN);
        // An equal grow factor for both columns splits the row's free width evenly between them.
        lv_obj_set_flex_grow(column->column, 1);
        lv_obj_set_style_pad_row(column->column, 1, LV_PART_MAIN);
        lv_obj_set_style_translate_y(column->column, 1, LV_PART_MAIN);
        column->title = lv_label_create(column->column);
        lv_label_set_text(column->title, overview_label_titles[i]);
        lv_obj_set_style_text_font(column->title, lv_theme_get_font_small(column->title), 0);
        column->value = lv_label_create(column->column);
        lv_label_set_text(column->value, "");
        lv_obj_set_style_text_font(column->value, lv_theme_get_font_large(column->value), 0);
        overview_label_highlight(column, 0);
    }
}

// The animations are keyed by structs inside the widget, not by LVGL objects, so LVGL's own
// clean-up of an object's animations would not find them. Left running, they would write to freed
// memory.
void overview_label_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    OverviewLabel* label = (OverviewLabel*)obj;
    for (OverviewLabelColumn& column : label->columns)
        lv_anim_delete(&column, overview_label_highlight);
}

// One run takes 250 ms up, holds for 750 ms and takes 250 ms back down, so the column ends grey
// again. Any earlier run on the column is dropped first, so new intervals restart the effect from
// grey.
void overview_label_start_highlight(OverviewLabelColumn* column, uint32_t delay) {
    lv_anim_delete(column, overview_label_highlight);
    lv_anim_t anim;
    lv_anim_init(&anim);
    lv_anim_set_var(&anim, column);
    lv_anim_set_exec_cb(&anim, overview_label_highlight);
    lv_anim_set_values(&anim, 0, 255);
    lv_anim_set_delay(&anim, delay);
    lv_anim_set_duration(&anim, OVERVIEW_LABEL_FADE_MS);
    lv_anim_set_reverse_delay(&anim, OVERVIEW_LABEL_HOLD_MS);
    lv_anim_set_reverse_duration(&anim, OVERVIEW_LABEL_FADE_MS);
    // LVGL copies the descriptor here, so it may live on the stack.
    lv_anim_start(&anim);
}

} // namespace

const lv_obj_class_t overview_label_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = overview_label_constructor,
    .destructor_cb = overview_label_destructor,
    .event_cb = nullptr,
    .name = "widget-overview-label",
    .width_def = LV_PCT(100),
    .height_def = LV_PCT(100),
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(OverviewLabel),
    .theme_inheritable = 0,
};

OverviewLabel* overview_label_alloc(Widget* parent) {
    ruvo_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(&overview_label_lvgl_class, &parent->base);
    lv_obj_class_init_obj(obj);
    return (OverviewLabel*)obj;
}

void overview_label_free(OverviewLabel* label) {
    ruvo_check(label);
    lv_obj_delete(&label->base.base);
}

void overview_label_format_minutes(char* out, size_t size, uint32_t minutes) {
    const unsigned long m = minutes;
    // Testing for under an hour first makes 0 come out as "0m"; the whole-hour test would also
    // match it. Past an hour the minutes are padded to two digits, so 65 gives "1:05".
    if (m < 60U)
        snprintf(out, size, "%lum", m);
    else if (m % 60U == 0)
        snprintf(out, size, "%luh", m / 60U);
    else
        snprintf(out, size, "%lu:%02lu", m / 60U, m % 60U);
}

void overview_label_set_intervals(OverviewLabel* label, uint32_t work_mn, uint32_t rest_mn) {
    ruvo_check(label);
    const uint32_t minutes[OverviewLabelColumnIdxCount] = {work_mn, rest_mn};
    for (int i = 0; i < OverviewLabelColumnIdxCount; i++) {
        // The longest result, for the largest 32-bit value, is "71582788:15", which needs 12 bytes
        // with its terminator. The label copies the text, so the buffer can go out of scope after
        // each pass.
        char text[16];
        overview_label_format_minutes(text, sizeof(text), minutes[i]);
        lv_label_set_text(label->columns[i].value, text);
    }
    // Work lights up at once. Rest waits 1000 ms, which is when work starts to fade, so the two
    // cross over.
    overview_label_start_highlight(&label->columns[OverviewLabelColumnIdxWork], 0);
    overview_label_start_highlight(
        &label->columns[OverviewLabelColumnIdxRest], OVERVIEW_LABEL_REST_DELAY_MS
    );
}
