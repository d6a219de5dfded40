/*
 * Builds a full-size widget that centres an image and a label in one row. Allocation makes the
 * object from its class descriptor, and the constructor then creates both children, so the setters
 * can use the child pointers as soon as title_card_alloc returns. Deleting the card's object takes
 * the children with it.
 */
#include "title_card_i.h"

#include <check.h>

/* A plain LVGL label of its own class, so the themes can style the title. */
const lv_obj_class_t title_card_label_class = {
    .base_class = &lv_label_class,
    .constructor_cb = nullptr,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .name = "title-card-label",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .editable = LV_OBJ_CLASS_EDITABLE_INHERIT,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_INHERIT,
    .instance_size = sizeof(lv_label_t),
    .theme_inheritable = 1,
};

static void title_card_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    // The cast needs Widget to stay the first member of TitleCard, with the LVGL object at its
    // start.
    TitleCard* card = (TitleCard*)obj;
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    card->icon_image = lv_image_create(obj);
    // This call allocates the label, and lv_obj_class_init_obj below runs its constructors; the
    // label cannot be used before both are done.
    card->title_label = lv_obj_class_create_obj(&title_card_label_class, obj);
    lv_obj_class_init_obj(card->title_label);
    lv_obj_set_style_text_color(card->title_label, lv_color_white(), LV_PART_MAIN | LV_STATE_DEFAULT);
}

const lv_obj_class_t title_card_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = title_card_constructor,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .name = "widget-title-card",
    .width_def = LV_PCT(100),
    .height_def = LV_PCT(100),
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(TitleCard),
    .theme_inheritable = 0,
};

TitleCard* title_card_alloc(Widget* parent) {
    ruvo_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(&title_card_lvgl_class, &parent->base);
    lv_obj_class_init_obj(obj);
    return (TitleCard*)obj;
}

void title_card_free(TitleCard* card) {
    ruvo_check(card);
    lv_obj_delete(&card->base.base);
}

void title_card_set_icon(TitleCard* card, const char* path) {
    ruvo_check(card);
    ruvo_check(path);
    lv_image_set_src(card->icon_image, path);
}

void title_card_set_title(TitleCard* card, const char* text) {
    ruvo_check(card);
    ruvo_check(text);
    lv_label_set_text(card->title_label, text);
}
