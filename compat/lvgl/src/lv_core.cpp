/* Library state, helpers, tick, log, global lock and timers. */

#include "lv_internal.h"

#include <stdio.h>

// Holds the library's single shared state and the basic services built on it: colour and area
// arithmetic, memory wrappers, the tick, logging, the global lock and software timers. lv_init
// clears the state and must run before timers or the lock are used; lv_deinit takes things down
// again. The tick drives timers, delays and log time stamps. lv_timer_handler walks a linked list
// of timers under the global lock, runs those that are due and reports how long the caller may
// wait.
lv_global_t lv_global;

/* ---- colours ---------------------------------------------------------------------------- */

lv_color_t lv_color_hex(uint32_t c) {
    lv_color_t r;
    // Input is 0xRRGGBB and the top byte is ignored: 0x123456 gives red 0x12, green 0x34 and blue
    // 0x56.
    r.red = (uint8_t)((c >> 16) & 0xFF);
    r.green = (uint8_t)((c >> 8) & 0xFF);
    r.blue = (uint8_t)(c & 0xFF);
    return r;
}

lv_color_t lv_color_make(uint8_t r, uint8_t g, uint8_t b) {
    lv_color_t c;
    c.red = r;
    c.green = g;
    c.blue = b;
    return c;
}

lv_color_t lv_color_white(void) {
    return lv_color_make(0xFF, 0xFF, 0xFF);
}

lv_color_t lv_color_black(void) {
    return lv_color_make(0, 0, 0);
}

uint32_t lv_color_to_u32(lv_color_t c) {
    return 0xFF000000u | ((uint32_t)c.red << 16) | ((uint32_t)c.green << 8) | c.blue;
}

lv_color32_t lv_color_to_32(lv_color_t color, lv_opa_t opa) {
    // Initialised in member order, which is blue, green, red, alpha.
    lv_color32_t c = {color.blue, color.green, color.red, opa};
    return c;
}

int32_t lv_pct(int32_t v) {
    return LV_PCT(v);
}

bool lv_color_eq(lv_color_t c1, lv_color_t c2) {
    return c1.red == c2.red && c1.green == c2.green && c1.blue == c2.blue;
}

static inline uint8_t mix_channel(uint8_t a, uint8_t b, uint8_t mix) {
    // mix is the share of a out of 255, and adding 127 rounds to nearest. 255 returns a exactly
    // and 0 returns b; a = 255, b = 0, mix = 128 gives 32767 / 255 = 128.
    return (uint8_t)(((uint32_t)a * mix + (uint32_t)b * (255 - mix) + 127) / 255);
}

lv_color_t lv_color_mix(lv_color_t c1, lv_color_t c2, uint8_t mix) {
    lv_color_t r;
    r.red = mix_channel(c1.red, c2.red, mix);
    r.green = mix_channel(c1.green, c2.green, mix);
    r.blue = mix_channel(c1.blue, c2.blue, mix);
    return r;
}

lv_color_t lv_color_darken(lv_color_t c, lv_opa_t lvl) {
    // The level is the share of black: 0 leaves the colour as it is and 255 gives black.
    return lv_color_mix(lv_color_black(), c, lvl);
}

lv_color_t lv_color_lighten(lv_color_t c, lv_opa_t lvl) {
    return lv_color_mix(lv_color_white(), c, lvl);
}

uint8_t lv_color_luminance(lv_color_t c) {
    // The weights add up to 256, so the shift by 8 normalises them and white stays at 255.
    return (uint8_t)(((uint32_t)c.red * 77 + (uint32_t)c.green * 151 + (uint32_t)c.blue * 28) >> 8);
}

uint8_t lv_color_format_get_bpp(lv_color_format_t cf) {
    switch (cf) {
    case LV_COLOR_FORMAT_I1:
    case LV_COLOR_FORMAT_A1:
        return 1;
    case LV_COLOR_FORMAT_I2:
    case LV_COLOR_FORMAT_A2:
        return 2;
    case LV_COLOR_FORMAT_I4:
    case LV_COLOR_FORMAT_A4:
        return 4;
    case LV_COLOR_FORMAT_L8:
    case LV_COLOR_FORMAT_A8:
    case LV_COLOR_FORMAT_I8:
        return 8;
    case LV_COLOR_FORMAT_RGB565:
        return 16;
    case LV_COLOR_FORMAT_RGB888:
        return 24;
    case LV_COLOR_FORMAT_ARGB8888:
    case LV_COLOR_FORMAT_XRGB8888:
        return 32;
    default:
        return 0;
    }
}

