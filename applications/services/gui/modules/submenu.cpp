/*
 * Builds a focusable text list in which each row calls back with the index and context it was
 * given. The constructor creates the focus group and installs the input handler, so both are ready
 * when submenu_alloc returns. Keys go to the shared list code first and only then to the focused
 * row. Focus events mirror the row's focused state onto its cursor label.
 */
#include "submenu_i.h"

#include "list_common.h"

#include <check.h>

static LIST_PART_CLASS(submenu_item_class, &lv_obj_class, "submenu-item", SubmenuItem);
static LIST_PART_CLASS(submenu_cursor_class, &lv_label_class, "submenu-cursor", lv_label_t);

namespace {

// Registered for the focused and defocused events alone, so any code other than focused clears the
// state.
void submenu_item_focus_changed(lv_event_t* event) {
    SubmenuItem* item = (SubmenuItem*)lv_event_get_current_target(event);
    lv_obj_set_state(item->cursor, LV_STATE_FOCUSED, lv_event_get_code(event) == LV_EVENT_FOCUSED);
}

// Returns true for a short Ok or Start even on an empty list, so the key counts as handled there
// too.
bool submenu_input(Widget* widget, const InputEvent* event) {
    Submenu* submenu = (Submenu*)widget;
    if (list_move_focus(submenu->group, event))
        return true;
    if (event->type != InputTypeShort || (event->key != InputKeyOk && event->key != InputKeyStart))
        return false;
    SubmenuItem* item = (SubmenuItem*)lv_group_get_focused(submenu->group);
    if (item && item->callback)
        item->callback(item->index, item->context);
    return true;
}

void submenu_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    Submenu* submenu = (Submenu*)obj;
    submenu->group = list_setup(obj);
    widget_set_input_feed_callback(&submenu->base, submenu_input);
}

void submenu_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    lv_group_delete(((Submenu*)obj)->group);
}

} // namespace

LIST_WIDGET_CLASS(submenu_lvgl_class, "widget-submenu", Submenu, submenu_constructor, submenu_destructor);

Submenu* submenu_alloc(Widget* parent) {
    ruvo_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(&submenu_lvgl_class, &parent->base);
    lv_obj_class_init_obj(obj);
    return (Submenu*)obj;
}

// The rows go with the object, and submenu_destructor then deletes the group.
void submenu_free(Submenu* submenu) {
    ruvo_check(submenu);
    lv_obj_delete(&submenu->base.base);
}

Widget* submenu_get_base(Submenu* submenu) {
    ruvo_check(submenu);
    return &submenu->base;
}

void submenu_add_item(
    Submenu* submenu, const char* label, uint32_t index, SubmenuItemCallback callback, void* context
) {
    ruvo_check(submenu);
    ruvo_check(label);
    SubmenuItem* item =
        (SubmenuItem*)list_row_create(&submenu->base.base, submenu->group, &submenu_item_class);
    item->index = index;
    item->callback = callback;
    item->context = context;
    item->cursor = list_part_create(&submenu_cursor_class, &item->obj);
    // Every row gets the same cursor text; the focused state is what tells the current row apart.
    lv_label_set_text(item->cursor, LIST_CURSOR_TEXT);
    item->label = lv_label_create(&item->obj);
    lv_label_set_text(item->label, label);
    lv_obj_set_flex_grow(item->label, 1);
    lv_obj_add_event_cb(&item->obj, submenu_item_focus_changed, LV_EVENT_FOCUSED, nullptr);
    lv_obj_add_event_cb(&item->obj, submenu_item_focus_changed, LV_EVENT_DEFOCUSED, nullptr);
    // A row that already has the group's focus got it before the handler was attached, so its
    // cursor is marked by hand.
    if (lv_group_get_focused(submenu->group) == &item->obj)
        lv_obj_add_state(item->cursor, LV_STATE_FOCUSED);
}
