/*
 * Wraps an LVGL object as a Widget, with functions that check their arguments and forward to the
 * embedded base object, and adds its own routing of key input. An event enters at widget_input,
 * which offers it to the widget's callback, then to its child widgets, and last to the built-in
 * scrolling. The children are fed through widget_input again, so the event descends the whole
 * visible tree. One class descriptor serves both to create widgets and to recognise them among
 * other LVGL children.
 */
#include "widget_i.h"

#include <check.h>

namespace {

// Besides hiding the bars, this mode keeps widget_default_input from scrolling, so a new widget
// ignores Up and Down until widget_set_scrollbar_mode picks another mode.
void widget_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    lv_obj_set_scrollbar_mode(obj, LV_SCROLLBAR_MODE_OFF);
}

/* Up and Down scroll by an eighth of the display's height, never past the content. */
bool widget_default_input(Widget* widget, const InputEvent* event) {
    lv_obj_t* obj = &widget->base;
    if (lv_obj_get_scrollbar_mode(obj) == LV_SCROLLBAR_MODE_OFF)
        return false;
    if (event->type != InputTypeShort || (event->key != InputKeyUp && event->key != InputKeyDown))
        return false;
    // A display 240 pixels high gives a step of 30, whatever the height of the widget.
    const int32_t step = lv_display_get_vertical_resolution(lv_obj_get_display(obj)) / 8;
    lv_obj_scroll_by_bounded(obj, 0, event->key == InputKeyUp ? -step : step, LV_ANIM_OFF);
    // The key counts as consumed even when the content is already at its limit and nothing moved.
    return true;
}

} // namespace

// instance_size makes LVGL allocate a whole Widget, leaving room for the callback beside the base
// object. The casts between lv_obj_t and Widget rely on base being at the start of the structure.
extern "C" const lv_obj_class_t widget_lvgl_class = {
    .base_class = &lv_obj_class,
    .constructor_cb = widget_constructor,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .name = "widget",
    .width_def = LV_PCT(100),
    .height_def = LV_PCT(100),
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(Widget),
    .theme_inheritable = 0,
};

Widget* widget_alloc(Widget* parent) {
    ruvo_check(parent);
    // Creation only allocates and attaches the object; the init call then runs the constructor, so
    // both are needed, in this order.
    lv_obj_t* obj = lv_obj_class_create_obj(&widget_lvgl_class, &parent->base);
    lv_obj_class_init_obj(obj);
    Widget* widget = (Widget*)obj;
    widget->input_feed_callback = nullptr;
    return widget;
}

// LVGL deletes the children along with the object, so pointers to child widgets are invalid
// afterwards too.
void widget_free(Widget* widget) {
    ruvo_check(widget);
    lv_obj_delete(&widget->base);
}

void widget_set_visible(Widget* widget, bool visible) {
    ruvo_check(widget);
    if (visible)
        lv_obj_remove_flag(&widget->base, LV_OBJ_FLAG_HIDDEN);
    else
        lv_obj_add_flag(&widget->base, LV_OBJ_FLAG_HIDDEN);
}

// Only the widget's own flag is read: a widget inside a hidden parent still reports true.
bool widget_is_visible(Widget* widget) {
    ruvo_check(widget);
    return !lv_obj_has_flag(&widget->base, LV_OBJ_FLAG_HIDDEN);
}

void widget_set_ignore_layout(Widget* widget, bool ignore) {
    ruvo_check(widget);
    if (ignore)
        lv_obj_add_flag(&widget->base, LV_OBJ_FLAG_IGNORE_LAYOUT);
    else
        lv_obj_remove_flag(&widget->base, LV_OBJ_FLAG_IGNORE_LAYOUT);
}

void widget_set_width(Widget* widget, int32_t width) {
    ruvo_check(widget);
    lv_obj_set_width(&widget->base, width);
}

void widget_set_height(Widget* widget, int32_t height) {
    ruvo_check(widget);
    lv_obj_set_height(&widget->base, height);
}

// LVGL reports the size from its last layout pass, so a width set just before may not show yet.
int32_t widget_get_width(Widget* widget) {
    ruvo_check(widget);
    return lv_obj_get_width(&widget->base);
}

int32_t widget_get_height(Widget* widget) {
    ruvo_check(widget);
    return lv_obj_get_height(&widget->base);
}

