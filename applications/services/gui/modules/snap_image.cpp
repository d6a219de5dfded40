/*
 * Copies a display's frame buffer into a canvas of the same size and can blur and darken the copy.
 * The constructor makes the canvas and opens the GUI record; snap_image_alloc then needs that
 * record to find the display and size the buffer. Effect strengths are only stored when set and
 * are applied by the next capture. Each capture starts from a fresh frame, so effects do not build
 * up from one to the next.
 */
#include "snap_image_i.h"

#include <gui_i.h>

#include <check.h>
#include <record.h>

#include <stdlib.h>
#include <string.h>

namespace {

void snap_image_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    SnapImage* snap = (SnapImage*)obj;
    snap->canvas = lv_canvas_create(obj);
    snap->gui = (Gui*)ruvo_record_open(RECORD_GUI);
}

void snap_image_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    SnapImage* snap = (SnapImage*)obj;
    // LVGL deletes the children before it runs this destructor, so the canvas that points at the
    // buffer is already gone.
    free(snap->canvas_buf);
    snap->canvas_buf = nullptr;
    ruvo_record_close(RECORD_GUI);
}

// Takes a count of pixels, not bytes, stored as blue, green, red. A strength of 51 keeps 204/255
// of each channel, so 200 becomes 160.
void snap_image_dim(uint8_t* pixels, size_t count, uint8_t strength) {
    for (size_t i = 0; i < count; i++) {
        uint8_t* p = pixels + i * 3;
        lv_color_t c;
        c.blue = p[0];
        c.green = p[1];
        c.red = p[2];
        c = lv_color_darken(c, strength);
        p[0] = c.blue;
        p[1] = c.green;
        p[2] = c.red;
    }
}

} // namespace

const lv_obj_class_t snap_image_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = snap_image_constructor,
    .destructor_cb = snap_image_destructor,
    .event_cb = nullptr,
    .name = "widget-snap-image",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(SnapImage),
    .theme_inheritable = 0,
};

void snap_image_box_blur(uint8_t* pixels, int32_t width, int32_t height) {
    const size_t size = (size_t)width * height * 3;
    uint8_t* source = (uint8_t*)malloc(size);
    ruvo_check(source);
    // The sums read from this copy, because pixels is overwritten as the loop goes and blurred
    // values would otherwise leak into later neighbours.
    memcpy(source, pixels, size);
    for (int32_t y = 0; y < height; y++) {
        for (int32_t x = 0; x < width; x++) {
            uint32_t sum[3] = {0, 0, 0};
            for (int32_t ny = y - 1; ny <= y + 1; ny++) {
                for (int32_t nx = x - 1; nx <= x + 1; nx++) {
                    if (nx < 0 || ny < 0 || nx >= width || ny >= height)
                        continue;
                    const uint8_t* p = source + ((size_t)ny * width + nx) * 3;
                    sum[0] += p[0];
                    sum[1] += p[1];
                    sum[2] += p[2];
                }
            }
            uint8_t* out = pixels + ((size_t)y * width + x) * 3;
            // In an all-white picture an inner pixel stays 255, an edge pixel gets 6 * 255 / 9 =
            // 170 and a corner 4 * 255 / 9 = 113. The division drops the remainder.
            for (int c = 0; c < 3; c++)
                out[c] = (uint8_t)(sum[c] / 9);
        }
    }
    free(source);
}

SnapImage* snap_image_alloc(Widget* parent) {
    ruvo_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(&snap_image_lvgl_class, &parent->base);
    lv_obj_class_init_obj(obj);
    SnapImage* snap = (SnapImage*)obj;
    lv_display_t* display = lv_obj_get_display(obj);
    // The end value marks "not found"; it survives the loop, and fails the check, when no GUI
    // display owns this object.
    snap->display_id = GuiDisplayIdMax;
    for (uint32_t d = 0; d < GuiDisplayIdMax; d++)
        if (snap->gui->displays[d].lv_display == display)
            snap->display_id = (GuiDisplayId)d;
    ruvo_check(snap->display_id < GuiDisplayIdMax);
    const int32_t width = lv_display_get_horizontal_resolution(display);
    const int32_t height = lv_display_get_vertical_resolution(display);
    const lv_color_format_t format = lv_display_get_color_format(display);
    // A 72 by 16 RGB888 display needs 72 * 16 * 3 = 3456 bytes.
    snap->canvas_buf_size = (size_t)width * height * lv_color_format_get_size(format);
    snap->canvas_buf = (uint8_t*)calloc(1, snap->canvas_buf_size);
    ruvo_check(snap->canvas_buf);
    // The canvas draws straight from this memory and keeps no copy, so the buffer must live as
    // long as the canvas.
    lv_canvas_set_buffer(snap->canvas, snap->canvas_buf, width, height, format);
    return snap;
}

void snap_image_free(SnapImage* snap) {
    ruvo_check(snap);
    lv_obj_delete(&snap->base.base);
}

Widget* snap_image_get_base(SnapImage* snap) {
    ruvo_check(snap);
    return &snap->base;
}

void snap_image_set_effect(SnapImage* snap, SnapImageEffect effect, uint8_t strength) {
    ruvo_check(snap);
    // The effect is used as an array index, so the check keeps the write inside effect_strength.
    ruvo_check(effect < SnapImageEffectMax);
    snap->effect_strength[effect] = strength;
}

void snap_image_capture_display(SnapImage* snap) {
    ruvo_check(snap);
    memcpy(snap->canvas_buf, gui_display_get_frame_buffer(snap->gui, snap->display_id), snap->canvas_buf_size);
    const uint8_t blur = snap->effect_strength[SnapImageEffectBlur];
    const uint8_t dim = snap->effect_strength[SnapImageEffectDim];
    if (blur || dim) {
        lv_display_t* display = lv_obj_get_display(&snap->base.base);
        /* The effects work on RGB888 only. */
        ruvo_check(lv_display_get_color_format(display) == LV_COLOR_FORMAT_RGB888);
        const int32_t width = lv_display_get_horizontal_resolution(display);
        const int32_t height = lv_display_get_vertical_resolution(display);
        // Whole division: strengths up to 126 give no pass, 127 to 253 give one, 254 and 255 give
        // two.
        for (uint32_t pass = 0; pass < blur / SNAP_IMAGE_BLUR_STEP; pass++)
            snap_image_box_blur(snap->canvas_buf, width, height);
        if (dim)
            snap_image_dim(snap->canvas_buf, (size_t)width * height, dim);
    }
    // LVGL does not notice writes made directly to the buffer, so the redraw has to be asked for.
    lv_obj_invalidate(&snap->base.base);
}
