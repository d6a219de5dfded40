/* Software renderer for RGB888, L8, XRGB8888 and ARGB8888 targets, run on the drawing thread. */

#include "lv_internal.h"

#include <math.h>

/* ---- drawing thread --------------------------------------------------------------------- */

static thread_local bool in_draw_thread;

static void draw_thread_main(void* arg) {
    (void)arg;
    // Marks this thread for lv_draw_run. A job that starts another job then runs it directly
    // instead of waiting for the thread it is running on.
    in_draw_thread = true;
    while (true) {
        lv_thread_sync_wait(&lv_global.draw_request);
        // The flag is tested after the wake-up and before the job, because lv_draw_core_deinit
        // wakes the thread without setting a new job; draw_job would still hold the old one.
        if (lv_global.draw_exit)
            break;
        lv_global.draw_job.fn(lv_global.draw_job.arg);
        lv_thread_sync_signal(&lv_global.draw_done);
    }
    // Answers lv_draw_core_deinit, which waits for this before it deletes the thread and the sync
    // objects.
    lv_thread_sync_signal(&lv_global.draw_done);
}

void lv_draw_core_init(void) {
    // Both sync objects must exist before the thread starts, since its first step is to wait on
    // draw_request. Clearing draw_exit lets the module start again after a deinit.
    lv_thread_sync_init(&lv_global.draw_request);
    lv_thread_sync_init(&lv_global.draw_done);
    lv_global.draw_exit = false;
    lv_thread_init(
        &lv_global.draw_thread,
        LV_DRAW_SW_THREAD_NAME,
        LV_THREAD_PRIO_HIGH,
        draw_thread_main,
        LV_DRAW_SW_THREAD_STACK,
        nullptr
    );
}

void lv_draw_core_deinit(void) {
    // The order matters: the flag is set before the wake-up so the thread sees it, and the sync
    // objects go only after the thread has answered and been deleted.
    lv_global.draw_exit = true;
    lv_thread_sync_signal(&lv_global.draw_request);
    lv_thread_sync_wait(&lv_global.draw_done);
    lv_thread_delete(&lv_global.draw_thread);
    lv_thread_sync_delete(&lv_global.draw_request);
    lv_thread_sync_delete(&lv_global.draw_done);
}

/* Runs one drawing job on the drawing thread and waits for it. */
void lv_draw_run(void (*fn)(void*), void* arg) {
    // Before initialisation is complete, jobs also run on the caller's thread.
    if (in_draw_thread || !lv_global.initialized) {
        fn(arg);
        return;
    }
    // There is a single job slot, so callers must not overlap. Because this function returns only
    // after draw_done, arg may point to the caller's stack, as render_job_t does.
    lv_global.draw_job.fn = fn;
    lv_global.draw_job.arg = arg;
    lv_thread_sync_signal(&lv_global.draw_request);
    lv_thread_sync_wait(&lv_global.draw_done);
}

/* ---- draw buffers ----------------------------------------------------------------------- */

uint32_t lv_draw_buf_width_to_stride(uint32_t w, lv_color_format_t color_format) {
    // Rounds the bits of a row up to whole bytes: 10 pixels of 1 bit give (10 + 7) >> 3 = 2 bytes,
    // and 10 pixels of 24 bits give 30.
    return (w * lv_color_format_get_bpp(color_format) + 7) >> 3;
}

lv_draw_buf_t* lv_draw_buf_create(uint32_t w, uint32_t h, lv_color_format_t cf, uint32_t stride) {
    if (stride == 0)
        stride = lv_draw_buf_width_to_stride(w, cf);
    lv_draw_buf_t* b = (lv_draw_buf_t*)calloc(1, sizeof(lv_draw_buf_t));
    if (!b)
        return nullptr;
    uint32_t size = stride * h;
    // calloc may answer null for a size of zero, which would look like a failure, so an empty
    // buffer still gets one byte.
    uint8_t* data = (uint8_t*)calloc(1, size ? size : 1);
    if (!data) {
        free(b);
        return nullptr;
    }
    lv_draw_buf_init(b, w, h, cf, stride, data, size);
    // These flags come after lv_draw_buf_init, which clears the header and would wipe them.
    // LV_IMAGE_FLAGS_ALLOCATED is what lets lv_draw_buf_destroy free both blocks.
    b->header.flags |= LV_IMAGE_FLAGS_ALLOCATED | LV_IMAGE_FLAGS_MODIFIABLE;
    b->unaligned_data = data;
    return b;
}

void lv_draw_buf_destroy(lv_draw_buf_t* draw_buf) {
    if (!draw_buf)
        return;
    // A buffer set up by lv_draw_buf_init over the caller's memory lacks this flag and is left
    // alone, both the struct and its data.
    if (draw_buf->header.flags & LV_IMAGE_FLAGS_ALLOCATED) {
        free(draw_buf->unaligned_data);
        free(draw_buf);
    }
}

lv_result_t lv_draw_buf_init(
    lv_draw_buf_t* draw_buf,
    uint32_t w,
    uint32_t h,
    lv_color_format_t cf,
    uint32_t stride,
    void* data,
    uint32_t data_size
) {
    if (stride == 0)
        stride = lv_draw_buf_width_to_stride(w, cf);
    // A buffer too small is refused before anything is written, so the struct keeps its former
    // contents. On success the data is used in place, not copied, and must outlive the struct's
    // use.
    if (stride * h > data_size)
        return LV_RESULT_INVALID;
    memset(&draw_buf->header, 0, sizeof(draw_buf->header));
    draw_buf->header.magic = LV_IMAGE_HEADER_MAGIC;
    draw_buf->header.cf = cf;
    draw_buf->header.w = w;
    draw_buf->header.h = h;
    draw_buf->header.stride = stride;
    draw_buf->header.flags = LV_IMAGE_FLAGS_MODIFIABLE;
    draw_buf->data_size = data_size;
    draw_buf->data = (uint8_t*)data;
    draw_buf->unaligned_data = data;
    draw_buf->handlers = nullptr;
    return LV_RESULT_OK;
}

void lv_draw_buf_clear(lv_draw_buf_t* draw_buf, const lv_area_t* a) {
    lv_area_t full = {0, 0, (int32_t)draw_buf->header.w - 1, (int32_t)draw_buf->header.h - 1};
    lv_area_t r;
    if (!a)
        a = &full;
    // The area is in the buffer's own coordinates, with 0, 0 as its first pixel, and parts outside
    // are cut off.
    if (!lv_area_intersect(&r, a, &full))
        return;
    uint32_t px = lv_color_format_get_size((lv_color_format_t)draw_buf->header.cf);
    // Cleared row by row, because a row can be longer than its pixels and the area can be narrower
    // than the row.
    for (int32_t y = r.y1; y <= r.y2; y++)
        memset(
            draw_buf->data + y * draw_buf->header.stride + r.x1 * px, 0, lv_area_get_width(&r) * px
        );
}

void lv_draw_buf_set_flag(lv_draw_buf_t* draw_buf, lv_image_flags_t flag) {
    draw_buf->header.flags |= flag;
}

void lv_draw_buf_clear_flag(lv_draw_buf_t* draw_buf, lv_image_flags_t flag) {
    draw_buf->header.flags &= ~flag;
}

void* lv_draw_buf_goto_xy(const lv_draw_buf_t* buf, uint32_t x, uint32_t y) {
    // No range check is made, so x and y must lie inside the buffer. With 3 bytes per pixel and a
    // stride of 300, pixel 10, 2 is at byte 2 * 300 + 10 * 3 = 630.
    uint32_t px = lv_color_format_get_size((lv_color_format_t)buf->header.cf);
    return buf->data + y * buf->header.stride + x * px;
}

/* ---- pixel blending --------------------------------------------------------------------- */

#define MAX_MASKS 8

// One ancestor that clips its children to rounded corners. The area is in display coordinates and
// the radius has already been through clamp_radius.
typedef struct {
    lv_area_t area;
    int32_t radius;
} round_mask_t;

