/*
 * Runs a two-item menu on top of an animated image, with both items sharing one frame sequence.
 * The allocator has LVGL build the object, and the constructor hooks in the key handler.
 * anim_menu_set_source must follow before any key arrives, since each move works out its frames
 * from the counts stored there. A short press then either moves to the other item or passes the
 * current index to the callback.
 */
#include "anim_menu_i.h"

#include <check.h>

namespace {

uint32_t anim_menu_item_first_frame(const AnimMenu* menu, uint32_t idx) {
    return idx * (menu->idle_frames + menu->transition_frames);
}

// With 10 idle and 5 transition frames, going from item 0 to 1 plays frames 10 to 14 and then
// idles on 15 to 24; going back plays 25 to 29 and idles on 0 to 9. The way out belongs to the
// item being left, so its range comes from the old index.
void anim_menu_move(AnimMenu* menu, uint32_t to) {
    const uint32_t from = menu->current_idx;
    const uint32_t out = anim_menu_item_first_frame(menu, from) + menu->idle_frames;
    anim_image_set_range(&menu->base, out, out + menu->transition_frames - 1, false, false);
    const uint32_t idle = anim_menu_item_first_frame(menu, to);
    anim_image_set_range(&menu->base, idle, idle + menu->idle_frames - 1, true, true);
    anim_image_start(&menu->base);
    menu->current_idx = to;
}

bool anim_menu_input(Widget* widget, const InputEvent* event) {
    AnimMenu* menu = (AnimMenu*)widget;
    if (event->type != InputTypeShort)
        return false;
    switch (event->key) {
    case InputKeyUp:
        // Up leads to item 1 and Down to item 0. Pressed at its own end, a key moves nothing but
        // still counts as handled.
        if (menu->current_idx == 0)
            anim_menu_move(menu, 1);
        return true;
    case InputKeyDown:
        if (menu->current_idx == 1)
            anim_menu_move(menu, 0);
        return true;
    case InputKeyOk:
    case InputKeyStart:
        // Without a callback the press is still consumed.
        if (menu->callback)
            menu->callback(menu->current_idx, menu->context);
        return true;
    default:
        return false;
    }
}

void anim_menu_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    AnimMenu* menu = (AnimMenu*)obj;
    menu->callback = nullptr;
    menu->context = nullptr;
    menu->current_idx = 0;
    widget_set_input_feed_callback(&menu->base.base, anim_menu_input);
}

} // namespace

const lv_obj_class_t anim_menu_lvgl_class = {
    .base_class = &anim_image_lvgl_class,
    .constructor_cb = anim_menu_constructor,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .name = "widget-anim-menu",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(AnimMenu),
    .theme_inheritable = 0,
};

AnimMenu* anim_menu_alloc(Widget* parent) {
    ruvo_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(&anim_menu_lvgl_class, &parent->base);
    lv_obj_class_init_obj(obj);
    return (AnimMenu*)obj;
}

bool anim_menu_set_source(
    AnimMenu* menu, const char* path, uint32_t idle_frames, uint32_t transition_frames
) {
    ruvo_check(menu);
    ruvo_check(path);
    // Both counts must be at least 1, or the "- 1" in the range ends would wrap round, as they are
    // unsigned.
    ruvo_check(idle_frames > 0 && transition_frames > 0);
    // The counts are stored only after a successful load, so a failure leaves the old ones in
    // place.
    if (!anim_image_set_source(&menu->base, path))
        return false;
    menu->idle_frames = idle_frames;
    menu->transition_frames = transition_frames;
    menu->current_idx = 0;
    anim_image_set_range(&menu->base, 0, idle_frames - 1, true, false);
    return true;
}

void anim_menu_set_callback(AnimMenu* menu, AnimMenuCallback callback, void* context) {
    ruvo_check(menu);
    menu->callback = callback;
    menu->context = context;
}
