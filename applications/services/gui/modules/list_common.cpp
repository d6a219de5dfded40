#include "list_common.h"

namespace {

/* Scrolling a focused row into view is instant. */
void list_scroll_begin(lv_event_t* event) {
    lv_anim_t* anim = lv_event_get_scroll_anim(event);
    if (anim)
        lv_anim_set_duration(anim, 0);
}

/* The first row is focused when it is added, before it or the list has a size, so its scroll
 * to view is made again whenever the focused row or the list changes size: a list that snaps
 * its rows to the centre opens with the focused row centred. */
void list_keep_focused_in_view(lv_event_t* event) {
    lv_obj_t* obj = (lv_obj_t*)lv_event_get_current_target(event);
    lv_group_t* group = (lv_group_t*)lv_event_get_user_data(event);
    lv_obj_t* focused = lv_group_get_focused(group);
    if (focused && (focused == obj || lv_obj_get_parent(focused) == obj))
        lv_obj_scroll_to_view(focused, LV_ANIM_OFF);
}

} // namespace

lv_group_t* list_setup(lv_obj_t* list) {
    lv_obj_set_flex_flow(list, LV_FLEX_FLOW_COLUMN);
    lv_obj_add_event_cb(list, list_scroll_begin, LV_EVENT_SCROLL_BEGIN, nullptr);
    lv_group_t* group = lv_group_create();
    lv_group_set_wrap(group, false);
    lv_obj_add_event_cb(list, list_keep_focused_in_view, LV_EVENT_SIZE_CHANGED, group);
    return group;
}

lv_obj_t* list_part_create(const lv_obj_class_t* part_class, lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(part_class, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

lv_obj_t* list_row_create(lv_obj_t* list, lv_group_t* group, const lv_obj_class_t* row_class) {
    lv_obj_t* row = list_part_create(row_class, list);
    lv_obj_set_flex_flow(row, LV_FLEX_FLOW_ROW);
    lv_obj_remove_flag(row, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_add_flag(row, LV_OBJ_FLAG_SCROLL_ON_FOCUS);
    lv_obj_set_size(row, LV_PCT(100), LV_SIZE_CONTENT);
    lv_obj_add_event_cb(row, list_keep_focused_in_view, LV_EVENT_SIZE_CHANGED, group);
    lv_group_add_obj(group, row);
    return row;
}

bool list_move_focus(lv_group_t* group, const InputEvent* event) {
    if (event->type != InputTypeShort)
        return false;
    if (event->key == InputKeyUp) {
        lv_group_focus_next(group);
        return true;
    }
    if (event->key == InputKeyDown) {
        lv_group_focus_prev(group);
        return true;
    }
    return false;
}