// The state of one drawing job, or of one temporary blend layer. Drawing code passes display
// coordinates throughout; buf_area.x1 and y1 are subtracted only where a byte address is formed.
typedef struct {
    uint8_t* buf;
    uint32_t stride;
    lv_color_format_t cf;
    lv_area_t buf_area; /* display coordinates of the buffer's first pixel and extent */
    // Used as a stack: draw_obj_content pushes a mask before drawing the children and pops it
    // after them. With all eight in use, a deeper object's corners do not clip its children.
    round_mask_t masks[MAX_MASKS];
    int mask_cnt;
    lv_color_t lum_color; /* the last colour converted to grey, and its grey */
    uint8_t lum_value;
    bool lum_valid;
} draw_ctx_t;

/* The colour helpers of the hot loops, inline (the same arithmetic as lv_color_make,
 * lv_color_eq and lv_color_luminance). */
static inline lv_color_t rgb(uint8_t r, uint8_t g, uint8_t b) {
    lv_color_t c;
    c.red = r;
    c.green = g;
    c.blue = b;
    return c;
}

static inline bool same_color(lv_color_t a, lv_color_t b) {
    return a.red == b.red && a.green == b.green && a.blue == b.blue;
}

// The weights add up to 256, so white stays 255 and nothing overflows a byte; pure red gives 255 *
// 77 >> 8 = 76. Runs of one colour reuse the stored result.
static inline uint8_t ctx_luminance(draw_ctx_t* c, lv_color_t col) {
    if (!c->lum_valid || !same_color(col, c->lum_color)) {
        c->lum_color = col;
        c->lum_value =
            (uint8_t)(((uint32_t)col.red * 77 + (uint32_t)col.green * 151 + (uint32_t)col.blue * 28) >> 8);
        c->lum_valid = true;
    }
    return c->lum_value;
}

/* Coverage (0..255) of pixel x, y by a rounded rectangle. */
static uint8_t rr_coverage(const lv_area_t* a, int32_t r, int32_t x, int32_t y) {
    if (x < a->x1 || x > a->x2 || y < a->y1 || y > a->y2)
        return 0;
    if (r <= 0)
        return 255;
    // The centre of the corner's arc. On the right and at the bottom 1 is added because x2 and y2
    // are the last pixels inside, while the shape's edge lies at their far side. A pixel outside
    // the corner squares returns 255 before any distance is computed.
    double cx, cy;
    if (x < a->x1 + r)
        cx = a->x1 + r;
    else if (x > a->x2 - r)
        cx = a->x2 + 1 - r;
    else
        return 255;
    if (y < a->y1 + r)
        cy = a->y1 + r;
    else if (y > a->y2 - r)
        cy = a->y2 + 1 - r;
    else
        return 255;
    double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
    // Measured from the pixel's centre, coverage falls from full to none over one pixel across the
    // arc. For radius 4 at 0, 0, pixel 1, 1 is 3.54 from the centre, giving 0.96 and 246; pixel 0,
    // 1 gives 51, and pixel 0, 0 comes out negative, so 0.
    double cov = r - sqrt(dx * dx + dy * dy) + 0.5;
    if (cov <= 0)
        return 0;
    if (cov >= 1)
        return 255;
    return (uint8_t)(cov * 255.0 + 0.5);
}

// Half the shorter side is the limit, so opposite corners never overlap, which rr_coverage relies
// on. A 100 x 21 area with radius 500 gets 10, a pill shape; a negative radius becomes 0.
static int32_t clamp_radius(const lv_area_t* a, int32_t r) {
    int32_t m = LV_MIN(lv_area_get_width(a), lv_area_get_height(a)) / 2;
    return r > m ? m : (r < 0 ? 0 : r);
}

// Gives the channel value at full strength; the caller then mixes it with the background by
// opacity. Sums stop at 255 and differences at 0, so no channel wraps round.
static inline uint8_t blend_ch(uint8_t fg, uint8_t bg, lv_blend_mode_t mode) {
    switch (mode) {
    case LV_BLEND_MODE_ADDITIVE: {
        uint32_t s = (uint32_t)fg + bg;
        return (uint8_t)(s > 255 ? 255 : s);
    }
    case LV_BLEND_MODE_SUBTRACTIVE:
        return (uint8_t)(bg > fg ? bg - fg : 0);
    case LV_BLEND_MODE_MULTIPLY:
        return (uint8_t)(((uint32_t)fg * bg + 127) / 255);
    case LV_BLEND_MODE_DIFFERENCE:
        return (uint8_t)(bg > fg ? bg - fg : fg - bg);
    default:
        return fg;
    }
}

// A rounded weighted mean: 200 over 100 at opacity 128 gives (25600 + 12700 + 127) / 255 = 150.
// opa must not exceed 255, or the unsigned 255 - opa wraps.
static inline uint8_t mix8(uint8_t fg, uint8_t bg, uint32_t opa) {
    return (uint8_t)(((uint32_t)fg * opa + (uint32_t)bg * (255 - opa) + 127) / 255);
}

/* The opacity left of `opa` at pixel x, y under the corner masks. Away from the corners a mask
 * covers fully (or not at all), which needs no distance. */
static inline uint32_t masked_opa(const draw_ctx_t* c, int32_t x, int32_t y, uint32_t opa) {
    for (int i = 0; i < c->mask_cnt && opa; i++) {
        const lv_area_t* a = &c->masks[i].area;
        const int32_t r = c->masks[i].radius;
        if (x < a->x1 || x > a->x2 || y < a->y1 || y > a->y2)
            return 0;
        // Only the four corner squares need the distance; a pixel level with the straight part of
        // either pair of sides is fully covered.
        if (r <= 0 || (x >= a->x1 + r && x <= a->x2 - r) || (y >= a->y1 + r && y <= a->y2 - r))
            continue;
        // Masks multiply, so nested rounded parents each take their share: 255 under two coverages
        // of 128 becomes 128, then 64.
        opa = opa * rr_coverage(a, r, x, y) / 255;
    }
    return opa;
}

/* Of row y between *x1 and *x2: the columns the masks let show at all (*x1..*x2 narrowed) and
 * those they cover fully (*full1..*full2, inside the former). */
static void mask_row_span(
    const draw_ctx_t* c, int32_t y, int32_t* x1, int32_t* x2, int32_t* full1, int32_t* full2
) {
    *full1 = *x1;
    *full2 = *x2;
    for (int i = 0; i < c->mask_cnt; i++) {
        const lv_area_t* a = &c->masks[i].area;
        const int32_t r = c->masks[i].radius;
        // A row outside one mask shows nothing. Both spans are made empty by putting their ends
        // before their starts, so the callers' loops do not run.
        if (y < a->y1 || y > a->y2) {
            *x2 = *x1 - 1;
            *full2 = *full1 - 1;
            return;
        }
        *x1 = LV_MAX(*x1, a->x1);
        *x2 = LV_MIN(*x2, a->x2);
        // On straight rows the mask's whole width is full, on corner rows only the part between
        // the arcs. For columns 0..99 and radius 10, row 50 gives 0..99 and row 3 gives 10..89. An
        // empty full span is fine: each column then goes through masked_opa.
        const bool band = r <= 0 || (y >= a->y1 + r && y <= a->y2 - r);
        *full1 = LV_MAX(*full1, band ? a->x1 : a->x1 + r);
        *full2 = LV_MIN(*full2, band ? a->x2 : a->x2 - r);
    }
}

static void
put_px(draw_ctx_t* c, int32_t x, int32_t y, lv_color_t col, uint32_t opa, lv_blend_mode_t mode);

/* One pixel whose opacity already holds the masks: the normal blending into a grey or RGB888
 * target inline, the rest out of line. */
