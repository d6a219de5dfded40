/*
 * Wraps an LVGL image object in a widget and loads it from a path, falling back to a built-in
 * picture when the file's header cannot be read.
 */
#include "image_i.h"

#include <check.h>

static void image_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    Image* image = (Image*)obj;
    image->image = lv_image_create(obj);
}

const lv_obj_class_t image_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = image_constructor,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .name = "widget-image",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(Image),
    .theme_inheritable = 0,
};

Image* image_alloc(Widget* parent) {
    ruvo_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(&image_lvgl_class, &parent->base);
    lv_obj_class_init_obj(obj);
    return (Image*)obj;
}

void image_free(Image* image) {
    ruvo_check(image);
    lv_obj_delete(&image->base.base);
}

Widget* image_get_base(Image* image) {
    ruvo_check(image);
    return &image->base;
}

// Only the header is read here, so true means that LVGL recognised the format and size; the pixels
// are decoded later, when the image is drawn. LVGL keeps its own copy of the path.
bool image_set_source(Image* image, const char* path) {
    ruvo_check(image);
    ruvo_check(path);
    lv_image_set_src(image->image, nullptr);
    lv_image_header_t header;
    if (lv_image_decoder_get_info(path, &header) != LV_RESULT_OK) {
        // This source is kept by pointer, which works because the picture is a constant that lives
        // as long as the program.
        lv_image_set_src(image->image, &I_load_error_9x9);
        return false;
    }
    lv_image_set_src(image->image, path);
    return true;
}
