/* Label, bar and canvas widgets. */

#include "lv_internal.h"

#include <stdio.h>

/* ---- label ------------------------------------------------------------------------------ */

static void label_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    lv_label_t* label = (lv_label_t*)obj;
    // An empty heap copy, not a literal, because static_txt 0 means that the label owns its text
    // and may pass it to free.
    label->text = lv_strdup("");
    label->static_txt = 0;
    label->recolor = 0;
    label->long_mode = LV_LABEL_LONG_MODE_WRAP;
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_CLICKABLE);
}

// Frees the text only when the label owns it; text given to lv_label_set_text_static belongs to
// the caller and is left alone.
static void label_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    lv_label_t* label = (lv_label_t*)obj;
    if (!label->static_txt)
        free(label->text);
    label->text = nullptr;
}

const lv_obj_class_t lv_label_class = {
    .base_class = &lv_obj_class,
    .constructor_cb = label_constructor,
    .destructor_cb = label_destructor,
    .event_cb = nullptr,
    .name = "label",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .editable = LV_OBJ_CLASS_EDITABLE_INHERIT,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_INHERIT,
    .instance_size = sizeof(lv_label_t),
    .theme_inheritable = 1,
};

lv_obj_t* lv_label_create(lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(&lv_label_class, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

// Shared last step of the label setters. Invalidation comes first so that the area the label
// covers now is marked for redraw before the refresh can change its size; in the other order a
// shrinking label could leave old pixels behind.
static void label_text_changed(lv_obj_t* obj) {
    lv_obj_invalidate(obj);
    lv_obj_refresh_self_size(obj);
}

// Stores a private copy of text. A null text, or the label's own pointer, keeps the stored string
// and just measures and draws it again, which serves a static string that its owner has edited in
// place.
void lv_label_set_text(lv_obj_t* obj, const char* text) {
    lv_label_t* label = (lv_label_t*)obj;
    if (text == nullptr)
        text = label->text ? label->text : "";
    // Compares addresses, not contents, so an equal string held elsewhere is copied again.
    if (text != label->text) {
        // The copy is made before the old text is freed: text may point into the current string,
        // for example at its tail, and a failed allocation leaves the label as it was.
        char* copy = lv_strdup(text);
        if (!copy)
            return;
        if (!label->static_txt)
            free(label->text);
        label->text = copy;
        label->static_txt = 0;
    }
    label_text_changed(obj);
}

// Formats in two passes, one to measure and one to write. The old text is freed after the second
// pass, so the arguments may refer to it. If formatting or allocation fails, the label keeps its
// text and is not redrawn.
void lv_label_set_text_fmt(lv_obj_t* obj, const char* fmt, ...) {
    lv_label_t* label = (lv_label_t*)obj;
    va_list va;
    va_start(va, fmt);
    va_list va2;
    // The measuring pass uses up va, so the writing pass needs its own copy, and each way out has
    // to end va2.
    va_copy(va2, va);
    int n = vsnprintf(nullptr, 0, fmt, va);
    va_end(va);
    if (n < 0) {
        va_end(va2);
        return;
    }
    // n leaves out the terminating zero: "%d%%" with 42 measures 3 and needs 4 bytes.
    char* buf = (char*)malloc((size_t)n + 1);
    if (!buf) {
        va_end(va2);
        return;
    }
    vsnprintf(buf, (size_t)n + 1, fmt, va2);
    va_end(va2);
    if (!label->static_txt)
        free(label->text);
    label->text = buf;
    label->static_txt = 0;
    label_text_changed(obj);
}

// Keeps the pointer without copying, so the string must stay valid until another text is set or
// the label is deleted. Null becomes an empty literal, which static_txt 1 likewise keeps away from
// free.
void lv_label_set_text_static(lv_obj_t* obj, const char* text) {
    lv_label_t* label = (lv_label_t*)obj;
    if (!label->static_txt)
        free(label->text);
    label->text = (char*)(text ? text : "");
    label->static_txt = 1;
    label_text_changed(obj);
}

// Hands out the label's own pointer, not a copy. The next call that replaces the text may free it,
// so callers should not hold on to it.
char* lv_label_get_text(const lv_obj_t* obj) {
    return ((const lv_label_t*)obj)->text;
}

void lv_label_set_long_mode(lv_obj_t* obj, lv_label_long_mode_t long_mode) {
    ((lv_label_t*)obj)->long_mode = long_mode;
    label_text_changed(obj);
}

lv_label_long_mode_t lv_label_get_long_mode(const lv_obj_t* obj) {
    return (lv_label_long_mode_t)((const lv_label_t*)obj)->long_mode;
}

void lv_label_set_recolor(lv_obj_t* obj, bool en) {
    ((lv_label_t*)obj)->recolor = en ? 1 : 0;
    label_text_changed(obj);
}

bool lv_label_get_recolor(const lv_obj_t* obj) {
    return ((const lv_label_t*)obj)->recolor;
}

// Gives the width in which text may run before it wraps, with LV_COORD_MAX for no limit. A label
// 100 wide with 5 on each side gets 90; if its maximum width is 50 percent of a parent with 160
// inside, the limit is 80 - 10 = 70 and wins.
int32_t lv_label_get_wrap_width(lv_obj_t* obj) {
    lv_label_t* label = (lv_label_t*)obj;
    if (label->long_mode == LV_LABEL_LONG_MODE_SCROLL ||
        label->long_mode == LV_LABEL_LONG_MODE_SCROLL_CIRCULAR)
        return LV_COORD_MAX;
    int32_t sl = lv_obj_space_left(obj), sr = lv_obj_space_right(obj);
    // With content width the label's size comes from its text, so obj->w can't bound that text. A
    // grow_size of 0 or more switches back to obj->w.
    bool w_content =
        lv_obj_get_style_width(obj, LV_PART_MAIN) == LV_SIZE_CONTENT && obj->grow_size < 0;
    int32_t w = w_content ? LV_COORD_MAX : obj->w - sl - sr;
    int32_t mw = lv_obj_get_style_max_width(obj, LV_PART_MAIN);
    if (mw != LV_COORD_MAX) {
        if (LV_COORD_IS_PCT(mw)) {
            // Percentages refer to the parent's inner width. Without a parent this is 0, and the
            // result ends up as 0 too.
            int32_t pw = obj->parent ? obj->parent->w - lv_obj_space_left(obj->parent) -
                                           lv_obj_space_right(obj->parent)
                                     : 0;
            mw = LV_COORD_GET_PCT(mw) * pw / 100;
        }
        // The maximum counts the whole label, so both side spaces come off before it is compared
        // with w, which is already an inner width.
        mw -= sl + sr;
        if (mw < w)
            w = mw;
    }
    // Side spaces wider than the label would give a negative width: 8 - 5 - 5 is -2 and becomes 0.
    return w < 0 ? 0 : w;
}

/* ---- bar -------------------------------------------------------------------------------- */

static void bar_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    lv_bar_t* bar = (lv_bar_t*)obj;
    bar->min_value = 0;
    bar->max_value = 100;
    bar->cur_value = 0;
    bar->start_value = 0;
    bar->mode = LV_BAR_MODE_NORMAL;
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_CHECKABLE);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLL_CHAIN);
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
}