__attribute__((always_inline)) static inline void blend_px_unmasked(
    draw_ctx_t* c, int32_t x, int32_t y, lv_color_t col, uint32_t opa, lv_blend_mode_t mode
) {
    // There is no bounds check here or in put_px. The callers' clip areas have to keep x and y
    // inside buf_area.
    if (opa < LV_OPA_MIN)
        return;
    if (mode == LV_BLEND_MODE_NORMAL) {
        if (c->cf == LV_COLOR_FORMAT_L8) {
            uint8_t* p = c->buf + (y - c->buf_area.y1) * c->stride + (x - c->buf_area.x1);
            /* as lv_color_luminance: cheaper than looking up the last colour's */
            const uint8_t l = (uint8_t)(((uint32_t)col.red * 77 + (uint32_t)col.green * 151 +
                                         (uint32_t)col.blue * 28) >>
                                        8);
            p[0] = opa >= LV_OPA_MAX ? l : mix8(l, p[0], opa);
            return;
        }
        if (c->cf == LV_COLOR_FORMAT_RGB888) {
            uint8_t* p = c->buf + (y - c->buf_area.y1) * c->stride + (x - c->buf_area.x1) * 3;
            // From LV_OPA_MAX up the colour counts as opaque and is written without reading the
            // background. Bytes are stored blue, green, red.
            if (opa >= LV_OPA_MAX) {
                p[0] = col.blue;
                p[1] = col.green;
                p[2] = col.red;
            } else {
                p[0] = mix8(col.blue, p[0], opa);
                p[1] = mix8(col.green, p[1], opa);
                p[2] = mix8(col.red, p[2], opa);
            }
            return;
        }
    }
    put_px(c, x, y, col, opa, mode);
}

__attribute__((always_inline)) static inline void
blend_px(draw_ctx_t* c, int32_t x, int32_t y, lv_color_t col, uint32_t opa, lv_blend_mode_t mode) {
    // Masks are folded into the opacity first. Code that has already done so calls
    // blend_px_unmasked instead, as a second pass would thin the edges twice.
    if (c->mask_cnt)
        opa = masked_opa(c, x, y, opa);
    blend_px_unmasked(c, x, y, col, opa, mode);
}

/* A pixel whose opacity already holds the masks. */
static void
put_px(draw_ctx_t* c, int32_t x, int32_t y, lv_color_t col, uint32_t opa, lv_blend_mode_t mode) {
    int32_t bx = x - c->buf_area.x1;
    int32_t by = y - c->buf_area.y1;
    uint8_t* p;
    switch (c->cf) {
    case LV_COLOR_FORMAT_RGB888:
    case LV_COLOR_FORMAT_XRGB8888: {
        p = c->buf + by * c->stride + bx * (c->cf == LV_COLOR_FORMAT_RGB888 ? 3 : 4);
        uint8_t b = blend_ch(col.blue, p[0], mode);
        uint8_t g = blend_ch(col.green, p[1], mode);
        uint8_t r = blend_ch(col.red, p[2], mode);
        if (opa >= LV_OPA_MAX) {
            p[0] = b;
            p[1] = g;
            p[2] = r;
        } else {
            p[0] = mix8(b, p[0], opa);
            p[1] = mix8(g, p[1], opa);
            p[2] = mix8(r, p[2], opa);
        }
        if (c->cf == LV_COLOR_FORMAT_XRGB8888)
            p[3] = 0xFF;
        break;
    }
    case LV_COLOR_FORMAT_L8: {
        p = c->buf + by * c->stride + bx;
        // The colour becomes grey before the blend mode is applied, so the mode works on two grey
        // values.
        uint8_t l = blend_ch(ctx_luminance(c, col), p[0], mode);
        p[0] = opa >= LV_OPA_MAX ? l : mix8(l, p[0], opa);
        break;
    }
    case LV_COLOR_FORMAT_ARGB8888: {
        p = c->buf + by * c->stride + bx * 4;
        uint32_t da = p[3];
        // Nothing lies beneath a fully transparent pixel, so the blend mode has nothing to act on
        // and the colour is taken as it is, with its opacity as alpha.
        if (da == 0) {
            p[0] = col.blue;
            p[1] = col.green;
            p[2] = col.red;
            p[3] = (uint8_t)opa;
            break;
        }
        uint8_t fb = blend_ch(col.blue, p[0], mode);
        uint8_t fgc = blend_ch(col.green, p[1], mode);
        uint8_t fr = blend_ch(col.red, p[2], mode);
        if (opa >= LV_OPA_MAX) {
            p[0] = fb;
            p[1] = fgc;
            p[2] = fr;
            p[3] = 255;
            break;
        }
        // Over a partly transparent pixel the old colour weighs only what the new one lets
        // through. With da and opa both 128, bgw is 63 and oa 191, so 200 over 100 gives (25600 +
        // 6300 + 95) / 191 = 167. oa is never 0 here, since da is not.
        uint32_t bgw = da * (255 - opa) / 255;
        uint32_t oa = opa + bgw;
        p[0] = (uint8_t)((fb * opa + p[0] * bgw + oa / 2) / oa);
        p[1] = (uint8_t)((fgc * opa + p[1] * bgw + oa / 2) / oa);
        p[2] = (uint8_t)((fr * opa + p[2] * bgw + oa / 2) / oa);
        p[3] = (uint8_t)oa;
        break;
    }
    default:
        break;
    }
}

/* One row of equal pixels; the plain case (no masks, normal blending) writes directly. */
static void fill_span(
    draw_ctx_t* c,
    int32_t y,
    int32_t x1,
    int32_t x2,
    lv_color_t col,
    uint32_t opa,
    lv_blend_mode_t mode
) {
    if (x1 > x2 || opa < LV_OPA_MIN)
        return;
    // Masks and blend modes need a decision for each pixel, and the two 4-byte formats also have a
    // fourth byte to maintain, so they take the general path.
    if (c->mask_cnt || mode != LV_BLEND_MODE_NORMAL || c->cf == LV_COLOR_FORMAT_ARGB8888 ||
        c->cf == LV_COLOR_FORMAT_XRGB8888) {
        for (int32_t x = x1; x <= x2; x++)
            blend_px(c, x, y, col, opa, mode);
        return;
    }
    int32_t by = y - c->buf_area.y1;
    int32_t bx = x1 - c->buf_area.x1;
    int32_t n = x2 - x1 + 1;
    if (c->cf == LV_COLOR_FORMAT_L8) {
        uint8_t* p = c->buf + by * c->stride + bx;
        uint8_t l = ctx_luminance(c, col);
        if (opa >= LV_OPA_MAX) {
            // Works because an L8 pixel is one byte and the colour has become a single grey.
            memset(p, l, (size_t)n);
        } else {
            for (int32_t i = 0; i < n; i++)
                p[i] = mix8(l, p[i], opa);
        }
        return;
    }
    if (c->cf == LV_COLOR_FORMAT_RGB888) {
        uint8_t* p = c->buf + by * c->stride + bx * 3;
        for (int32_t i = 0; i < n; i++, p += 3) {
            if (opa >= LV_OPA_MAX) {
                p[0] = col.blue;
                p[1] = col.green;
                p[2] = col.red;
            } else {
                p[0] = mix8(col.blue, p[0], opa);
                p[1] = mix8(col.green, p[1], opa);
                p[2] = mix8(col.red, p[2], opa);
            }
        }
    }
}

/* ---- rectangles ------------------------------------------------------------------------- */

typedef struct {
    lv_draw_rect_dsc_t base;
    // Both stops are on the 0..255 scale to which grad_color maps a position, not in pixels.
    int32_t main_stop;
    int32_t grad_stop;
} rect_dsc_ex_t;

// Position 0 maps to 0 and position len - 1 to 255: for len 101, pixel 50 gives 127. A length of 1
// returns early, as it would divide by zero. Before main_stop and after grad_stop the colours are
// flat.
static lv_color_t grad_color(const rect_dsc_ex_t* d, int32_t pos, int32_t len) {
    if (d->base.bg_grad_dir == LV_GRAD_DIR_NONE || len <= 1)
        return d->base.bg_color;
    int32_t p = pos * 255 / (len - 1);
    if (p <= d->main_stop)
        return d->base.bg_color;
    if (p >= d->grad_stop)
        return d->base.bg_grad_color;
    // The two returns above leave p strictly between the stops, so the divisor is positive.
    int32_t mix = (p - d->main_stop) * 255 / (d->grad_stop - d->main_stop);
    return lv_color_mix(d->base.bg_grad_color, d->base.bg_color, (uint8_t)mix);
}