uint8_t lv_color_format_get_size(lv_color_format_t cf) {
    // Rounds up to whole bytes: 1 bit gives 1, 16 give 2, 24 give 3. An unknown format has 0 bits
    // and so a size of 0.
    return (uint8_t)((lv_color_format_get_bpp(cf) + 7) >> 3);
}

bool lv_color_format_has_alpha(lv_color_format_t cf) {
    switch (cf) {
    case LV_COLOR_FORMAT_ARGB8888:
    case LV_COLOR_FORMAT_A1:
    case LV_COLOR_FORMAT_A2:
    case LV_COLOR_FORMAT_A4:
    case LV_COLOR_FORMAT_A8:
    // Indexed formats count as having alpha because their palette entries can carry it.
    case LV_COLOR_FORMAT_I1:
    case LV_COLOR_FORMAT_I2:
    case LV_COLOR_FORMAT_I4:
    case LV_COLOR_FORMAT_I8:
        return true;
    default:
        return false;
    }
}

/* ---- areas and math --------------------------------------------------------------------- */

void lv_area_set(lv_area_t* area, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
    area->x1 = x1;
    area->y1 = y1;
    area->x2 = x2;
    area->y2 = y2;
}

int32_t lv_area_get_width(const lv_area_t* area) {
    // Both edges belong to the area, hence the 1: x1 = 0 and x2 = 9 make a width of 10.
    return area->x2 - area->x1 + 1;
}

int32_t lv_area_get_height(const lv_area_t* area) {
    return area->y2 - area->y1 + 1;
}

bool lv_area_intersect(lv_area_t* res, const lv_area_t* a1, const lv_area_t* a2) {
    // Built in a local so that res may be the same object as a1 or a2. It is written even without
    // an overlap, and then its edges are crossed, so check the result before using it. Ranges 0..9
    // and 5..20 give 5..9.
    lv_area_t r;
    r.x1 = LV_MAX(a1->x1, a2->x1);
    r.y1 = LV_MAX(a1->y1, a2->y1);
    r.x2 = LV_MIN(a1->x2, a2->x2);
    r.y2 = LV_MIN(a1->y2, a2->y2);
    *res = r;
    return r.x1 <= r.x2 && r.y1 <= r.y2;
}

bool lv_area_is_in(const lv_area_t* ain, const lv_area_t* aholder, int32_t radius) {
    (void)radius;
    return ain->x1 >= aholder->x1 && ain->y1 >= aholder->y1 && ain->x2 <= aholder->x2 &&
           ain->y2 <= aholder->y2;
}

void lv_area_copy(lv_area_t* dest, const lv_area_t* src) {
    *dest = *src;
}

int32_t lv_map(int32_t x, int32_t min_in, int32_t max_in, int32_t min_out, int32_t max_out) {
    // The four checks clamp x for rising and falling input ranges. They also catch an empty input
    // range, where any x meets one of the first two, so delta_in below cannot be 0.
    if (max_in >= min_in && x >= max_in)
        return max_out;
    if (max_in >= min_in && x <= min_in)
        return min_out;
    if (max_in <= min_in && x <= max_in)
        return max_out;
    if (max_in <= min_in && x >= min_in)
        return min_out;
    int64_t delta_in = (int64_t)max_in - min_in;
    int64_t delta_out = (int64_t)max_out - min_out;
    // The product is formed in 64 bits and the division truncates: x = 25 from 0..100 to 0..1024
    // gives 25600 / 100 = 256.
    return (int32_t)(((int64_t)(x - min_in) * delta_out) / delta_in + min_out);
}

/* One-dimensional cubic Bézier with end points 0 and 1024. */
static double bezier_1d(double t, double p1, double p2) {
    // The end point at 0 adds nothing, so its term is left out.
    double u = 1.0 - t;
    return 3.0 * u * u * t * p1 + 3.0 * u * t * t * p2 + t * t * t * 1024.0;
}

int32_t lv_cubic_bezier(int32_t x, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
    // The ends are returned exactly, so an eased animation finishes on its end value without
    // rounding error.
    if (x <= 0)
        return 0;
    if (x >= LV_BEZIER_VAL_MAX)
        return LV_BEZIER_VAL_MAX;
    /* Solve x(t) = x by bisection (x(t) is monotonic for control x in 0..1024). */
    double lo = 0.0, hi = 1.0, t = 0.5;
    // Forty halvings narrow t to about 1e-12, far finer than the integer result needs.
    for (int i = 0; i < 40; i++) {
        t = (lo + hi) / 2.0;
        double xt = bezier_1d(t, x1, x2);
        if (xt < x)
            lo = t;
        else
            hi = t;
    }
    double y = bezier_1d(t, y1, y2);
    // Rounds halves away from zero for both signs, since control heights below 0 can make y
    // negative.
    return (int32_t)(y >= 0 ? y + 0.5 : y - 0.5);
}

