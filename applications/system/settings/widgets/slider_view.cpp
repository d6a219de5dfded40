/*
 * Keeps one integer inside a range and redraws a bar, a text row and a picture from it. Short key
 * presses and the setters for range, value, suffix and pictures change the stored state first,
 * then go through slider_view_update, which brings the widgets in line with it. Only a key press
 * reports to the owner's callback. LVGL runs the constructor when the object is initialised and
 * the destructor when it is deleted, so alloc and free merely trigger these two.
 */
#include "slider_view_i.h"

#include <modules/list_common.h>

#include <check.h>

#include <stdlib.h>
#include <string.h>

/* The parts are objects of their own classes, so the themes can style them. The bar fills the
 * slider: the back theme gives it its height in the slider's column. */
const lv_obj_class_t slider_view_bar_lvgl_class = {
    .base_class = &lv_bar_class,
    .constructor_cb = nullptr,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .name = "slider-view-bar",
    .width_def = LV_PCT(100),
    .height_def = LV_PCT(100),
    .editable = LV_OBJ_CLASS_EDITABLE_INHERIT,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_INHERIT,
    .instance_size = sizeof(lv_bar_t),
    .theme_inheritable = 1,
};
LIST_PART_CLASS(
    slider_view_text_container_lvgl_class, &lv_obj_class, "slider-view-text-container", lv_obj_t
);
LIST_PART_CLASS(
    slider_view_arrow_label_lvgl_class, &lv_label_class, "slider-view-arrow-label", lv_label_t
);
LIST_PART_CLASS(slider_view_image_lvgl_class, &lv_image_class, "slider-view-image", lv_image_t);