static void
draw_rect_ex(draw_ctx_t* c, const lv_area_t* clip, const lv_area_t* area, const rect_dsc_ex_t* d) {
    lv_area_t cl;
    if (!lv_area_intersect(&cl, area, clip))
        return;
    int32_t r = clamp_radius(area, d->base.radius);
    int32_t w = lv_area_get_width(area), h = lv_area_get_height(area);
    // Opacities multiply on the 0..255 scale: 128 under 128 leaves 64.
    uint32_t bg_opa = (uint32_t)d->base.bg_opa * d->base.opa / 255;
    if (bg_opa >= LV_OPA_MIN) {
        bool hor = d->base.bg_grad_dir == LV_GRAD_DIR_HOR;
        for (int32_t y = cl.y1; y <= cl.y2; y++) {
            lv_color_t row_col = d->base.bg_grad_dir == LV_GRAD_DIR_VER
                                     ? grad_color(d, y - area->y1, h)
                                     : d->base.bg_color;
            /* inside the corner band only the corner columns need coverage */
            bool corner_row = r > 0 && (y < area->y1 + r || y > area->y2 - r);
            // Splits a corner row so that the costly coverage runs only at its ends. For an area
            // 0..99 with radius 10, row 3 is filled from 10 to 89 as one span, and the columns on
            // either side are blended by coverage.
            int32_t in_x1 = corner_row ? LV_MAX(cl.x1, area->x1 + r) : cl.x1;
            int32_t in_x2 = corner_row ? LV_MIN(cl.x2, area->x2 - r) : cl.x2;
            if (corner_row) {
                for (int32_t x = cl.x1; x <= cl.x2; x++) {
                    if (x >= in_x1 && x <= in_x2)
                        continue;
                    uint32_t cov = rr_coverage(area, r, x, y);
                    if (!cov)
                        continue;
                    // Gradient positions count from the area's edge, not the clip's, so redrawing
                    // a part gives the same colours as drawing the whole.
                    lv_color_t col = hor ? grad_color(d, x - area->x1, w) : row_col;
                    blend_px(c, x, y, col, bg_opa * cov / 255, d->base.blend_mode);
                }
            }
            if (hor) {
                for (int32_t x = in_x1; x <= in_x2; x++)
                    blend_px(c, x, y, grad_color(d, x - area->x1, w), bg_opa, d->base.blend_mode);
            } else {
                fill_span(c, y, in_x1, in_x2, row_col, bg_opa, d->base.blend_mode);
            }
        }
    }
    int32_t bw = d->base.border_width;
    uint32_t b_opa = (uint32_t)d->base.border_opa * d->base.opa / 255;
    if (bw > 0 && b_opa >= LV_OPA_MIN && (d->base.border_side & LV_BORDER_SIDE_FULL)) {
        // The border is the outer shape minus this inner one. A side that is not drawn keeps the
        // outer edge here, so no ring is left along it.
        lv_area_t in = *area;
        if (d->base.border_side & LV_BORDER_SIDE_LEFT)
            in.x1 += bw;
        if (d->base.border_side & LV_BORDER_SIDE_RIGHT)
            in.x2 -= bw;
        if (d->base.border_side & LV_BORDER_SIDE_TOP)
            in.y1 += bw;
        if (d->base.border_side & LV_BORDER_SIDE_BOTTOM)
            in.y2 -= bw;
        bool in_valid = in.x1 <= in.x2 && in.y1 <= in.y2;
        // The inner radius shrinks by the border width to keep the ring even round the corner: 10
        // with a border of 3 gives 7. A border thicker than the area leaves no inner shape, and
        // the whole area is painted.
        int32_t ri = in_valid ? clamp_radius(&in, r - bw) : 0;
        for (int32_t y = cl.y1; y <= cl.y2; y++) {
            for (int32_t x = cl.x1; x <= cl.x2; x++) {
                /* the inner part away from every edge is not border */
                if (in_valid && x >= in.x1 + ri && x < in.x2 - ri && y > in.y1 + ri &&
                    y < in.y2 - ri) {
                    // Jumps over the hollow middle, which can hold no border. For an inner area
                    // 3..96 with radius 7, column 10 jumps to 88 and the loop goes on at 89. The
                    // condition above ensures that x never moves back.
                    x = in.x2 - ri - 1;
                    continue;
                }
                uint32_t co = rr_coverage(area, r, x, y);
                if (!co)
                    continue;
                uint32_t ci = in_valid ? rr_coverage(&in, ri, x, y) : 0;
                // Multiplying the outer coverage by what the inner one leaves free smooths both
                // edges: full outside and 102 inside gives 153.
                uint32_t cov = co * (255 - ci) / 255;
                if (cov)
                    blend_px(c, x, y, d->base.border_color, b_opa * cov / 255, d->base.blend_mode);
            }
        }
    }
}

// Clears all the fields before setting the visible defaults. The border is opaque and on all sides
// but has width 0, so it appears once a caller sets a width.
void lv_draw_rect_dsc_init(lv_draw_rect_dsc_t* dsc) {
    memset(dsc, 0, sizeof(*dsc));
    dsc->opa = LV_OPA_COVER;
    dsc->bg_color = lv_color_white();
    dsc->bg_opa = LV_OPA_COVER;
    dsc->border_opa = LV_OPA_COVER;
    dsc->border_side = LV_BORDER_SIDE_FULL;
}

// Only queues the rectangle; lv_draw_execute_layer paints the queue and frees it. The descriptor
// and the area are copied, so the caller may reuse them at once. Adding at the tail keeps call
// order, which decides what lies on top.
void lv_draw_rect(lv_layer_t* layer, const lv_draw_rect_dsc_t* dsc, const lv_area_t* coords) {
    lv_draw_task_t* t = (lv_draw_task_t*)calloc(1, sizeof(lv_draw_task_t));
    if (!t)
        return;
    t->area = *coords;
    t->rect = *dsc;
    lv_draw_task_t** pp = &layer->draw_task_head;
    while (*pp)
        pp = &(*pp)->next;
    *pp = t;
}

static void obj_rect_dsc(const lv_obj_t* obj, lv_part_t part, uint32_t opa, rect_dsc_ex_t* d) {
    memset(d, 0, sizeof(*d));
    d->base.opa = (lv_opa_t)opa;
    d->base.radius = lv_obj_get_style_radius(obj, part);
    d->base.bg_opa = lv_obj_get_style_bg_opa(obj, part);
    /* What the drawing never reads (the colours of an invisible background, a gradient's of a
     * plain one, a missing border's) is not looked up. */
    if ((uint32_t)d->base.bg_opa * d->base.opa / 255 >= LV_OPA_MIN) {
        d->base.bg_color = lv_obj_get_style_bg_color(obj, part);
        d->base.bg_grad_dir = lv_obj_get_style_bg_grad_dir(obj, part);
        if (d->base.bg_grad_dir != LV_GRAD_DIR_NONE) {
            d->base.bg_grad_color = lv_obj_get_style_bg_grad_color(obj, part);
            d->main_stop = lv_obj_get_style_bg_main_stop(obj, part);
            d->grad_stop = lv_obj_get_style_bg_grad_stop(obj, part);
            // Stops that are equal or reversed become one step apart, which turns the gradient
            // into a hard edge after main_stop.
            if (d->grad_stop <= d->main_stop)
                d->grad_stop = d->main_stop + 1;
        }
    }
    d->base.border_width = lv_obj_get_style_border_width(obj, part);
    // Without a border its opacity stays 0 from the memset. Callers that later change the width
    // must start from a descriptor that had one, as draw_obj_content does.
    if (d->base.border_width > 0) {
        d->base.border_color = lv_obj_get_style_border_color(obj, part);
        d->base.border_opa = lv_obj_get_style_border_opa(obj, part);
        d->base.border_side = lv_obj_get_style_border_side(obj, part);
    }
}

/* ---- text ------------------------------------------------------------------------------- */

static int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // Tells draw_label that the colour after a '#' is malformed.
    return -1;
}