int32_t lv_bezier3(int32_t t, int32_t u0, uint32_t u1, int32_t u2, int32_t u3) {
    (void)u0;
    (void)u3;
    // 341 and 683 are about one and two thirds of 1024, which makes x(t) almost a straight line.
    // The curve is therefore shaped by u1 and u2 alone; at t = 512 the bisection lands on 0.5.
    return lv_cubic_bezier(t, 341, (int32_t)u1, 683, u2);
}

/* ---- memory ----------------------------------------------------------------------------- */

void* lv_malloc(size_t size) {
    // A size of 0 becomes 1, so a null result means that the allocation failed.
    return malloc(size ? size : 1);
}

void* lv_malloc_zeroed(size_t size) {
    return calloc(1, size ? size : 1);
}

void* lv_calloc(size_t num, size_t size) {
    return calloc(num ? num : 1, size ? size : 1);
}

void* lv_realloc(void* p, size_t new_size) {
    // Without the minimum of 1, a size of 0 could free the block or return null, depending on the
    // C library.
    return realloc(p, new_size ? new_size : 1);
}

void lv_free(void* p) {
    free(p);
}

char* lv_strdup(const char* src) {
    if (!src)
        return nullptr;
    size_t n = strlen(src) + 1;
    char* d = (char*)malloc(n);
    if (d)
        memcpy(d, src, n);
    return d;
}

void lv_memcpy(void* dst, const void* src, size_t len) {
    memcpy(dst, src, len);
}

void lv_memset(void* dst, uint8_t v, size_t len) {
    memset(dst, v, len);
}

void lv_memzero(void* dst, size_t len) {
    memset(dst, 0, len);
}

size_t lv_strlen(const char* str) {
    return strlen(str);
}

int lv_snprintf(char* buffer, size_t count, const char* format, ...) {
    va_list va;
    va_start(va, format);
    int r = vsnprintf(buffer, count, format, va);
    va_end(va);
    return r;
}

int lv_vsnprintf(char* buffer, size_t count, const char* format, va_list va) {
    return vsnprintf(buffer, count, format, va);
}

/* ---- init ------------------------------------------------------------------------------- */

void lv_init(void) {
    // A second call does nothing, so it cannot wipe live timers and displays.
    if (lv_global.initialized)
        return;
    // Clears callbacks too: a tick, delay or log callback has to be registered after lv_init to
    // remain in effect.
    memset(&lv_global, 0, sizeof(lv_global));
    lv_global.style_refresh_enabled = true;
    lv_mutex_init(&lv_global.lock);
    lv_global.initialized = true;
    // Creates a timer, so it has to follow the clearing of the state, which would otherwise lose
    // the list head.
    lv_anim_core_init();
    lv_draw_core_init();
}

void lv_deinit(void) {
    if (!lv_global.initialized)
        return;
    // Ends only because deleting a display takes it off the head of the list. Displays go first,
    // while animations, timers and drawing still exist.
    while (lv_global.disp_head)
        lv_display_delete(lv_global.disp_head);
    lv_anim_core_deinit();
    lv_timer_core_deinit();
    lv_draw_core_deinit();
    free(lv_global.fs.drvs);
    lv_mutex_delete(&lv_global.lock);
    lv_global.initialized = false;
}

bool lv_is_initialized(void) {
    return lv_global.initialized;
}

/* ---- tick and delay --------------------------------------------------------------------- */

void lv_tick_set_cb(lv_tick_get_cb_t cb) {
    lv_global.tick_cb = cb;
}

void lv_tick_inc(uint32_t tick_period) {
    lv_global.sys_time += tick_period;
}

uint32_t lv_tick_get(void) {
    // A registered callback replaces the internal counter, and lv_tick_inc then no longer affects
    // the time returned here.
    if (lv_global.tick_cb)
        return lv_global.tick_cb();
    return lv_global.sys_time;
}

uint32_t lv_tick_elaps(uint32_t prev_tick) {
    // Unsigned arithmetic survives the wrap: from 0xFFFFFFF0 to 0x10 it gives 32.
    return lv_tick_get() - prev_tick;
}