// Creation only allocates the object under its parent; the init call applies the theme and runs
// the constructors, so the part is usable only after both.
static lv_obj_t* slider_view_part(const lv_obj_class_t* part_class, lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(part_class, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

// Expects a value already clamped by the caller and every child widget built, since it touches
// them without null checks.
static void slider_view_update(SliderView* slider) {
    lv_bar_set_value(slider->bar, slider->value, LV_ANIM_OFF);
    if (slider->suffix)
        lv_label_set_text_fmt(slider->value_label, "%ld%s", (long)slider->value, slider->suffix);
    else
        lv_label_set_text_fmt(slider->value_label, "%ld", (long)slider->value);
    // At a bound the arrow pointing past it is disabled, matching the presses slider_view_input
    // declines. With min equal to max both arrows are disabled.
    if (slider->value <= slider->min_value)
        lv_obj_add_state(slider->left_arrow_label, LV_STATE_DISABLED);
    else
        lv_obj_remove_state(slider->left_arrow_label, LV_STATE_DISABLED);
    if (slider->value >= slider->max_value)
        lv_obj_add_state(slider->right_arrow_label, LV_STATE_DISABLED);
    else
        lv_obj_remove_state(slider->right_arrow_label, LV_STATE_DISABLED);

    // The search stops at the first match, so pictures need adding from the highest level down.
    // With levels 70, 30, 0 in that order, value 50 skips 70 and takes 30; had 0 been added first,
    // it would win for every value from 0 up.
    lv_obj_t* active = nullptr;
    for (uint32_t i = 0; i < slider->level_images.count; i++) {
        if (slider->level_images.items[i].level <= slider->value) {
            active = slider->level_images.items[i].image;
            break;
        }
    }
    // At most one picture is visible, the one in active_image. Below all levels active is null, so
    // the old picture is hidden and none replaces it.
    if (active != slider->active_image) {
        if (slider->active_image)
            lv_obj_add_flag(slider->active_image, LV_OBJ_FLAG_HIDDEN);
        if (active)
            lv_obj_remove_flag(active, LV_OBJ_FLAG_HIDDEN);
        slider->active_image = active;
    }
}

static int32_t slider_view_clamp(const SliderView* slider, int32_t value) {
    if (value < slider->min_value)
        return slider->min_value;
    if (value > slider->max_value)
        return slider->max_value;
    return value;
}

/* GUI thread. */
static bool slider_view_input(Widget* widget, const InputEvent* event) {
    SliderView* slider = (SliderView*)widget;
    if (event->type != InputTypeShort)
        return false;
    // A press at the bound returns false, leaving the event unconsumed and the callback uncalled.
    // A step that would overshoot lands on the bound: 98 with step 5 and max 100 gives 103, stored
    // as 100.
    if (event->key == InputKeyUp) {
        if (slider->value >= slider->max_value)
            return false;
        /* In 64 bits, so a step near the type's limit cannot wrap. */
        const int64_t next = (int64_t)slider->value + slider->step;
        slider->value = next > slider->max_value ? slider->max_value : (int32_t)next;
    } else if (event->key == InputKeyDown) {
        if (slider->value <= slider->min_value)
            return false;
        // Steps count from the current value, not from a grid: in 0 to 100 with step 30, Up goes
        // 0, 30, 60, 90, 100, and Down from there gives 70.
        const int64_t next = (int64_t)slider->value - slider->step;
        slider->value = next < slider->min_value ? slider->min_value : (int32_t)next;
    } else {
        return false;
    }
    slider_view_update(slider);
    // Called last, once the value and the widgets agree, so the owner sees the new state if it
    // reads the slider back.
    if (slider->callback)
        slider->callback(slider->value, slider->context);
    return true;
}

// LVGL hands over a zeroed instance, so the suffix, the picture list, active_image and the
// callback start out empty without being set here.
static void slider_view_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    SliderView* slider = (SliderView*)obj;
    slider->bar = slider_view_part(&slider_view_bar_lvgl_class, obj);
    lv_obj_set_style_bg_opa(slider->bar, LV_OPA_COVER, LV_PART_INDICATOR | LV_STATE_DEFAULT);
    // The limits are copied from the new bar so both agree until slider_view_set_range changes
    // them together.
    slider->min_value = lv_bar_get_min_value(slider->bar);
    slider->max_value = lv_bar_get_max_value(slider->bar);
    slider->step = 1;
    slider->value = 0;

    slider->text_container = slider_view_part(&slider_view_text_container_lvgl_class, obj);
    lv_obj_set_flex_flow(slider->text_container, LV_FLEX_FLOW_ROW);
    /* Its box only places the row: the arrows may reach a few columns past it (the content
     * size the layout gives it falls short of its children's once the theme's font is set). */
    lv_obj_add_flag(slider->text_container, LV_OBJ_FLAG_OVERFLOW_VISIBLE);
    lv_obj_set_flex_align(
        slider->text_container, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER
    );
    lv_obj_set_style_text_color(
        slider->text_container, lv_color_white(), LV_PART_MAIN | LV_STATE_DEFAULT
    );
    // Creation order is display order in the flex row: left arrow, value, right arrow.
    slider->left_arrow_label =
        slider_view_part(&slider_view_arrow_label_lvgl_class, slider->text_container);
    lv_label_set_text(slider->left_arrow_label, "<");
    slider->value_label = lv_label_create(slider->text_container);
    slider->right_arrow_label =
        slider_view_part(&slider_view_arrow_label_lvgl_class, slider->text_container);
    lv_label_set_text(slider->right_arrow_label, ">");
    slider->base.input_feed_callback = slider_view_input;
    // Has to follow the creation of the bar and the labels, which it fills with the starting
    // value.
    slider_view_update(slider);
}

// The bar, labels and pictures are children that LVGL deletes with the slider; only the list array
// and the suffix copy are plain heap memory to free here.
static void slider_view_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    SliderView* slider = (SliderView*)obj;
    free(slider->level_images.items);
    free(slider->suffix);
    slider->level_images = LevelImageList_t{};
    slider->suffix = nullptr;
}