/* Draws one glyph and answers its advance (0 for a letter the font lacks). */
static uint16_t draw_glyph(
    draw_ctx_t* c,
    const lv_area_t* clip,
    const lv_font_t* font,
    uint32_t letter,
    uint32_t next,
    int32_t x,
    int32_t y,
    lv_color_t col,
    uint32_t opa
) {
    lv_font_glyph_dsc_t g;
    if (!lv_font_get_glyph_dsc(font, &g, letter, next))
        return 0;
    // The glyph may come from a fallback font, and then the bitmap has to be fetched from that
    // font. The baseline further down still uses the requested font, so mixed letters line up.
    const lv_font_t* rf = g.resolved_font ? g.resolved_font : font;
    // A glyph without pixels, such as a space, still answers its width so that the text moves on.
    if (!rf->get_glyph_bitmap || g.box_w == 0 || g.box_h == 0)
        return g.adv_w;
    const uint8_t* bm = (const uint8_t*)rf->get_glyph_bitmap(&g, nullptr);
    if (!bm)
        return g.adv_w;
    int32_t gx = x + g.ofs_x;
    int32_t gy = y + (font->line_height - font->base_line) - g.box_h - g.ofs_y;
    /* the rows and columns inside the clip */
    const int32_t row1 = LV_MAX(0, clip->y1 - gy), row2 = LV_MIN((int32_t)g.box_h - 1, clip->y2 - gy);
    // Limiting the loops here, rather than testing each pixel, is what keeps the writes below
    // inside the clip.
    const int32_t col1 = LV_MAX(0, clip->x1 - gx), col2 = LV_MIN((int32_t)g.box_w - 1, clip->x2 - gx);
    if (!c->mask_cnt && c->cf == LV_COLOR_FORMAT_L8 && opa >= LV_OPA_MIN) {
        /* one grey for the whole glyph, written along each row */
        const uint8_t l = ctx_luminance(c, col);
        for (int32_t row = row1; row <= row2; row++) {
            uint8_t* p = c->buf + (gy + row - c->buf_area.y1) * c->stride + (gx - c->buf_area.x1);
            // Glyph rows are packed one after another with no padding, one bit per pixel, highest
            // bit first. In a box 5 wide, row 2, column 1 is bit 11: byte 1, mask 0x10.
            uint32_t bit = (uint32_t)(row * g.box_w + col1);
            for (int32_t col_i = col1; col_i <= col2; col_i++, bit++) {
                if (bm[bit >> 3] & (0x80 >> (bit & 7)))
                    p[col_i] = opa >= LV_OPA_MAX ? l : mix8(l, p[col_i], opa);
            }
        }
        return g.adv_w;
    }
    for (int32_t row = row1; row <= row2; row++) {
        const int32_t py = gy + row;
        uint32_t bit = (uint32_t)(row * g.box_w + col1);
        for (int32_t col_i = col1; col_i <= col2; col_i++, bit++) {
            if (bm[bit >> 3] & (0x80 >> (bit & 7)))
                blend_px(c, gx + col_i, py, col, opa, LV_BLEND_MODE_NORMAL);
        }
    }
    return g.adv_w;
}

static void draw_label(draw_ctx_t* c, lv_obj_t* obj, const lv_area_t* clip, uint32_t opa) {
    lv_label_t* label = (lv_label_t*)obj;
    if (!label->text || !label->text[0])
        return;
    const lv_font_t* font = lv_obj_get_style_text_font(obj, LV_PART_MAIN);
    if (!font)
        return;
    uint32_t t_opa = (uint32_t)lv_obj_get_style_text_opa(obj, LV_PART_MAIN) * opa / 255;
    if (t_opa < LV_OPA_MIN)
        return;
    lv_color_t color = lv_obj_get_style_text_color(obj, LV_PART_MAIN);
    int32_t ls = lv_obj_get_style_text_letter_space(obj, LV_PART_MAIN);
    int32_t line_space = lv_obj_get_style_text_line_space(obj, LV_PART_MAIN);
    lv_text_align_t align = lv_obj_get_style_text_align(obj, LV_PART_MAIN);
    lv_area_t content;
    lv_obj_get_content_coords(obj, &content);
    lv_area_t cl;
    if (!lv_area_intersect(&cl, &content, clip))
        return;
    bool recolor = label->recolor;
    int32_t max_w = lv_label_get_wrap_width(obj);
    /* A short text's lines in one pass; a longer one's in a second, into room for all. */
    lv_text_line_t stack_lines[16];
    lv_text_line_t* lines = stack_lines;
    // The return value counts all the lines, even those beyond the 16 that fit, which is how the
    // code below learns that it needs more room and how much.
    uint32_t n = lv_text_break_lines(label->text, font, ls, max_w, recolor, stack_lines, 16);
    if (n > 16) {
        lines = (lv_text_line_t*)malloc(n * sizeof(lv_text_line_t));
        if (!lines)
            return;
        n = lv_text_break_lines(label->text, font, ls, max_w, recolor, lines, n);
    }
    int32_t cw = lv_area_get_width(&content);
    int32_t y = content.y1;
    // Stops at the first line that starts below the clip, so the rest of a long text costs
    // nothing.
    for (uint32_t li = 0; li < n && y <= cl.y2; li++) {
        const lv_text_line_t* ln = &lines[li];
        int32_t x = content.x1;
        // The line's own width decides its start: 40 in a content width of 100 begins 30 from the
        // left when centred and 60 when right-aligned.
        if (align == LV_TEXT_ALIGN_CENTER)
            x += (cw - ln->width) / 2;
        else if (align == LV_TEXT_ALIGN_RIGHT)
            x += cw - ln->width;
        int state = 0;
        lv_color_t rec = color;
        uint32_t i = 0;
        // A line wholly above the clip draws nothing, but y still advances by its height, so the
        // lines after it keep their places.
        if (y + font->line_height > cl.y1) {
            while (i < ln->len) {
                // Remembers the byte where the character began, since lv_text_utf8_next moves i
                // past it and the colour digits are found relative to the '#'.
                uint32_t char_start = i;
                uint32_t ch = lv_text_utf8_next(ln->start, &i);
                if (recolor) {
                    int before = state;
                    if (lv_text_is_cmd(&state, ch)) {
                        // True only on the '#' that opens a command, so the colour is parsed once.
                        // In "#FF8000 hot#" the digits give 255, 128, 0. A bad digit falls back to
                        // the label's own colour.
                        if (before == 0 && state == 1) {
                            /* parse the colour after '#' */
                            const char* p = ln->start + char_start + 1;
                            int v[6];
                            bool ok = true;
                            for (int k = 0; k < 6; k++) {
                                // The index is checked against the line's length, so the digits
                                // are never read from beyond the line.
                                v[k] = (char_start + 1 + k < ln->len) ? hex_digit(p[k]) : -1;
                                if (v[k] < 0)
                                    ok = false;
                            }
                            rec = ok ? lv_color_make(
                                           (uint8_t)(v[0] * 16 + v[1]),
                                           (uint8_t)(v[2] * 16 + v[3]),
                                           (uint8_t)(v[4] * 16 + v[5])
                                       )
                                     : color;
                        }
                        // Characters that belong to the command are neither drawn nor given any
                        // width.
                        continue;
                    }
                }
                uint32_t j = i;
                // Looks one letter ahead, as the font may adjust the advance for the pair. j is a
                // copy, so the loop's own position stays; 0 stands for the end of the line.
                uint32_t nx = j < ln->len ? lv_text_utf8_next(ln->start, &j) : 0;
                lv_color_t cc = (recolor && state == 2) ? rec : color;
                x += draw_glyph(c, &cl, font, ch, nx, x, y, cc, t_opa) + ls;
            }
        }
        y += font->line_height + line_space;
    }
    // Only the larger list comes from malloc; the one on the stack must not be freed.
    if (lines != stack_lines)
        free(lines);
}

/* ---- images ----------------------------------------------------------------------------- */

