/*
 * Shows text through an inner LVGL label that borrows the widget's own string instead of copying
 * it. Setters change the string first and then hand its pointer to the label again. A size event
 * on the widget adjusts the inner label, so wrapping follows the width given to the widget.
 */
#include "label_i.h"

#include <check.h>

#include <stdarg.h>

namespace {

/* The inner label is content-sized on each axis where the widget is, else fills it. */
void label_follow_size(lv_event_t* event) {
    Label* label = (Label*)lv_event_get_current_target(event);
    lv_obj_t* obj = &label->base.base;
    // Reads the requested size from the style, not the computed one: the question is whether the
    // axis is content-sized, and 100% of a content-sized parent would make each size depend on the
    // other.
    const int32_t width = lv_obj_get_style_width(obj, LV_PART_MAIN);
    const int32_t height = lv_obj_get_style_height(obj, LV_PART_MAIN);
    lv_obj_set_width(label->label, width == LV_SIZE_CONTENT ? LV_SIZE_CONTENT : LV_PCT(100));
    lv_obj_set_height(label->label, height == LV_SIZE_CONTENT ? LV_SIZE_CONTENT : LV_PCT(100));
}

void label_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    Label* label = (Label*)obj;
    // Text larger than the widget must not make it scroll.
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    label->text = ruvo_string_alloc();
    label->label = lv_label_create(obj);
    // Replaces LVGL's default label text with the still empty string.
    lv_label_set_text_static(label->label, ruvo_string_get_cstr(label->text));
    lv_obj_add_event_cb(obj, label_follow_size, LV_EVENT_SIZE_CHANGED, nullptr);
}

void label_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    Label* label = (Label*)obj;
    /* LVGL deleted the inner label before this runs. */
    ruvo_string_free(label->text);
    label->text = nullptr;
}

// Must follow each change to the string: growing it may move its characters, and the label would
// keep the old pointer. Passing the pointer again also makes LVGL measure the new text, even when
// the address is unchanged.
void label_show_text(Label* label) {
    lv_label_set_text_static(label->label, ruvo_string_get_cstr(label->text));
}

} // namespace

const lv_obj_class_t label_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = label_constructor,
    .destructor_cb = label_destructor,
    .event_cb = nullptr,
    .name = "widget-label",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(Label),
    .theme_inheritable = 0,
};

Label* label_alloc(Widget* parent) {
    ruvo_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(&label_lvgl_class, &parent->base);
    lv_obj_class_init_obj(obj);
    return (Label*)obj;
}

void label_free(Label* label) {
    ruvo_check(label);
    lv_obj_delete(&label->base.base);
}

Widget* label_get_base(Label* label) {
    ruvo_check(label);
    return &label->base;
}

void label_set_text(Label* label, const char* text) {
    ruvo_check(label);
    ruvo_check(text);
    // Until the next call the label may still hold the old pointer, so nothing may draw it between
    // the two steps.
    ruvo_string_set_str(label->text, text);
    label_show_text(label);
}

void label_set_text_fmt(Label* label, const char* format, ...) {
    ruvo_check(label);
    ruvo_check(format);
    va_list args;
    va_start(args, format);
    ruvo_string_vprintf(label->text, format, args);
    va_end(args);
    label_show_text(label);
}

void label_set_line_spacing(Label* label, int32_t spacing) {
    ruvo_check(label);
    lv_obj_set_style_text_line_space(label->label, spacing, LV_PART_MAIN | LV_STATE_DEFAULT);
}

void label_set_text_align(Label* label, TextAlign align) {
    ruvo_check(label);
    // The value is cast to LVGL's enum unchanged, so anything outside the shared range is stopped
    // here.
    ruvo_check(align < TextAlignMax);
    lv_obj_set_style_text_align(
        label->label, (lv_text_align_t)align, LV_PART_MAIN | LV_STATE_DEFAULT
    );
}
