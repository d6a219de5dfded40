/* Displays: screens and layers, invalid areas, the refresh timer and the flush hand-over. */

#include "lv_internal.h"

// Runs on each period of the timer that lv_display_create makes. Drawing requests only queue
// rectangles through lv_inv_area; the pixels appear when this callback or lv_refr_now reaches
// refresh_display, which updates the layout, renders the queued areas into buf1 and hands that
// buffer to flush_cb.
static void refr_timer_cb(lv_timer_t* t);

// A parentless object becomes a screen, one of the four roots a display draws. With strip set it
// loses its styles, its clickable flag and its scrollbar, so a layer above the active screen
// neither paints over it nor takes the presses meant for it.
static lv_obj_t* create_layer(lv_display_t* disp, bool strip) {
    lv_obj_t* o = lv_obj_create(nullptr);
    (void)disp;
    if (strip) {
        lv_obj_remove_style_all(o);
        lv_obj_remove_flag(o, LV_OBJ_FLAG_CLICKABLE);
        lv_obj_set_scrollbar_mode(o, LV_SCROLLBAR_MODE_OFF);
    }
    return o;
}

lv_display_t* lv_display_create(int32_t hor_res, int32_t ver_res) {
    lv_display_t* disp = (lv_display_t*)calloc(1, sizeof(lv_display_t));
    if (!disp)
        return nullptr;
    disp->hor_res = hor_res;
    disp->ver_res = ver_res;
    disp->color_format = LV_COLOR_FORMAT_NATIVE;
    disp->render_mode = LV_DISPLAY_RENDER_MODE_PARTIAL;
    /* append, so the list keeps creation order */
    lv_display_t** pp = &lv_global.disp_head;
    while (*pp)
        pp = &(*pp)->next;
    *pp = disp;
    lv_display_t* prev_default = lv_global.disp_default;
    // lv_obj_create(nullptr) takes no display argument, so the new display has to be the default
    // while its four roots are created. Moving this below the create_layer calls would tie them to
    // another display.
    lv_global.disp_default = disp;
    disp->bottom_layer = create_layer(disp, true);
    disp->act_scr = create_layer(disp, false);
    disp->top_layer = create_layer(disp, true);
    disp->sys_layer = create_layer(disp, true);
    // A display that was the default before stays so; the new one keeps the role only when there
    // was none.
    lv_global.disp_default = prev_default ? prev_default : disp;
    disp->refr_timer = lv_timer_create(refr_timer_cb, LV_DEF_REFR_PERIOD, disp);
    lv_area_t a = {0, 0, hor_res - 1, ver_res - 1};
    lv_inv_area(disp, &a);
    return disp;
}

void lv_display_delete(lv_display_t* disp) {
    if (!disp)
        return;
    // A count this negative makes lv_inv_area return at once, so deleting the screens queues
    // nothing on a display that is going away.
    disp->inv_en_cnt = -1000;
    // The loop relies on each deletion taking the screen off the list through
    // lv_display_remove_screen. Going from the last entry leaves that function no entries to
    // shift.
    while (disp->screen_cnt)
        lv_obj_delete(disp->screens[disp->screen_cnt - 1]);
    lv_timer_delete(disp->refr_timer);
    lv_event_list_clear(&disp->event_list);
    lv_display_t** pp = &lv_global.disp_head;
    while (*pp && *pp != disp)
        pp = &(*pp)->next;
    if (*pp)
        *pp = disp->next;
    if (lv_global.disp_default == disp)
        lv_global.disp_default = lv_global.disp_head;
    if (lv_global.disp_refreshing == disp)
        lv_global.disp_refreshing = nullptr;
    // Only the screen array is freed with the display; the drawing buffer given to
    // lv_display_set_buffers is left to whoever supplied it.
    free(disp->screens);
    free(disp);
}

void lv_display_add_screen(lv_display_t* disp, lv_obj_t* scr) {
    lv_obj_t** n = (lv_obj_t**)realloc(disp->screens, (disp->screen_cnt + 1) * sizeof(lv_obj_t*));
    if (!n)
        return;
    disp->screens = n;
    disp->screens[disp->screen_cnt++] = scr;
}