/* One source pixel: the common formats inline, the others through the decoder's reader. */
static inline lv_color32_t
image_px(const lv_image_pixels_t* px, const uint8_t* row, int32_t x, int32_t y) {
    lv_color32_t c;
    switch (px->header.cf) {
    case LV_COLOR_FORMAT_L8:
        c.red = c.green = c.blue = row[x];
        c.alpha = 255;
        return c;
    case LV_COLOR_FORMAT_A8:
        // This format stores only alpha, so the colour is black unless the style recolours it.
        c.red = c.green = c.blue = 0;
        c.alpha = row[x];
        return c;
    case LV_COLOR_FORMAT_RGB888:
        c.blue = row[x * 3];
        c.green = row[x * 3 + 1];
        c.red = row[x * 3 + 2];
        c.alpha = 255;
        return c;
    case LV_COLOR_FORMAT_XRGB8888:
        c.blue = row[x * 4];
        c.green = row[x * 4 + 1];
        c.red = row[x * 4 + 2];
        c.alpha = 255;
        return c;
    case LV_COLOR_FORMAT_ARGB8888:
        // Premultiplied colours cannot be taken as stored, so they leave the switch and go through
        // lv_image_pixels_get.
        if (!(px->header.flags & LV_IMAGE_FLAGS_PREMULTIPLIED)) {
            c.blue = row[x * 4];
            c.green = row[x * 4 + 1];
            c.red = row[x * 4 + 2];
            c.alpha = row[x * 4 + 3];
            return c;
        }
        break;
    default:
        break;
    }
    return lv_image_pixels_get(px, x, y);
}

// C++ division cuts towards zero, which would squeeze the pixels on both sides of a pivot into the
// same column. Here -3 / 2 gives -2 rather than -1.
static int32_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        q--;
    return (int32_t)q;
}

static void draw_image(draw_ctx_t* c, lv_obj_t* obj, const lv_area_t* clip, uint32_t opa) {
    lv_image_t* img = (lv_image_t*)obj;
    if (!img->src)
        return;
    // lv_image_get_pixels may answer this local or pixels held elsewhere. Only the local is
    // closed, which is why each return after the null check compares px with &tmp first; a new
    // early return must do the same.
    lv_image_pixels_t tmp;
    const lv_image_pixels_t* px = lv_image_get_pixels(img, &tmp);
    if (!px)
        return;
    int32_t w = px->header.w, h = px->header.h;
    uint32_t i_opa = (uint32_t)lv_obj_get_style_image_opa(obj, LV_PART_MAIN) * opa / 255;
    lv_color_t recolor = lv_obj_get_style_image_recolor(obj, LV_PART_MAIN);
    uint32_t recolor_opa = lv_obj_get_style_image_recolor_opa(obj, LV_PART_MAIN);
    lv_area_t content;
    lv_obj_get_content_coords(obj, &content);
    lv_area_t cl;
    if (i_opa < LV_OPA_MIN || w == 0 || h == 0 || !lv_area_intersect(&cl, &content, clip)) {
        if (px == &tmp)
            lv_image_pixels_close(&tmp);
        return;
    }
    int32_t cw = lv_area_get_width(&content), ch = lv_area_get_height(&content);
    int32_t sx = img->scale_x, sy = img->scale_y;
    lv_image_align_t align = (lv_image_align_t)img->align;
    int32_t ix = 0, iy = 0;
    // Scales are in 1/256, so 256 means unchanged: a content width of 100 for an image 50 wide
    // gives 512. The image's own scale is ignored in this mode.
    if (align == LV_IMAGE_ALIGN_STRETCH) {
        sx = cw * 256 / w;
        sy = ch * 256 / h;
        align = LV_IMAGE_ALIGN_TOP_LEFT;
    }
    switch (align) {
    case LV_IMAGE_ALIGN_TOP_MID:
        ix = cw / 2 - w / 2;
        break;
    case LV_IMAGE_ALIGN_TOP_RIGHT:
        ix = cw - w;
        break;
    case LV_IMAGE_ALIGN_BOTTOM_LEFT:
        iy = ch - h;
        break;
    case LV_IMAGE_ALIGN_BOTTOM_MID:
        ix = cw / 2 - w / 2;
        iy = ch - h;
        break;
    case LV_IMAGE_ALIGN_BOTTOM_RIGHT:
        ix = cw - w;
        iy = ch - h;
        break;
    case LV_IMAGE_ALIGN_LEFT_MID:
        iy = ch / 2 - h / 2;
        break;
    case LV_IMAGE_ALIGN_RIGHT_MID:
        ix = cw - w;
        iy = ch / 2 - h / 2;
        break;
    case LV_IMAGE_ALIGN_TOP_LEFT:
        break;
    default: /* centre */
        ix = cw / 2 - w / 2;
        iy = ch / 2 - h / 2;
        break;
    }
    ix += content.x1 + img->offset.x;
    iy += content.y1 + img->offset.y;
    // Nothing is visible at such a scale, and the mapping back to source pixels further down
    // divides by it.
    if (sx <= 0 || sy <= 0) {
        if (px == &tmp)
            lv_image_pixels_close(&tmp);
        return;
    }
    // The source point that stays in place when the image is scaled, the middle unless one has
    // been set.
    int32_t pvx = img->pivot_set ? img->pivot.x : w / 2;
    int32_t pvy = img->pivot_set ? img->pivot.y : h / 2;
    /* transformed extent around the pivot */
    lv_area_t ta;
    // Source edges measured from the pivot, scaled and rounded outwards. For width 10, pivot 5,
    // scale 512 and ix 0, the columns run from 5 - 10 = -5 to 5 + 10 - 1 = 14, 20 in all. Adding
    // 255 rounds the far edge up.
    ta.x1 = ix + pvx + floor_div((int64_t)(0 - pvx) * sx, 256);
    ta.x2 = ix + pvx + floor_div((int64_t)(w - pvx) * sx + 255, 256) - 1;
    ta.y1 = iy + pvy + floor_div((int64_t)(0 - pvy) * sy, 256);
    ta.y2 = iy + pvy + floor_div((int64_t)(h - pvy) * sy + 255, 256) - 1;
    if (!lv_area_intersect(&cl, &cl, &ta)) {
        if (px == &tmp)
            lv_image_pixels_close(&tmp);
        return;
    }
    const bool recolored = recolor_opa >= LV_OPA_MIN;
    const bool grey_argb = c->cf == LV_COLOR_FORMAT_L8 &&
                           px->header.cf == LV_COLOR_FORMAT_ARGB8888 &&
                           !(px->header.flags & LV_IMAGE_FLAGS_PREMULTIPLIED);
    // Remembers the last colour and its recoloured result. The pair starts with black and is
    // computed before the loop, so it already holds for the first pixel.
    lv_color_t recolor_in = lv_color_black(), recolor_out = lv_color_black();
    if (recolored)
        recolor_out = lv_color_mix(recolor, recolor_in, (uint8_t)recolor_opa);
    /* The source column of each target column, worked out once for all rows. */
    constexpr int32_t kColumns = 256;
    int32_t columns[kColumns];
    // The table has a fixed size on the stack; for a wider area the general loop works out each
    // column as it goes.
    const bool column_table = lv_area_get_width(&cl) <= kColumns;
    if (column_table) {
        // Maps the centre of a target pixel back to the source, hence the doubled offset plus 1.
        // With pivot 5, scale 512 and ix 0, column -5 gives 5 + floor(-4.75) = 0 and column 14
        // gives 5 + 4 = 9, the first and last source pixels.
        for (int32_t x = cl.x1; x <= cl.x2; x++)
            columns[x - cl.x1] =
                sx == 256
                    ? x - ix
                    : pvx + floor_div(((int64_t)(x - ix - pvx) * 2 + 1) * 256, 2 * (int64_t)sx);
    }
    for (int32_t y = cl.y1; y <= cl.y2; y++) {
        int32_t srcy =
            sy == 256 ? y - iy
                      : pvy + floor_div(((int64_t)(y - iy - pvy) * 2 + 1) * 256, 2 * (int64_t)sy);
        // Rounding at the edges can point just outside the source, so such rows are skipped, as
        // such columns are below.
        if (srcy < 0 || srcy >= h)
            continue;
        const uint8_t* row = px->data + (uint32_t)srcy * px->stride;
        int32_t x1 = cl.x1, x2 = cl.x2, full1, full2;
        // Finds the masks' effect once per row, so only pixels near rounded corners pay for
        // masked_opa.
        mask_row_span(c, y, &x1, &x2, &full1, &full2);
        if (grey_argb && column_table) {
            /* the common case of an icon on the back display, along the row */
            uint8_t* dst = c->buf + (y - c->buf_area.y1) * c->stride - c->buf_area.x1;
            // dst has been moved back by buf_area.x1, so it can be indexed directly with the
            // display column x.
            for (int32_t x = x1; x <= x2; x++) {
                const int32_t srcx = columns[x - cl.x1];
                if (srcx < 0 || srcx >= w)
                    continue;
                const uint8_t* sp = row + srcx * 4;
                if (sp[3] < LV_OPA_MIN)
                    continue;
                lv_color_t col = rgb(sp[2], sp[1], sp[0]);
                if (recolored) {
                    if (!same_color(col, recolor_in)) {
                        recolor_in = col;
                        recolor_out = lv_color_mix(recolor, col, (uint8_t)recolor_opa);
                    }
                    col = recolor_out;
                }
                // Pixel alpha and image opacity multiply: 128 with 200 leaves 100.
                uint32_t opa = (uint32_t)sp[3] * i_opa / 255;
                if (x < full1 || x > full2)
                    opa = masked_opa(c, x, y, opa);
                if (opa < LV_OPA_MIN)
                    continue;
                const uint8_t l = ctx_luminance(c, col);
                dst[x] = opa >= LV_OPA_MAX ? l : mix8(l, dst[x], opa);
            }
            continue;
        }
        for (int32_t x = x1; x <= x2; x++) {
            int32_t srcx =
                column_table ? columns[x - cl.x1]
                : sx == 256  ? x - ix
                             : pvx + floor_div(((int64_t)(x - ix - pvx) * 2 + 1) * 256, 2 * (int64_t)sx);
            if (srcx < 0 || srcx >= w)
                continue;
            lv_color32_t p = image_px(px, row, srcx, srcy);
            if (p.alpha < LV_OPA_MIN)
                continue;
            lv_color_t col = rgb(p.red, p.green, p.blue);
            if (recolored) {
                /* an icon's pixels mostly share one colour */
                if (!same_color(col, recolor_in)) {
                    recolor_in = col;
                    recolor_out = lv_color_mix(recolor, col, (uint8_t)recolor_opa);
                }
                col = recolor_out;
            }
            uint32_t opa = (uint32_t)p.alpha * i_opa / 255;
            if (x < full1 || x > full2)
                opa = masked_opa(c, x, y, opa);
            // The masks are already in opa, by masked_opa or because the column lies in the full
            // span.
            blend_px_unmasked(c, x, y, col, opa, LV_BLEND_MODE_NORMAL);
        }
    }
    if (px == &tmp)
        lv_image_pixels_close(&tmp);
}