// The default size follows the display density: an LV_DPI_DEF of 130 would give a bar of 260 by
// 13.
const lv_obj_class_t lv_bar_class = {
    .base_class = &lv_obj_class,
    .constructor_cb = bar_constructor,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .name = "bar",
    .width_def = LV_DPI_DEF * 2,
    .height_def = LV_DPI_DEF / 10,
    .editable = LV_OBJ_CLASS_EDITABLE_INHERIT,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_INHERIT,
    .instance_size = sizeof(lv_bar_t),
    .theme_inheritable = 1,
};

lv_obj_t* lv_bar_create(lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(&lv_bar_class, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

// Clamps value into the current range, so 150 in 0..100 is stored as 100. A following 120 clamps
// to the same 100 and returns without a redraw.
void lv_bar_set_value(lv_obj_t* obj, int32_t value, lv_anim_enable_t anim) {
    (void)anim; /* values are shown at once */
    lv_bar_t* bar = (lv_bar_t*)obj;
    value = LV_CLAMP(bar->min_value, value, bar->max_value);
    if (bar->cur_value == value)
        return;
    bar->cur_value = value;
    lv_obj_invalidate(obj);
}

// Accepts the limits in either order: 100, 0 is stored as 0..100. The range decides what later
// lv_bar_set_value calls can store, so set it before a value that lies outside the old one.
void lv_bar_set_range(lv_obj_t* obj, int32_t min, int32_t max) {
    lv_bar_t* bar = (lv_bar_t*)obj;
    if (min > max) {
        int32_t t = min;
        min = max;
        max = t;
    }
    bar->min_value = min;
    bar->max_value = max;
    // Keeps the current value inside the new range: 80 becomes 50 when the range shrinks to 0..50.
    // The redraw follows even if the value stays, since 50 fills half of 0..100 but a quarter of
    // 0..200.
    bar->cur_value = LV_CLAMP(min, bar->cur_value, max);
    lv_obj_invalidate(obj);
}

int32_t lv_bar_get_value(const lv_obj_t* obj) {
    return ((const lv_bar_t*)obj)->cur_value;
}

int32_t lv_bar_get_min_value(const lv_obj_t* obj) {
    return ((const lv_bar_t*)obj)->min_value;
}

int32_t lv_bar_get_max_value(const lv_obj_t* obj) {
    return ((const lv_bar_t*)obj)->max_value;
}

/* ---- canvas ----------------------------------------------------------------------------- */

static void canvas_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    lv_canvas_t* canvas = (lv_canvas_t*)obj;
    // Null means no buffer yet; the pixel, fill and layer functions below test for it before they
    // touch pixels.
    canvas->draw_buf = nullptr;
}

// Built on the image class, which is what lets a canvas show its draw buffer through
// lv_image_set_src.
const lv_obj_class_t lv_canvas_class = {
    .base_class = &lv_image_class,
    .constructor_cb = canvas_constructor,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .name = "canvas",
    .width_def = 0,
    .height_def = 0,
    .editable = LV_OBJ_CLASS_EDITABLE_INHERIT,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_INHERIT,
    .instance_size = sizeof(lv_canvas_t),
    .theme_inheritable = 1,
};

lv_obj_t* lv_canvas_create(lv_obj_t* parent) {
    lv_obj_t* obj = lv_obj_class_create_obj(&lv_canvas_class, parent);
    lv_obj_class_init_obj(obj);
    return obj;
}

// Wraps the caller's memory without copying or owning it, so buf must outlive its use by the
// canvas and hold stride * h bytes: 2 x 2 pixels in RGB888 with a stride of 6 take 12.
void lv_canvas_set_buffer(lv_obj_t* obj, void* buf, int32_t w, int32_t h, lv_color_format_t cf) {
    lv_canvas_t* canvas = (lv_canvas_t*)obj;
    uint32_t stride = lv_draw_buf_width_to_stride((uint32_t)w, cf);
    lv_draw_buf_init(
        &canvas->static_buf, (uint32_t)w, (uint32_t)h, cf, stride, buf, stride * (uint32_t)h
    );
    canvas->draw_buf = &canvas->static_buf;
    // static_buf sits at the same address on every call, so the source is dropped first and then
    // set anew; the pointer alone would not show that size or format changed.
    lv_image_set_src(obj, nullptr);
    lv_image_set_src(obj, canvas->draw_buf);
}

// Keeps the caller's descriptor by pointer, so both it and its pixels must stay valid while
// attached. Null detaches the buffer and leaves the image without a source.
void lv_canvas_set_draw_buf(lv_obj_t* obj, lv_draw_buf_t* draw_buf) {
    lv_canvas_t* canvas = (lv_canvas_t*)obj;
    canvas->draw_buf = draw_buf;
    lv_image_set_src(obj, nullptr);
    if (draw_buf)
        lv_image_set_src(obj, draw_buf);
}

lv_draw_buf_t* lv_canvas_get_draw_buf(lv_obj_t* obj) {
    return ((lv_canvas_t*)obj)->draw_buf;
}

// Overwrites one pixel; nothing is blended with what was there. It does no range check, so callers
// must pass a non-null buffer and coordinates inside it. Formats without a case are left
// unchanged.
static void
canvas_write_px(lv_draw_buf_t* b, int32_t x, int32_t y, lv_color_t color, lv_opa_t opa) {
    uint8_t* p = (uint8_t*)lv_draw_buf_goto_xy(b, (uint32_t)x, (uint32_t)y);
    switch (b->header.cf) {
    case LV_COLOR_FORMAT_RGB888:
        // Bytes run blue, green, red: 0x112233 is stored as 33 22 11. This format has no room for
        // opa, which is ignored.
        p[0] = color.blue;
        p[1] = color.green;
        p[2] = color.red;
        break;
    case LV_COLOR_FORMAT_XRGB8888:
        p[0] = color.blue;
        p[1] = color.green;
        p[2] = color.red;
        p[3] = 0xFF;
        break;
    case LV_COLOR_FORMAT_ARGB8888:
        if (b->header.flags & LV_IMAGE_FLAGS_PREMULTIPLIED) {
            // Premultiplied buffers store colour already scaled by opacity, rounded down: 200 at
            // opa 128 gives 25600 / 255 = 100.
            p[0] = (uint8_t)(color.blue * opa / 255);
            p[1] = (uint8_t)(color.green * opa / 255);
            p[2] = (uint8_t)(color.red * opa / 255);
        } else {
            p[0] = color.blue;
            p[1] = color.green;
            p[2] = color.red;
        }
        p[3] = opa;
        break;
    case LV_COLOR_FORMAT_L8:
        p[0] = lv_color_luminance(color);
        break;
    case LV_COLOR_FORMAT_A8:
        // An alpha-only pixel keeps just the opacity; the colour is lost.
        p[0] = opa;
        break;
    default:
        break;
    }
}

void lv_canvas_set_px(lv_obj_t* obj, int32_t x, int32_t y, lv_color_t color, lv_opa_t opa) {
    lv_draw_buf_t* b = ((lv_canvas_t*)obj)->draw_buf;
    if (!b || x < 0 || y < 0 || x >= (int32_t)b->header.w || y >= (int32_t)b->header.h)
        return;
    canvas_write_px(b, x, y, color, opa);
    lv_obj_invalidate(obj);
}

// Reads through the image pixel code, so the result is a plain colour even from a premultiplied
// buffer. All zeros is the answer for no buffer, a point outside or a failed open, and can't be
// told from a transparent black pixel.
lv_color32_t lv_canvas_get_px(lv_obj_t* obj, int32_t x, int32_t y) {
    lv_color32_t r = {0, 0, 0, 0};
    lv_draw_buf_t* b = ((lv_canvas_t*)obj)->draw_buf;
    if (!b || x < 0 || y < 0 || x >= (int32_t)b->header.w || y >= (int32_t)b->header.h)
        return r;
    lv_image_pixels_t px;
    if (lv_image_pixels_open(b, &px) != LV_RESULT_OK)
        return r;
    r = lv_image_pixels_get(&px, x, y);
    lv_image_pixels_close(&px);
    return r;
}

// Replaces colour and opacity of the whole buffer, then invalidates once instead of once per pixel
// as repeated lv_canvas_set_px calls would.
void lv_canvas_fill_bg(lv_obj_t* obj, lv_color_t color, lv_opa_t opa) {
    lv_draw_buf_t* b = ((lv_canvas_t*)obj)->draw_buf;
    if (!b)
        return;
    for (int32_t y = 0; y < (int32_t)b->header.h; y++)
        for (int32_t x = 0; x < (int32_t)b->header.w; x++)
            canvas_write_px(b, x, y, color, opa);
    lv_obj_invalidate(obj);
}

// Prepares a layer whose drawing lands in the canvas buffer. Pair it with lv_canvas_finish_layer,
// and keep the buffer attached and alive in between. Without a buffer the layer stays zeroed.
void lv_canvas_init_layer(lv_obj_t* canvas, lv_layer_t* layer) {
    memset(layer, 0, sizeof(*layer));
    lv_draw_buf_t* b = ((lv_canvas_t*)canvas)->draw_buf;
    if (!b)
        return;
    layer->draw_buf = b;
    layer->color_format = (lv_color_format_t)b->header.cf;
    // Area corners are inclusive, hence the - 1: a 2 x 2 buffer spans 0,0 to 1,1.
    lv_area_set(&layer->buf_area, 0, 0, (int32_t)b->header.w - 1, (int32_t)b->header.h - 1);
    layer->_clip_area = layer->buf_area;
}

// Draw calls on the layer queue tasks; this runs them and then marks the canvas for redraw. An
// empty queue means nothing changed, so both steps are skipped.
void lv_canvas_finish_layer(lv_obj_t* canvas, lv_layer_t* layer) {
    if (layer->draw_task_head == nullptr)
        return;
    lv_draw_execute_layer(layer);
    lv_obj_invalidate(canvas);
}