void lv_display_remove_screen(lv_display_t* disp, lv_obj_t* scr) {
    for (uint32_t i = 0; i < disp->screen_cnt; i++) {
        if (disp->screens[i] == scr) {
            memmove(
                &disp->screens[i],
                &disp->screens[i + 1],
                (disp->screen_cnt - i - 1) * sizeof(lv_obj_t*)
            );
            disp->screen_cnt--;
            break;
        }
    }
    // A removed root must not stay reachable through these four pointers. render_job skips a root
    // that is null.
    if (disp->act_scr == scr)
        disp->act_scr = nullptr;
    if (disp->top_layer == scr)
        disp->top_layer = nullptr;
    if (disp->sys_layer == scr)
        disp->sys_layer = nullptr;
    if (disp->bottom_layer == scr)
        disp->bottom_layer = nullptr;
}

bool lv_display_is_root_shown(lv_display_t* disp, const lv_obj_t* root) {
    return root == disp->act_scr || root == disp->top_layer || root == disp->sys_layer ||
           root == disp->bottom_layer;
}

void lv_display_set_default(lv_display_t* disp) {
    lv_global.disp_default = disp;
}

lv_display_t* lv_display_get_default(void) {
    return lv_global.disp_default;
}

lv_display_t* lv_display_get_next(lv_display_t* disp) {
    // Null starts the walk at the head and the last display answers null, so a loop can feed each
    // result back in.
    return disp ? disp->next : lv_global.disp_head;
}

void lv_display_set_flush_cb(lv_display_t* disp, lv_display_flush_cb_t flush_cb) {
    disp->flush_cb = flush_cb;
}

void lv_display_flush_ready(lv_display_t* disp) {
    // Releases refresh_display, which polls this flag after calling flush_cb. Until this is
    // called, that refresh does not return.
    disp->flushing = 0;
}

bool lv_display_flush_is_last(lv_display_t* disp) {
    (void)disp;
    return true;
}

void lv_display_set_color_format(lv_display_t* disp, lv_color_format_t color_format) {
    disp->color_format = color_format;
    lv_area_t a = {0, 0, disp->hor_res - 1, disp->ver_res - 1};
    lv_inv_area(disp, &a);
}

lv_color_format_t lv_display_get_color_format(lv_display_t* disp) {
    return disp->color_format;
}

void lv_display_set_buffers(
    lv_display_t* disp,
    void* buf1,
    void* buf2,
    uint32_t buf_size,
    lv_display_render_mode_t render_mode
) {
    (void)buf2;
    // The buffer is kept by pointer and must outlive its use. refresh_display draws only if it
    // holds a full frame, whatever the render mode: 320 x 240 pixels of 3 bytes need 230400 bytes.
    disp->buf1 = (uint8_t*)buf1;
    disp->buf_size = buf_size;
    disp->render_mode = render_mode;
    lv_area_t a = {0, 0, disp->hor_res - 1, disp->ver_res - 1};
    lv_inv_area(disp, &a);
}

void lv_display_set_user_data(lv_display_t* disp, void* user_data) {
    disp->user_data = user_data;
}

void* lv_display_get_user_data(lv_display_t* disp) {
    return disp->user_data;
}

static lv_display_t* disp_or_default(const lv_display_t* disp) {
    return disp ? (lv_display_t*)disp : lv_global.disp_default;
}

int32_t lv_display_get_horizontal_resolution(const lv_display_t* disp) {
    lv_display_t* d = disp_or_default(disp);
    return d ? d->hor_res : 0;
}

int32_t lv_display_get_vertical_resolution(const lv_display_t* disp) {
    lv_display_t* d = disp_or_default(disp);
    return d ? d->ver_res : 0;
}

int32_t lv_display_get_dpi(const lv_display_t* disp) {
    (void)disp;
    return LV_DPI_DEF;
}

lv_obj_t* lv_display_get_screen_active(lv_display_t* disp) {
    lv_display_t* d = disp_or_default(disp);
    return d ? d->act_scr : nullptr;
}

lv_obj_t* lv_display_get_layer_top(lv_display_t* disp) {
    lv_display_t* d = disp_or_default(disp);
    return d ? d->top_layer : nullptr;
}

lv_obj_t* lv_display_get_layer_sys(lv_display_t* disp) {
    lv_display_t* d = disp_or_default(disp);
    return d ? d->sys_layer : nullptr;
}

lv_obj_t* lv_display_get_layer_bottom(lv_display_t* disp) {
    lv_display_t* d = disp_or_default(disp);
    return d ? d->bottom_layer : nullptr;
}

lv_obj_t* lv_screen_active(void) {
    return lv_display_get_screen_active(nullptr);
}

lv_obj_t* lv_layer_top(void) {
    return lv_display_get_layer_top(nullptr);
}

