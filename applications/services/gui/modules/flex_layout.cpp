/*
 * Creates a flex row or column that stretches its direct children across the other axis as they
 * are created. The direction lives only in the LVGL style and is read back from there, both when a
 * child arrives and when the spacing is set, so there is no second copy to keep in step.
 */
#include "flex_layout.h"

#include <check.h>

struct FlexLayout {
    Widget base;
};

namespace {

bool flex_layout_is_column(lv_obj_t* obj) {
    return (lv_obj_get_style_flex_flow(obj, LV_PART_MAIN) & LV_FLEX_COLUMN) != 0;
}

void flex_layout_child_created(lv_event_t* event) {
    lv_obj_t* obj = (lv_obj_t*)lv_event_get_current_target(event);
    lv_obj_t* child = (lv_obj_t*)lv_event_get_param(event);
    // LVGL passes child events on to ancestors, so a grandchild's creation arrives here too and
    // must not be resized. An event that carries no child is also ignored.
    if (!child || lv_obj_get_parent(child) != obj)
        return;
    // The event comes after the child's own constructor, so this replaces its class's default
    // size; a size set later by the caller still wins.
    if (flex_layout_is_column(obj))
        lv_obj_set_width(child, LV_PCT(100));
    else
        lv_obj_set_height(child, LV_PCT(100));
}

void flex_layout_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    lv_obj_add_event_cb(obj, flex_layout_child_created, LV_EVENT_CHILD_CREATED, nullptr);
}

} // namespace

static const lv_obj_class_t flex_layout_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = flex_layout_constructor,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .name = "widget-flex-layout",
    .width_def = LV_PCT(100),
    .height_def = LV_PCT(100),
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(FlexLayout),
    .theme_inheritable = 0,
};

FlexLayout* flex_layout_alloc(Widget* parent, FlexLayoutType type) {
    ruvo_check(parent);
    ruvo_check(type < FlexLayoutTypeMax);
    lv_obj_t* obj = lv_obj_class_create_obj(&flex_layout_lvgl_class, &parent->base);
    lv_obj_class_init_obj(obj);
    // Set before the layout is returned, so the first child already meets the right direction.
    lv_obj_set_flex_flow(obj, type == FlexLayoutTypeColumn ? LV_FLEX_FLOW_COLUMN : LV_FLEX_FLOW_ROW);
    return (FlexLayout*)obj;
}

void flex_layout_free(FlexLayout* layout) {
    ruvo_check(layout);
    lv_obj_delete(&layout->base.base);
}

Widget* flex_layout_get_base(FlexLayout* layout) {
    ruvo_check(layout);
    return &layout->base;
}

void flex_layout_set_spacing(FlexLayout* layout, int32_t spacing) {
    ruvo_check(layout);
    lv_obj_t* obj = &layout->base.base;
    if (flex_layout_is_column(obj))
        lv_obj_set_style_pad_row(obj, spacing, LV_PART_MAIN | LV_STATE_DEFAULT);
    else
        lv_obj_set_style_pad_column(obj, spacing, LV_PART_MAIN | LV_STATE_DEFAULT);
}

// Children with a grow value share the space left along the flow in proportion: with 90 pixels
// free, grow 1 and grow 2 get 30 and 60. A value of 0 turns growing off.
void flex_layout_set_child_widget_grow(FlexLayout* layout, Widget* child, uint8_t grow) {
    ruvo_check(layout);
    ruvo_check(child);
    if (lv_obj_get_parent(&child->base) != &layout->base.base)
        return;
    lv_obj_set_flex_grow(&child->base, grow);
}