/* ---- bars and scrollbars ---------------------------------------------------------------- */

static void draw_bar_indicator(draw_ctx_t* c, lv_obj_t* obj, const lv_area_t* clip, uint32_t opa) {
    lv_bar_t* bar = (lv_bar_t*)obj;
    lv_area_t content;
    lv_obj_get_content_coords(obj, &content);
    // An empty or reversed range shows no indicator and would otherwise be a divisor of zero or
    // less.
    int32_t range = bar->max_value - bar->min_value;
    if (range <= 0)
        return;
    // The clamp keeps the indicator inside the bar even when the current value lies outside the
    // range.
    int32_t v = LV_CLAMP(bar->min_value, bar->cur_value, bar->max_value) - bar->min_value;
    int32_t cw = lv_area_get_width(&content), ch = lv_area_get_height(&content);
    lv_area_t ind = content;
    // The shape decides the direction: wide or square bars fill from the left, taller ones from
    // the bottom up. A width of 200 with 25 of 100 gives 50 pixels. The 64-bit product avoids
    // overflow with large ranges.
    if (cw >= ch) {
        int32_t len = (int32_t)((int64_t)cw * v / range);
        if (len <= 0)
            return;
        ind.x2 = ind.x1 + len - 1;
    } else {
        int32_t len = (int32_t)((int64_t)ch * v / range);
        if (len <= 0)
            return;
        ind.y1 = ind.y2 - len + 1;
    }
    uint32_t i_opa = opa * lv_obj_get_style_opa(obj, LV_PART_INDICATOR) / 255;
    rect_dsc_ex_t d;
    obj_rect_dsc(obj, LV_PART_INDICATOR, i_opa, &d);
    draw_rect_ex(c, clip, &ind, &d);
}

static void draw_scrollbar(draw_ctx_t* c, lv_obj_t* obj, const lv_area_t* clip, uint32_t opa) {
    if (!lv_obj_has_flag(obj, LV_OBJ_FLAG_SCROLLABLE))
        return;
    lv_scrollbar_mode_t sm = (lv_scrollbar_mode_t)obj->scrollbar_mode;
    if (sm == LV_SCROLLBAR_MODE_OFF || sm == LV_SCROLLBAR_MODE_ACTIVE)
        return;
    if (!(obj->scroll_dir & LV_DIR_VER))
        return;
    int32_t st = lv_obj_get_scroll_top(obj);
    int32_t sb = lv_obj_get_scroll_bottom(obj);
    // AUTO shows the bar only while something is hidden above or below the object.
    bool draw = sm == LV_SCROLLBAR_MODE_ON || (sm == LV_SCROLLBAR_MODE_AUTO && (st > 0 || sb > 0));
    if (!draw)
        return;
    int32_t thickness = lv_obj_get_style_width(obj, LV_PART_SCROLLBAR);
    if (thickness <= 0)
        return;
    int32_t end_space = lv_obj_get_style_pad_top(obj, LV_PART_SCROLLBAR);
    int32_t side_space = lv_obj_get_style_pad_right(obj, LV_PART_SCROLLBAR);
    int32_t obj_h = lv_obj_get_height(obj);
    // Visible height plus what is hidden on either side: 100 with 50 above and 150 below makes
    // 300. Negative distances, from scrolling past an end, count as 0.
    int32_t content_h = obj_h + LV_MAX(st, 0) + LV_MAX(sb, 0);
    lv_area_t a;
    a.x2 = obj->coords.x2 - side_space;
    a.x1 = a.x2 - thickness + 1;
    int32_t avail = obj_h - end_space * 2;
    // The thumb takes the visible share of the track: 100 * 100 / 300 = 33 when there is no end
    // space.
    int32_t sb_h = content_h > 0 ? (int32_t)((int64_t)avail * obj_h / content_h) : avail;
    int32_t min_size = LV_MAX(thickness, 8);
    // Long content would shrink the thumb to almost nothing, so it has a minimum length, which
    // itself may not exceed the track.
    if (sb_h < min_size)
        sb_h = LV_MIN(min_size, avail);
    int32_t rem = avail - sb_h;
    int32_t scroll_h = content_h - obj_h;
    // With nothing to scroll, which mode ON still draws, the thumb fills the track and the
    // division below is avoided.
    if (scroll_h <= 0) {
        a.y1 = obj->coords.y1 + end_space;
        a.y2 = obj->coords.y2 - end_space;
    } else {
        // Spreads the free track over the scroll distance. In the same example, 67 free pixels
        // with 50 of 200 scrolled put the thumb 16 down.
        int32_t y = (int32_t)((int64_t)rem * LV_MAX(st, 0) / scroll_h);
        a.y1 = obj->coords.y1 + end_space + y;
        a.y2 = a.y1 + sb_h - 1;
    }
    uint32_t s_opa = opa * lv_obj_get_style_opa(obj, LV_PART_SCROLLBAR) / 255;
    rect_dsc_ex_t d;
    obj_rect_dsc(obj, LV_PART_SCROLLBAR, s_opa, &d);
    draw_rect_ex(c, clip, &a, &d);
}

/* ---- object tree ------------------------------------------------------------------------ */

static void draw_obj(draw_ctx_t* c, lv_obj_t* obj, const lv_area_t* parent_clip);