lv_obj_t* lv_layer_sys(void) {
    return lv_display_get_layer_sys(nullptr);
}

lv_obj_t* lv_layer_bottom(void) {
    return lv_display_get_layer_bottom(nullptr);
}

void lv_screen_load(lv_obj_t* scr) {
    lv_display_t* d = lv_obj_get_display(scr);
    if (!d)
        return;
    // The screen shown before is not deleted here; it stays in the display's list and can be
    // loaded again.
    d->act_scr = scr;
    lv_obj_mark_layout_as_dirty(scr);
    lv_area_t a = {0, 0, d->hor_res - 1, d->ver_res - 1};
    lv_inv_area(d, &a);
}

void lv_display_set_theme(lv_display_t* disp, lv_theme_t* th) {
    lv_display_t* d = disp_or_default(disp);
    if (!d)
        return;
    d->theme = th;
    if (th)
        th->disp = d;
    /* the active screen, still empty, takes the new theme (the layers stay unstyled) */
    if (d->act_scr && d->act_scr->child_cnt == 0)
        lv_theme_apply(d->act_scr);
}

lv_theme_t* lv_display_get_theme(lv_display_t* disp) {
    lv_display_t* d = disp_or_default(disp);
    return d ? d->theme : nullptr;
}

lv_event_dsc_t* lv_display_add_event_cb(
    lv_display_t* disp, lv_event_cb_t event_cb, lv_event_code_t filter, void* user_data
) {
    return lv_event_list_add(&disp->event_list, event_cb, filter, user_data);
}

uint32_t lv_display_remove_event_cb_with_user_data(
    lv_display_t* disp, lv_event_cb_t event_cb, void* user_data
) {
    return lv_event_list_remove(&disp->event_list, event_cb, user_data, true);
}

lv_result_t lv_display_send_event(lv_display_t* disp, lv_event_code_t code, void* param) {
    lv_event_t e;
    memset(&e, 0, sizeof(e));
    e.current_target = disp;
    e.original_target = disp;
    e.code = code;
    e.param = param;
    return lv_event_list_send(&disp->event_list, &e);
}

lv_timer_t* lv_display_get_refr_timer(lv_display_t* disp) {
    return disp_or_default(disp)->refr_timer;
}

void lv_display_enable_invalidation(lv_display_t* disp, bool en) {
    lv_display_t* d = disp_or_default(disp);
    // A counter rather than a switch, so calls nest: two disables give -2, and the first enable,
    // reaching -1, still leaves invalidation off.
    d->inv_en_cnt += en ? 1 : -1;
}

bool lv_display_is_invalidation_enabled(lv_display_t* disp) {
    return disp_or_default(disp)->inv_en_cnt >= 0;
}

void lv_inv_area(lv_display_t* disp, const lv_area_t* area_p) {
    disp = disp_or_default(disp);
    if (!disp || disp->inv_en_cnt < 0)
        return;
    lv_area_t scr = {0, 0, disp->hor_res - 1, disp->ver_res - 1};
    if (!area_p) {
        disp->inv_p = 0;
        return;
    }
    lv_area_t a;
    if (!lv_area_intersect(&a, area_p, &scr))
        return;
    // An area inside a queued one adds nothing. The reverse case, a new area that swallows older
    // ones, is left to join_areas.
    for (uint32_t i = 0; i < disp->inv_p; i++)
        if (lv_area_is_in(&a, &disp->inv_areas[i], 0))
            return;
    // A full list collapses to one entry for the whole screen: more pixels to draw, but no change
    // is lost.
    if (disp->inv_p == LV_INV_BUF_SIZE) {
        disp->inv_p = 1;
        disp->inv_areas[0] = scr;
        return;
    }
    disp->inv_areas[disp->inv_p++] = a;
}

void lv_refr_set_disp_refreshing(lv_display_t* disp) {
    lv_global.disp_refreshing = disp;
}

lv_display_t* lv_refr_get_disp_refreshing(void) {
    return lv_global.disp_refreshing;
}

