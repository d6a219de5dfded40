/*
 * Wraps an LVGL canvas and the RGB888 buffer it shows, with the current colours and line width
 * kept as state for later drawing calls. Pixels and lines go directly into the buffer, while
 * rectangles are queued on a layer that exists only between begin and end. Those blocks nest
 * through a counter, and closing the outermost one renders the queue or at least marks the canvas
 * for redraw. Pixels drawn outside a block therefore need a redraw from elsewhere to appear.
 */
#include "canvas_i.h"

#include <check.h>

#include <stdlib.h>

namespace {

lv_color_t to_lv(Color color) {
    lv_color_t c;
    c.blue = color.b;
    c.green = color.g;
    c.red = color.r;
    return c;
}

Color white() {
    Color c;
    c.b = 0xFF;
    c.g = 0xFF;
    c.r = 0xFF;
    return c;
}

void canvas_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    Canvas* canvas = (Canvas*)obj;
    canvas->canvas = lv_canvas_create(obj);
    canvas->fill_color = white();
    canvas->line_color = white();
    canvas->line_width = 1;
    canvas->fill_opacity = LV_OPA_COVER;
    canvas->line_opacity = LV_OPA_COVER;
}

// The inner canvas, a child, is already deleted when this runs, so nothing shows the buffer any
// more. The pointer is still null if the object goes before a buffer was made.
void canvas_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    Canvas* canvas = (Canvas*)obj;
    if (canvas->draw_buf)
        lv_draw_buf_destroy(canvas->draw_buf);
    canvas->draw_buf = nullptr;
}

} // namespace

const lv_obj_class_t canvas_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = canvas_constructor,
    .destructor_cb = canvas_destructor,
    .event_cb = nullptr,
    .name = "widget-canvas",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(Canvas),
    .theme_inheritable = 0,
};

Canvas* canvas_alloc(Widget* parent, int32_t width, int32_t height) {
    ruvo_check(parent);
    ruvo_check(width > 0 && height > 0);
    lv_obj_t* obj = lv_obj_class_create_obj(&canvas_lvgl_class, &parent->base);
    lv_obj_class_init_obj(obj);
    Canvas* canvas = (Canvas*)obj;
    // Created here because the constructor has no way to receive the size. LVGL picks the row
    // stride, so rows may be padded and pixels must be located through LVGL, not as y * width * 3.
    canvas->draw_buf = lv_draw_buf_create(
        (uint32_t)width, (uint32_t)height, LV_COLOR_FORMAT_RGB888, LV_STRIDE_AUTO
    );
    ruvo_check(canvas->draw_buf);
    lv_canvas_set_draw_buf(canvas->canvas, canvas->draw_buf);
    return canvas;
}

void canvas_free(Canvas* canvas) {
    ruvo_check(canvas);
    lv_obj_delete(&canvas->base.base);
}

Widget* canvas_get_base(Canvas* canvas) {
    ruvo_check(canvas);
    return &canvas->base;
}

void canvas_set_fill_color(Canvas* canvas, Color color) {
    ruvo_check(canvas);
    canvas->fill_color = color;
}

void canvas_set_line_color(Canvas* canvas, Color color) {
    ruvo_check(canvas);
    canvas->line_color = color;
}

void canvas_set_line_width(Canvas* canvas, int32_t width) {
    ruvo_check(canvas);
    canvas->line_width = width;
}

void canvas_clear(Canvas* canvas) {
    ruvo_check(canvas);
    /* The object's area on its display, clipped to the buffer. */
    lv_obj_update_layout(canvas->canvas);
    lv_area_t area;
    lv_obj_get_coords(canvas->canvas, &area);
    lv_draw_buf_clear(canvas->draw_buf, &area);
    lv_obj_invalidate(canvas->canvas);
}

void canvas_fill(Canvas* canvas) {
    ruvo_check(canvas);
    lv_canvas_fill_bg(canvas->canvas, to_lv(canvas->fill_color), canvas->fill_opacity);
}

void canvas_draw_pixel(Canvas* canvas, int32_t x, int32_t y, Color color) {
    ruvo_check(canvas);
    const lv_image_header_t* header = &canvas->draw_buf->header;
    if (x < 0 || y < 0 || x >= (int32_t)header->w || y >= (int32_t)header->h)
        return;
    uint8_t* p = (uint8_t*)lv_draw_buf_goto_xy(canvas->draw_buf, (uint32_t)x, (uint32_t)y);
    // LVGL keeps RGB888 in memory as blue, green, red.
    p[0] = color.b;
    p[1] = color.g;
    p[2] = color.r;
}

// Bresenham's algorithm: error tracks the distance from the ideal line, and each pass steps in x,
// y or both. From (0,0) to (3,1), dx is 3, dy is -1 and error starts at 2, giving (0,0), (1,0),
// (2,1), (3,1). Points outside the canvas are skipped one by one, so a line may start or end
// outside it. The result is one pixel thick whatever line_width is.
void canvas_draw_line(Canvas* canvas, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
    ruvo_check(canvas);
    const int32_t dx = abs(x2 - x1), sx = x1 < x2 ? 1 : -1;
    const int32_t dy = -abs(y2 - y1), sy = y1 < y2 ? 1 : -1;
    int32_t error = dx + dy;
    for (;;) {
        canvas_draw_pixel(canvas, x1, y1, canvas->line_color);
        if (x1 == x2 && y1 == y2)
            break;
        // Taken once, before error changes, so that both tests judge the same position; a diagonal
        // step passes both.
        const int32_t e2 = 2 * error;
        if (e2 >= dy) {
            error += dy;
            x1 += sx;
        }
        if (e2 <= dx) {
            error += dx;
            y1 += sy;
        }
    }
}

void canvas_draw_begin(Canvas* canvas) {
    ruvo_check(canvas);
    // Only the change from 0 to 1 sets up the layer; a nested begin must not reset it, or what is
    // already queued would be lost.
    if (canvas->draw_nested++ > 0)
        return;
    lv_refr_set_disp_refreshing(lv_obj_get_display(canvas->canvas));
    lv_canvas_init_layer(canvas->canvas, &canvas->layer);
}

void canvas_draw_end(Canvas* canvas) {
    ruvo_check(canvas);
    ruvo_check(canvas->draw_nested > 0);
    if (--canvas->draw_nested > 0)
        return;
    // With an empty queue there is nothing to render, but pixels and lines written directly still
    // need the redraw.
    if (canvas->layer.draw_task_head)
        lv_canvas_finish_layer(canvas->canvas, &canvas->layer);
    else
        lv_obj_invalidate(canvas->canvas);
}

void canvas_draw_rect(Canvas* canvas, int32_t x, int32_t y, int32_t width, int32_t height, bool fill) {
    ruvo_check(canvas);
    ruvo_check(canvas->draw_nested > 0);
    lv_draw_rect_dsc_t dsc;
    lv_draw_rect_dsc_init(&dsc);
    dsc.radius = 0;
    dsc.border_color = to_lv(canvas->line_color);
    dsc.border_width = canvas->line_width;
    dsc.border_opa = canvas->line_opacity;
    dsc.border_side = LV_BORDER_SIDE_FULL;
    if (fill) {
        dsc.bg_color = to_lv(canvas->fill_color);
        dsc.bg_opa = canvas->fill_opacity;
    } else {
        dsc.bg_opa = LV_OPA_TRANSP;
    }
    // LVGL areas include both corners, hence the -1: x 10 with width 5 covers columns 10 to 14.
    lv_area_t area = {x, y, x + width - 1, y + height - 1};
    lv_draw_rect(&canvas->layer, &dsc, &area);
}