void widget_set_size(Widget* widget, int32_t width, int32_t height) {
    ruvo_check(widget);
    lv_obj_set_size(&widget->base, width, height);
}

void widget_set_pos_y(Widget* widget, int32_t y) {
    ruvo_check(widget);
    lv_obj_set_y(&widget->base, y);
}

void widget_set_pos(Widget* widget, int32_t x, int32_t y) {
    ruvo_check(widget);
    lv_obj_set_pos(&widget->base, x, y);
}

void widget_set_align(Widget* widget, Align align) {
    ruvo_check(widget);
    ruvo_check(align < AlignMax);
    // The value is passed on unchanged, so Align must number its entries as lv_align_t does. The
    // same holds for the scrollbar and blend mode casts below.
    lv_obj_set_align(&widget->base, (lv_align_t)align);
}

void widget_set_scrollbar_mode(Widget* widget, WidgetScrollBarMode mode) {
    ruvo_check(widget);
    ruvo_check(mode < WidgetScrollBarModeCount);
    lv_obj_set_scrollbar_mode(&widget->base, (lv_scrollbar_mode_t)mode);
}

void widget_set_background_color(Widget* widget, Color color, float opacity) {
    ruvo_check(widget);
    lv_color_t lv_color;
    lv_color.blue = color.b;
    lv_color.green = color.g;
    lv_color.red = color.r;
    lv_obj_set_style_bg_color(&widget->base, lv_color, LV_PART_MAIN | LV_STATE_DEFAULT);
    // Opacity is expected in the range 0 to 1 and the fraction is cut off: 0.5 gives 127.5, stored
    // as 127.
    lv_obj_set_style_bg_opa(
        &widget->base, (lv_opa_t)(uint8_t)(opacity * 255.0f), LV_PART_MAIN | LV_STATE_DEFAULT
    );
}

void widget_set_padding(Widget* widget, int32_t left, int32_t right, int32_t top, int32_t bottom) {
    ruvo_check(widget);
    const lv_style_selector_t main = LV_PART_MAIN | LV_STATE_DEFAULT;
    lv_obj_set_style_pad_left(&widget->base, left, main);
    lv_obj_set_style_pad_right(&widget->base, right, main);
    lv_obj_set_style_pad_top(&widget->base, top, main);
    lv_obj_set_style_pad_bottom(&widget->base, bottom, main);
}

void widget_set_blend_mode(Widget* widget, WidgetBlendMode mode) {
    ruvo_check(widget);
    ruvo_check(mode < WidgetBlendModesCount);
    lv_obj_set_style_blend_mode(
        &widget->base, (lv_blend_mode_t)mode, LV_PART_MAIN | LV_STATE_DEFAULT
    );
}

// Passing null removes the callback, and input then goes straight to the children.
void widget_set_input_feed_callback(Widget* widget, WidgetInputFeedCallback callback) {
    ruvo_check(widget);
    widget->input_feed_callback = callback;
}

bool widget_input(Widget* widget, const InputEvent* event) {
    ruvo_check(widget);
    ruvo_check(event);
    // A hidden widget returns before its children are fed, so its whole subtree gets no input.
    if (lv_obj_has_flag(&widget->base, LV_OBJ_FLAG_HIDDEN))
        return false;
    if (widget->input_feed_callback && widget->input_feed_callback(widget, event))
        return true;
    // Scrolling is tried only if no child consumed the event, so a scrollable child takes Up and
    // Down before its parent does.
    return widget_input_feed_children(&widget->base, event) || widget_default_input(widget, event);
}

// Consumption by one child does not stop the loop: the later siblings still receive the event, and
// the result is true if at least one took it. The parent may be a plain LVGL object.
bool widget_input_feed_children(lv_obj_t* parent, const InputEvent* event) {
    bool consumed = false;
    /* The count is taken once: a handler that adds children does not feed them this time. */
    const uint32_t count = lv_obj_get_child_count(parent);
    for (uint32_t i = 0; i < count; i++) {
        lv_obj_t* child = lv_obj_get_child(parent, (int32_t)i);
        // The null test covers a handler that deleted children, leaving fewer than count. Children
        // of other classes are skipped together with everything beneath them.
        if (child && lv_obj_has_class(child, &widget_lvgl_class))
            consumed |= widget_input((Widget*)child, event);
    }
    return consumed;
}