// LVGL allocates instance_size bytes per object, so it must cover the whole SliderView and not
// just its Widget base.
const lv_obj_class_t slider_view_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = slider_view_constructor,
    .destructor_cb = slider_view_destructor,
    .event_cb = nullptr,
    .name = "widget-slider-view",
    .width_def = LV_PCT(100),
    .height_def = LV_PCT(100),
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(SliderView),
    .theme_inheritable = 0,
};

SliderView* slider_view_alloc(Widget* parent) {
    ruvo_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(&slider_view_lvgl_class, &parent->base);
    lv_obj_class_init_obj(obj);
    return (SliderView*)obj;
}

void slider_view_free(SliderView* slider) {
    ruvo_check(slider);
    lv_obj_delete(&slider->base.base);
}

Widget* slider_view_get_base(SliderView* slider) {
    ruvo_check(slider);
    return &slider->base;
}

void slider_view_set_range(SliderView* slider, int32_t min, int32_t max) {
    ruvo_check(slider);
    ruvo_check(max >= min);
    // The bar gets its new range before the value is written to it, because LVGL clamps a bar's
    // value to the range in force. Going from 0..100 at 80 to 10..50 stores 50 and disables the
    // right arrow, without a callback.
    lv_bar_set_range(slider->bar, min, max);
    slider->min_value = min;
    slider->max_value = max;
    slider->value = slider_view_clamp(slider, slider->value);
    slider_view_update(slider);
}

void slider_view_set_step(SliderView* slider, int32_t step) {
    ruvo_check(slider);
    ruvo_check(step > 0);
    slider->step = step;
}

void slider_view_set_value(SliderView* slider, int32_t value) {
    ruvo_check(slider);
    slider->value = slider_view_clamp(slider, value);
    slider_view_update(slider);
}

int32_t slider_view_get_value(SliderView* slider) {
    ruvo_check(slider);
    return slider->value;
}

void slider_view_set_suffix(SliderView* slider, const char* suffix) {
    ruvo_check(slider);
    free(slider->suffix);
    slider->suffix = suffix ? strdup(suffix) : nullptr;
    slider_view_update(slider);
}

void slider_view_set_bar_gradient(SliderView* slider, Color start, Color end) {
    ruvo_check(slider);
    const lv_style_selector_t indicator = LV_PART_INDICATOR | LV_STATE_DEFAULT;
    lv_obj_set_style_bg_color(slider->bar, lv_color_make(start.r, start.g, start.b), indicator);
    lv_obj_set_style_bg_grad_color(slider->bar, lv_color_make(end.r, end.g, end.b), indicator);
    // Without a direction LVGL ignores the second colour and fills with the first alone;
    // horizontal runs from start on the left to end on the right.
    lv_obj_set_style_bg_grad_dir(slider->bar, LV_GRAD_DIR_HOR, indicator);
}

void slider_view_add_level_image(SliderView* slider, int32_t level, const char* path) {
    ruvo_check(slider);
    ruvo_check(path);
    lv_obj_t* image = slider_view_part(&slider_view_image_lvgl_class, &slider->base.base);
    lv_image_set_src(image, path);
    // Starts hidden to keep the single visible picture rule; the update at the end shows it if it
    // is the one chosen.
    lv_obj_add_flag(image, LV_OBJ_FLAG_HIDDEN);
    LevelImageList_t* list = &slider->level_images;
    // The array may move when it grows. That leaves active_image valid, as it points to the LVGL
    // object and not into the array.
    LevelImage* items = (LevelImage*)realloc(list->items, (list->count + 1) * sizeof(LevelImage));
    ruvo_check(items);
    items[list->count] = LevelImage{level, image};
    list->items = items;
    list->count++;
    slider_view_update(slider);
}

void slider_view_set_callback(SliderView* slider, SliderViewCallback callback, void* context) {
    ruvo_check(slider);
    slider->callback = callback;
    slider->context = context;
}
