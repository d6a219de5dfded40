/*
 * Lays out an image and two small labels in one flex row, all hidden until they have something to
 * show. The header setters each touch one child alone, while pushing and popping locations change
 * a stack of borrowed strings and rebuild the breadcrumb text from it. LVGL hands the object out
 * zeroed, so the stack starts empty with no array. The destructor frees that array but not the
 * strings it points to.
 */
#include "nav_bar_i.h"

#include <check.h>
#include <core/string.h>

#include <stdlib.h>

namespace {

lv_obj_t* nav_bar_small_label(lv_obj_t* parent) {
    lv_obj_t* label = lv_label_create(parent);
    const lv_style_selector_t main = LV_PART_MAIN | LV_STATE_DEFAULT;
    lv_obj_set_style_text_font(label, lv_theme_get_font_small(parent), main);
    lv_obj_set_style_text_color(label, lv_color_hex(NAV_BAR_TEXT_COLOR), main);
    return label;
}

void nav_bar_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    NavBar* bar = (NavBar*)obj;
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    lv_obj_set_style_pad_column(obj, NAV_BAR_GAP, LV_PART_MAIN | LV_STATE_DEFAULT);

    bar->header_image = lv_image_create(obj);
    lv_obj_add_flag(bar->header_image, LV_OBJ_FLAG_HIDDEN);
    bar->header_label = nav_bar_small_label(obj);
    lv_obj_set_style_text_align(bar->header_label, LV_TEXT_ALIGN_CENTER, LV_PART_MAIN | LV_STATE_DEFAULT);
    lv_obj_add_flag(bar->header_label, LV_OBJ_FLAG_HIDDEN);
    bar->breadcrumbs_label = nav_bar_small_label(obj);
    // Without recolouring, the colour tag written by nav_bar_redraw_breadcrumbs would appear as
    // plain text.
    lv_label_set_recolor(bar->breadcrumbs_label, true);
    lv_obj_add_flag(bar->breadcrumbs_label, LV_OBJ_FLAG_HIDDEN);
}

void nav_bar_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    free(((NavBar*)obj)->locations);
}

/* Every location but the last in grey, the last in white through LVGL's recolouring. */
void nav_bar_redraw_breadcrumbs(NavBar* bar) {
    if (bar->location_count == 0) {
        lv_obj_add_flag(bar->breadcrumbs_label, LV_OBJ_FLAG_HIDDEN);
        return;
    }
    RuvoString* text = ruvo_string_alloc();
    // With a single location this loop makes no turns. Locations A and B give ">  A  >  #FFFFFF B
    // #", where LVGL reads the hex digits as the colour and the closing # as the end of the
    // coloured part.
    for (size_t i = 0; i + 1 < bar->location_count; i++)
        ruvo_string_cat_printf(text, ">  %s  ", bar->locations[i]);
    ruvo_string_cat_printf(text, ">  #FFFFFF %s #", bar->locations[bar->location_count - 1]);
    lv_label_set_text(bar->breadcrumbs_label, ruvo_string_get_cstr(text));
    // The label made its own copy of the text, so the string can go.
    ruvo_string_free(text);
    lv_obj_remove_flag(bar->breadcrumbs_label, LV_OBJ_FLAG_HIDDEN);
}

} // namespace

const lv_obj_class_t nav_bar_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = nav_bar_constructor,
    .destructor_cb = nav_bar_destructor,
    .event_cb = nullptr,
    .name = "widget-nav-bar",
    .width_def = LV_PCT(100),
    .height_def = LV_SIZE_CONTENT,
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(NavBar),
    .theme_inheritable = 0,
};

NavBar* nav_bar_alloc(Widget* parent) {
    ruvo_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(&nav_bar_lvgl_class, &parent->base);
    lv_obj_class_init_obj(obj);
    return (NavBar*)obj;
}

Widget* nav_bar_get_base(NavBar* nav_bar) {
    ruvo_check(nav_bar);
    return &nav_bar->base;
}

void nav_bar_set_header_image(NavBar* bar, const char* path) {
    ruvo_check(bar);
    if (path) {
        lv_image_set_src(bar->header_image, path);
        lv_obj_remove_flag(bar->header_image, LV_OBJ_FLAG_HIDDEN);
    } else {
        // Hidden before the source is cleared, so a bar without an image gives it no room in the
        // row.
        lv_obj_add_flag(bar->header_image, LV_OBJ_FLAG_HIDDEN);
        lv_image_set_src(bar->header_image, nullptr);
    }
}

void nav_bar_set_header_text(NavBar* bar, const char* text) {
    ruvo_check(bar);
    if (text) {
        lv_label_set_text(bar->header_label, text);
        lv_obj_remove_flag(bar->header_label, LV_OBJ_FLAG_HIDDEN);
    } else {
        lv_obj_add_flag(bar->header_label, LV_OBJ_FLAG_HIDDEN);
        lv_label_set_text(bar->header_label, "");
    }
}

void nav_bar_push_location(NavBar* bar, const char* location) {
    ruvo_check(bar);
    ruvo_check(location);
    if (bar->location_count == bar->location_capacity) {
        // The array starts at 4 entries and doubles, so the fifth push grows it to 8 and the ninth
        // to 16. On the first push realloc gets a null pointer and acts as malloc.
        const size_t capacity = bar->location_capacity ? bar->location_capacity * 2 : 4;
        const char** grown = (const char**)realloc(bar->locations, capacity * sizeof(*grown));
        ruvo_check(grown);
        bar->locations = grown;
        bar->location_capacity = capacity;
    }
    bar->locations[bar->location_count++] = location;
    nav_bar_redraw_breadcrumbs(bar);
}

void nav_bar_pop_location(NavBar* bar) {
    ruvo_check(bar);
    // The count is unsigned: a pop at zero would wrap it to a huge value and the redraw would read
    // far outside the array.
    ruvo_check(bar->location_count > 0);
    // The capacity stays as it is, so the next push reuses this slot.
    bar->location_count--;
    nav_bar_redraw_breadcrumbs(bar);
}
