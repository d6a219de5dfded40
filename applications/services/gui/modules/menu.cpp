/*
 * Builds an LVGL list widget whose rows carry a caller's callback, index and context. Creating the
 * object runs the constructor, which sets up a focus group and hooks key input; rows added later
 * join that group. Input goes first to the shared list code, which may move the focus, and a short
 * Ok or Start then acts on the row the group has focused. The group holds the selection, and focus
 * events copy it onto the row's parts.
 */
#include "menu_i.h"

#include "list_common.h"

#include <check.h>

#include <initializer_list>

LIST_PART_CLASS(menu_item_class, &lv_obj_class, "menu-item", MenuItem);
static LIST_PART_CLASS(menu_icon_class, &lv_image_class, "menu-icon", lv_image_t);
static LIST_PART_CLASS(menu_sublabel_class, &lv_label_class, "menu-sublabel", lv_label_t);
static LIST_PART_CLASS(menu_arrow_class, &lv_label_class, "menu-arrow", lv_label_t);

namespace {

/* The icon, sub-label and arrow follow the row's focus, so the themes show them. */
void menu_item_focus_changed(lv_event_t* event) {
    MenuItem* item = (MenuItem*)lv_event_get_current_target(event);
    const bool focused = lv_event_get_code(event) == LV_EVENT_FOCUSED;
    for (lv_obj_t* part : {item->icon, item->sub_label, item->arrow})
        lv_obj_set_state(part, LV_STATE_FOCUSED, focused);
}

// Ok and Start count as handled even when no row is focused or the row has no callback. Other
// input that list_move_focus did not take is returned as unhandled.
bool menu_input(Widget* widget, const InputEvent* event) {
    Menu* menu = (Menu*)widget;
    if (list_move_focus(menu->group, event))
        return true;
    if (event->type != InputTypeShort || (event->key != InputKeyOk && event->key != InputKeyStart))
        return false;
    MenuItem* item = (MenuItem*)lv_group_get_focused(menu->group);
    if (item && item->callback)
        item->callback(item->index, item->context);
    return true;
}

void menu_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    Menu* menu = (Menu*)obj;
    menu->group = list_setup(obj);
    widget_set_input_feed_callback(&menu->base, menu_input);
}

void menu_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    lv_group_delete(((Menu*)obj)->group);
}

} // namespace

LIST_WIDGET_CLASS(menu_lvgl_class, "widget-menu", Menu, menu_constructor, menu_destructor);

Menu* menu_alloc(Widget* parent) {
    ruvo_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(&menu_lvgl_class, &parent->base);
    lv_obj_class_init_obj(obj);
    return (Menu*)obj;
}

// Deleting the object also deletes its rows and runs menu_destructor, which releases the group.
void menu_free(Menu* menu) {
    ruvo_check(menu);
    lv_obj_delete(&menu->base.base);
}

Widget* menu_get_base(Menu* menu) {
    ruvo_check(menu);
    return &menu->base;
}

void menu_add_item(
    Menu* menu,
    const char* label,
    const char* sub_label,
    const char* icon_path,
    uint32_t index,
    MenuItemCallback callback,
    void* context
) {
    ruvo_check(menu);
    ruvo_check(label);
    ruvo_check(icon_path);
    MenuItem* item = (MenuItem*)list_row_create(&menu->base.base, menu->group, &menu_item_class);
    item->index = index;
    item->callback = callback;
    item->context = context;
    item->icon = list_part_create(&menu_icon_class, &item->obj);
    lv_image_set_src(item->icon, icon_path);
    item->label = lv_label_create(&item->obj);
    lv_label_set_text(item->label, label);
    lv_obj_set_flex_grow(item->label, 1);
    // The sub-label and arrow are created even when there is no sub-label, with empty text, so the
    // focus code can walk all three parts without null checks.
    item->sub_label = list_part_create(&menu_sublabel_class, &item->obj);
    lv_label_set_long_mode(item->sub_label, LV_LABEL_LONG_MODE_CLIP);
    item->arrow = list_part_create(&menu_arrow_class, &item->obj);
    lv_label_set_text(item->sub_label, sub_label ? sub_label : "");
    lv_label_set_text(item->arrow, sub_label ? ">" : "");
    // Attached once the parts exist, because the handler uses all three pointers.
    lv_obj_add_event_cb(&item->obj, menu_item_focus_changed, LV_EVENT_FOCUSED, nullptr);
    lv_obj_add_event_cb(&item->obj, menu_item_focus_changed, LV_EVENT_DEFOCUSED, nullptr);
    /* The first row took the focus before its parts existed. */
    if (lv_group_get_focused(menu->group) == &item->obj)
        for (lv_obj_t* part : {item->icon, item->sub_label, item->arrow})
            lv_obj_add_state(part, LV_STATE_FOCUSED);
}

// Counts rows in group order and ignores the index given to menu_add_item: with rows added as 10,
// 20 and 30, position 1 focuses the row whose callback gets 20, and position 3 fails the check.
void menu_set_selected_item_index(Menu* menu, uint32_t position) {
    ruvo_check(menu);
    ruvo_check(position < lv_group_get_obj_count(menu->group));
    lv_group_focus_obj(lv_group_get_obj_by_index(menu->group, position));
}