/* Merges overlapping or touching areas when the union is not much larger than the parts. */
static uint32_t join_areas(lv_area_t* areas, uint32_t n) {
    // A join can make the larger area mergeable with others, so the search starts again after each
    // one. n falls by one every time, which bounds the loop.
    bool joined = true;
    while (joined) {
        joined = false;
        for (uint32_t i = 0; i < n && !joined; i++) {
            for (uint32_t j = i + 1; j < n && !joined; j++) {
                lv_area_t u = {
                    LV_MIN(areas[i].x1, areas[j].x1),
                    LV_MIN(areas[i].y1, areas[j].y1),
                    LV_MAX(areas[i].x2, areas[j].x2),
                    LV_MAX(areas[i].y2, areas[j].y2)};
                lv_area_t tmp;
                bool touch = lv_area_intersect(&tmp, &areas[i], &areas[j]) ||
                             (areas[i].x2 + 1 >= areas[j].x1 && areas[j].x2 + 1 >= areas[i].x1 &&
                              areas[i].y2 + 1 >= areas[j].y1 && areas[j].y2 + 1 >= areas[i].y1);
                int64_t su = (int64_t)lv_area_get_width(&u) * lv_area_get_height(&u);
                int64_t s1 = (int64_t)lv_area_get_width(&areas[i]) * lv_area_get_height(&areas[i]);
                int64_t s2 = (int64_t)lv_area_get_width(&areas[j]) * lv_area_get_height(&areas[j]);
                // Two 10 x 10 squares side by side give 200 <= 100 + 100 and join. Two that meet
                // only at a corner span 20 x 20, and 400 > 200 keeps them apart, since joining
                // would redraw pixels nobody asked for.
                if (touch && su <= s1 + s2) {
                    areas[i] = u;
                    areas[j] = areas[n - 1];
                    n--;
                    joined = true;
                }
            }
        }
    }
    return n;
}

static void refresh_display(lv_display_t* disp) {
    // Layout comes first because moving objects can queue further areas, which then belong to this
    // refresh.
    lv_layout_update_display(disp);
    if (disp->inv_p == 0 || !disp->buf1 || !disp->flush_cb)
        return;
    uint32_t bpp = lv_color_format_get_size(disp->color_format);
    // bpp counts bytes here. A buffer too small for a full frame ends the refresh with the areas
    // still queued.
    if ((uint32_t)(disp->hor_res * disp->ver_res) * bpp > disp->buf_size)
        return;
    lv_display_send_event(disp, LV_EVENT_REFR_START, nullptr);
    lv_area_t areas[LV_INV_BUF_SIZE];
    uint32_t n = disp->inv_p;
    // The list is copied and emptied before drawing, so an area queued during rendering waits for
    // the next refresh instead of being lost.
    memcpy(areas, disp->inv_areas, n * sizeof(lv_area_t));
    disp->inv_p = 0;
    n = join_areas(areas, n);
    lv_display_t* prev = lv_global.disp_refreshing;
    lv_global.disp_refreshing = disp;
    lv_display_send_event(disp, LV_EVENT_RENDER_START, nullptr);
    // Grows to enclose all the areas, so one flush carries them. Pixels between them are still
    // right, because buf1 holds the full frame and only the queued areas are redrawn.
    lv_area_t bbox = areas[0];
    for (uint32_t i = 0; i < n; i++) {
        lv_draw_render_display_area(disp, &areas[i]);
        bbox.x1 = LV_MIN(bbox.x1, areas[i].x1);
        bbox.y1 = LV_MIN(bbox.y1, areas[i].y1);
        bbox.x2 = LV_MAX(bbox.x2, areas[i].x2);
        bbox.y2 = LV_MAX(bbox.y2, areas[i].y2);
    }
    lv_display_send_event(disp, LV_EVENT_RENDER_READY, nullptr);
    /* direct mode with one buffer: one flush per refresh, covering every area drawn */
    disp->flushing = 1;
    lv_display_send_event(disp, LV_EVENT_FLUSH_START, &bbox);
    // flushing is set before this call because flush_cb may call lv_display_flush_ready before it
    // returns. Set afterwards, the flag would never be cleared again and the loop below would wait
    // for good.
    disp->flush_cb(disp, &bbox, disp->buf1);
    while (disp->flushing)
        lv_delay_ms(1);
    lv_display_send_event(disp, LV_EVENT_FLUSH_FINISH, &bbox);
    lv_global.disp_refreshing = prev;
    lv_display_send_event(disp, LV_EVENT_REFR_READY, nullptr);
}

static void refr_timer_cb(lv_timer_t* t) {
    refresh_display((lv_display_t*)lv_timer_get_user_data(t));
}

void lv_refr_now(lv_display_t* disp) {
    if (disp) {
        refresh_display(disp);
        return;
    }
    for (lv_display_t* d = lv_global.disp_head; d; d = d->next)
        refresh_display(d);
}