static void draw_obj_content(
    draw_ctx_t* c, lv_obj_t* obj, const lv_area_t* clip, const lv_area_t* parent_clip
) {
    uint32_t opa = lv_obj_get_style_opa_recursive(obj, LV_PART_MAIN);
    if (opa < LV_OPA_MIN)
        return;
    rect_dsc_ex_t d;
    obj_rect_dsc(obj, LV_PART_MAIN, opa, &d);
    bool border_post = lv_obj_get_style_border_post(obj, LV_PART_MAIN);
    int32_t bw = d.base.border_width;
    // A border marked as post must lie over the children, so the first pass draws without it. bw
    // keeps the width for the second pass at the end.
    if (border_post)
        d.base.border_width = 0;
    draw_rect_ex(c, clip, &obj->coords, &d);
    if (lv_obj_has_class(obj, &lv_label_class))
        draw_label(c, obj, clip, opa);
    else if (lv_obj_has_class(obj, &lv_image_class))
        draw_image(c, obj, clip, opa);
    else if (lv_obj_has_class(obj, &lv_bar_class))
        draw_bar_indicator(c, obj, clip, opa);
    // The mask is pushed after the object's own content, so it cuts only the children. The
    // object's background already has rounded corners, and masking it as well would thin its edge
    // twice.
    bool clip_corner = lv_obj_get_style_clip_corner(obj, LV_PART_MAIN) && d.base.radius > 0;
    if (clip_corner && c->mask_cnt < MAX_MASKS) {
        c->masks[c->mask_cnt].area = obj->coords;
        c->masks[c->mask_cnt].radius = clamp_radius(&obj->coords, d.base.radius);
        c->mask_cnt++;
    } else {
        // Records that nothing was pushed, so the pop after the children stays in step with the
        // stack.
        clip_corner = false;
    }
    /* children are clipped to this object unless it lets them overflow */
    const lv_area_t* child_clip = (obj->flags & LV_OBJ_FLAG_OVERFLOW_VISIBLE) ? parent_clip : clip;
    for (uint32_t i = 0; i < obj->child_cnt; i++)
        draw_obj(c, obj->children[i], child_clip);
    if (clip_corner)
        c->mask_cnt--;
    // Comes after the children and after the pop, so the bar lies over them and this object's own
    // mask does not cut it.
    draw_scrollbar(c, obj, clip, opa);
    if (border_post && bw > 0) {
        d.base.border_width = bw;
        // The background must be off in this pass, or it would paint over the children.
        d.base.bg_opa = 0;
        draw_rect_ex(c, clip, &obj->coords, &d);
    }
}

static void draw_obj(draw_ctx_t* c, lv_obj_t* obj, const lv_area_t* parent_clip) {
    if (obj->flags & LV_OBJ_FLAG_HIDDEN)
        return;
    lv_area_t oc;
    // An object outside the clip ends the walk for its whole subtree, unless its children may
    // overflow it. Those are then tested against the parent's clip instead.
    if (!lv_area_intersect(&oc, &obj->coords, parent_clip)) {
        if (!(obj->flags & LV_OBJ_FLAG_OVERFLOW_VISIBLE))
            return;
        oc.x1 = oc.y1 = 0; /* only the children can show */
        oc.x2 = oc.y2 = -1;
    }
    lv_blend_mode_t mode = lv_obj_get_style_blend_mode(obj, LV_PART_MAIN);
    if (mode == LV_BLEND_MODE_NORMAL) {
        draw_obj_content(c, obj, &oc, parent_clip);
        return;
    }
    /* other blend modes: draw the object into a layer, then blend the layer */
    int32_t w = lv_area_get_width(&oc), h = lv_area_get_height(&oc);
    // Four zeroed bytes per pixel make the layer fully transparent, so put_px can tell untouched
    // pixels from drawn ones.
    uint8_t* buf = (uint8_t*)calloc((size_t)w * h, 4);
    if (!buf)
        return;
    draw_ctx_t sub;
    // The layer starts with no masks. Those of the ancestors are applied once, when blend_px
    // copies the layer back through c.
    memset(&sub, 0, sizeof(sub));
    sub.buf = buf;
    sub.stride = (uint32_t)w * 4;
    sub.cf = LV_COLOR_FORMAT_ARGB8888;
    sub.buf_area = oc;
    // oc is passed as the parent's clip too, so even overflowing children stay inside the layer's
    // buffer.
    draw_obj_content(&sub, obj, &oc, &oc);
    for (int32_t y = 0; y < h; y++) {
        for (int32_t x = 0; x < w; x++) {
            const uint8_t* p = buf + (y * w + x) * 4;
            if (p[3] < LV_OPA_MIN)
                continue;
            // The layer's alpha already holds the object's opacity and smooth edges, so it serves
            // as the opacity and only the blend mode is applied here.
            blend_px(c, oc.x1 + x, oc.y1 + y, lv_color_make(p[2], p[1], p[0]), p[3], mode);
        }
    }
    free(buf);
}

typedef struct {
    lv_display_t* disp;
    const lv_area_t* area;
} render_job_t;

static void render_job(void* arg) {
    render_job_t* j = (render_job_t*)arg;
    lv_display_t* disp = j->disp;
    draw_ctx_t c;
    memset(&c, 0, sizeof(c));
    c.buf = disp->buf1;
    c.cf = disp->color_format;
    // Rows span the full display width, because buf1 holds a whole frame even when only a small
    // area is drawn.
    c.stride = (uint32_t)disp->hor_res * lv_color_format_get_size(c.cf);
    lv_area_set(&c.buf_area, 0, 0, disp->hor_res - 1, disp->ver_res - 1);
    const lv_area_t* a = j->area;
    uint32_t px = lv_color_format_get_size(c.cf);
    // Clears just the area to be redrawn, since what lies outside it must survive from earlier
    // refreshes.
    for (int32_t y = a->y1; y <= a->y2; y++)
        memset(c.buf + y * c.stride + a->x1 * px, 0, lv_area_get_width(a) * px);
    // Painted from bottom to top, so the system layer covers everything else.
    lv_obj_t* roots[4] = {disp->bottom_layer, disp->act_scr, disp->top_layer, disp->sys_layer};
    for (int i = 0; i < 4; i++)
        if (roots[i])
            draw_obj(&c, roots[i], a);
}

void lv_draw_render_display_area(lv_display_t* disp, const lv_area_t* area) {
    render_job_t j = {disp, area};
    lv_draw_run(render_job, &j);
}

static void layer_job(void* arg) {
    lv_layer_t* layer = (lv_layer_t*)arg;
    lv_draw_buf_t* b = layer->draw_buf;
    draw_ctx_t c;
    memset(&c, 0, sizeof(c));
    c.buf = b->data;
    c.stride = b->header.stride;
    c.cf = (lv_color_format_t)b->header.cf;
    c.buf_area = layer->buf_area;
    lv_area_t clip;
    // Drawing is limited to both the layer's clip and its buffer, which keeps the unchecked pixel
    // writes in bounds.
    if (!lv_area_intersect(&clip, &layer->_clip_area, &layer->buf_area))
        return;
    for (lv_draw_task_t* t = layer->draw_task_head; t; t = t->next) {
        rect_dsc_ex_t d;
        memset(&d, 0, sizeof(d));
        d.base = t->rect;
        // The public descriptor carries no stops, so a gradient runs over the whole length.
        d.main_stop = 0;
        d.grad_stop = 255;
        draw_rect_ex(&c, &clip, &t->area, &d);
    }
}

void lv_draw_execute_layer(lv_layer_t* layer) {
    // Without a buffer nothing is painted, but the queue below is still freed.
    if (layer->draw_buf && layer->draw_buf->data)
        lv_draw_run(layer_job, layer);
    lv_draw_task_t* t = layer->draw_task_head;
    while (t) {
        // Read before the free, as the task is gone afterwards. Clearing the head at the end lets
        // the layer take new tasks.
        lv_draw_task_t* n = t->next;
        free(t);
        t = n;
    }
    layer->draw_task_head = nullptr;
}