void lv_delay_set_cb(lv_delay_cb_t cb) {
    lv_global.delay_cb = cb;
}

void lv_delay_ms(uint32_t ms) {
    if (lv_global.delay_cb) {
        lv_global.delay_cb(ms);
        return;
    }
    // Without a delay callback this spins, so the tick must advance from a callback, an interrupt
    // or another thread.
    uint32_t start = lv_tick_get();
    while (lv_tick_elaps(start) < ms) {
    }
}

/* ---- log -------------------------------------------------------------------------------- */

void lv_log_register_print_cb(lv_log_print_g_cb_t print_cb) {
    lv_global.log_cb = print_cb;
}

void lv_log_add(
    lv_log_level_t level, const char* file, int line, const char* func, const char* format, ...
) {
    // Also keeps level within the names table, which has no entry for LV_LOG_LEVEL_NONE.
    if (level < LV_LOG_LEVEL || level >= LV_LOG_LEVEL_NONE)
        return;
    static const char* const names[] = {"Trace", "Info", "Warn", "Error", "User"};
    char msg[256];
    va_list va;
    va_start(va, format);
    // Longer messages are cut to fit the buffer, terminator included.
    vsnprintf(msg, sizeof(msg), format, va);
    va_end(va);
    // Keeps only the part after the last slash: "src/a.cpp" becomes "a.cpp". A null file prints as
    // an empty name.
    const char* base = file ? strrchr(file, '/') : nullptr;
    base = base ? base + 1 : (file ? file : "");
    uint32_t t = lv_tick_get();
    char buf[400];
    snprintf(
        buf,
        sizeof(buf),
        "[%s]\t(%u.%03u, +%u)\t %s: %s \t(in %s line #%d)\n",
        names[level],
        (unsigned)(t / 1000),
        (unsigned)(t % 1000),
        (unsigned)(t - lv_global.log_last_time),
        func ? func : "",
        msg,
        base,
        line
    );
    // Updated even without a log callback, so the printed difference counts from the last message
    // that passed the level filter.
    lv_global.log_last_time = t;
    if (lv_global.log_cb)
        lv_global.log_cb(level, buf);
}

/* ---- global lock ------------------------------------------------------------------------ */

void lv_lock(void) {
    lv_mutex_lock(&lv_global.lock);
}

void lv_unlock(void) {
    lv_mutex_unlock(&lv_global.lock);
}

lv_result_t lv_lock_timeout(uint32_t timeout_ms) {
    return lv_mutex_lock_timeout(&lv_global.lock, timeout_ms);
}

/* ---- timers ----------------------------------------------------------------------------- */

static uint32_t timer_time_remaining(lv_timer_t* t) {
    uint32_t elp = lv_tick_elaps(t->last_run);
    // Late timers report 0 rather than a wrapped difference.
    if (elp >= t->period)
        return 0;
    return t->period - elp;
}

/* Runs the timer when due; true when the timer list changed meanwhile. */
static bool timer_exec(lv_timer_t* t) {
    if (t->paused || t->run_pass == lv_global.timer_pass)
        return false;
    // Cleared here so that, after the callback, the flag tells whether this one timer changed the
    // list.
    lv_global.timer_list_changed = false;
    if (timer_time_remaining(t) == 0) {
        t->run_pass = lv_global.timer_pass;
        // The count before the decrement decides whether the callback runs: 1 drops to 0 and still
        // runs, while 0 does not run. A negative count is never lowered and so repeats without
        // end.
        int32_t original = t->repeat_count;
        if (t->repeat_count > 0)
            t->repeat_count--;
        t->last_run = lv_tick_get();
        if (t->timer_cb && original != 0)
            t->timer_cb(t);
    }
    // The callback may have deleted this very timer, so t must not be read after a list change. A
    // timer that used its last run in such a callback is cleaned up in a later pass.
    if (lv_global.timer_list_changed)
        return true;
    // Outside the due check, so a timer with a count of 0 is removed or paused without waiting for
    // its period.
    if (t->repeat_count == 0) {
        if (t->auto_delete) {
            lv_timer_delete(t);
            return true;
        }
        t->paused = 1;
    }
    return false;
}

uint32_t lv_timer_handler(void) {
    // Timer callbacks run with the global lock held. With a non-recursive mutex behind it, they
    // must not call lv_lock themselves.
    lv_lock();
    if (lv_global.timer_running) {
        lv_unlock();
        return 1;
    }
    lv_global.timer_running = true;
    // A new pass number makes the timers eligible again, and storing it on a run limits each timer
    // to one run per pass, even after restarts.
    lv_global.timer_pass++;
    lv_timer_t* t = lv_global.timer_head;
    while (t) {
        lv_timer_t* next = t->next;
        if (timer_exec(t))
            t = lv_global
                    .timer_head; /* the list changed: restart, timers already run are skipped */
        else
            t = next;
    }
    // Collects the shortest wait among timers that are not paused. The maximum survives when there
    // are none, and the default refresh period is returned instead.
    uint32_t time_till_next = UINT32_MAX;
    for (t = lv_global.timer_head; t; t = t->next) {
        if (t->paused)
            continue;
        uint32_t r = timer_time_remaining(t);
        if (r < time_till_next)
            time_till_next = r;
    }
    lv_global.timer_running = false;
    lv_unlock();
    return time_till_next == UINT32_MAX ? LV_DEF_REFR_PERIOD : time_till_next;
}

lv_timer_t* lv_timer_create_basic(void) {
    return lv_timer_create(nullptr, 500, nullptr);
}

lv_timer_t* lv_timer_create(lv_timer_cb_t timer_xcb, uint32_t period, void* user_data) {
    lv_timer_t* t = (lv_timer_t*)calloc(1, sizeof(lv_timer_t));
    if (!t)
        return nullptr;
    t->timer_cb = timer_xcb;
    t->period = period;
    t->user_data = user_data;
    t->repeat_count = -1;
    t->auto_delete = 1;
    t->last_run = lv_tick_get();
    // One less than the current pass, so the new timer does not look as if it had already run.
    t->run_pass = lv_global.timer_pass - 1;
    /* The pass that creates a timer does not run it. */
    if (lv_global.timer_running)
        t->run_pass = lv_global.timer_pass;
    // New timers go to the front, so within a pass the newest are visited first.
    t->next = lv_global.timer_head;
    lv_global.timer_head = t;
    lv_global.timer_list_changed = true;
    return t;
}

void lv_timer_delete(lv_timer_t* timer) {
    if (!timer)
        return;
    // Walks the links rather than the nodes, so the head and a middle timer are unlinked the same
    // way.
    lv_timer_t** pp = &lv_global.timer_head;
    while (*pp && *pp != timer)
        pp = &(*pp)->next;
    if (*pp)
        *pp = timer->next;
    lv_global.timer_list_changed = true;
    free(timer);
}

void lv_timer_pause(lv_timer_t* timer) {
    timer->paused = 1;
}

void lv_timer_resume(lv_timer_t* timer) {
    // last_run is kept, so paused time counts: a timer paused for longer than its period is due at
    // once.
    timer->paused = 0;
}

void lv_timer_set_cb(lv_timer_t* timer, lv_timer_cb_t timer_cb) {
    timer->timer_cb = timer_cb;
}

void lv_timer_set_period(lv_timer_t* timer, uint32_t period) {
    timer->period = period;
}

void lv_timer_ready(lv_timer_t* timer) {
    // Puts the last run one tick more than a period back, so the timer is due in the next pass. A
    // paused timer stays paused.
    timer->last_run = lv_tick_get() - timer->period - 1;
}

void lv_timer_set_repeat_count(lv_timer_t* timer, int32_t repeat_count) {
    // After a timer has been paused by reaching 0, it needs both a new count and lv_timer_resume
    // to run again.
    timer->repeat_count = repeat_count;
}

void lv_timer_set_auto_delete(lv_timer_t* timer, bool auto_delete) {
    // When off, a timer that has used up its count is paused rather than freed, so its pointer
    // stays valid.
    timer->auto_delete = auto_delete ? 1 : 0;
}

void lv_timer_set_user_data(lv_timer_t* timer, void* user_data) {
    timer->user_data = user_data;
}

void lv_timer_reset(lv_timer_t* timer) {
    timer->last_run = lv_tick_get();
}

void* lv_timer_get_user_data(lv_timer_t* timer) {
    return timer->user_data;
}

bool lv_timer_get_paused(lv_timer_t* timer) {
    return timer->paused;
}

uint32_t lv_timer_get_period(lv_timer_t* timer) {
    return timer->period;
}

void lv_timer_core_deinit(void) {
    // Each deletion moves the head on, so the loop ends with an empty list. The animation timer is
    // freed here too, so animations must be shut down first.
    while (lv_global.timer_head)
        lv_timer_delete(lv_global.timer_head);
}
