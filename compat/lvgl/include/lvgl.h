/*
 * Declares a retained-mode GUI library with C linkage: objects form a tree under the screen of a
 * display, and styles, events, timers and animations act on that tree. Setters change an object
 * and mark its layout or its area as dirty; a refresh, started by lv_timer_handler or lv_refr_now,
 * lays the tree out, renders the dirty areas into the display's buffer and passes them to the
 * flush callback. lv_init comes first, then a display with its colour format, buffers and flush
 * callback, then the objects. Threads share this state through one global lock. Widgets extend the
 * base object by placing it first in their own struct.
 */
#pragma once

/* LVGL 9 API subset used by the firmware, with a software renderer for RGB888, L8 and
 * ARGB8888. Names and behaviour follow LVGL 9; only what the firmware calls exists. */

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "lv_os_custom.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- configuration ---------------------------------------------------------------------- */

#define LVGL_VERSION_MAJOR         9
#define LVGL_VERSION_MINOR         3
#define LVGL_VERSION_PATCH         0
#define LV_DPI_DEF                 130
/* Milliseconds between two refreshes of a display; 16 allows about 62 per second. */
#define LV_DEF_REFR_PERIOD         16
/* The drive used for a path that names none, so such a path reaches the driver registered under
   this letter. */
#define LV_FS_DEFAULT_DRIVE_LETTER 'C'
/* Number of dirty areas a display remembers between two refreshes. When more arrive, LVGL falls
   back to redrawing the whole screen, so a small value costs drawing time, not correctness. */
#define LV_INV_BUF_SIZE            32
#define LV_DRAW_SW_THREAD_NAME     "swdraw"
#define LV_DRAW_SW_THREAD_STACK    4096

/* ---- basic types ------------------------------------------------------------------------ */

typedef enum {
    /* Failure is 0 here, so a result can be tested like a boolean. The file system codes below are
       the other way round: LV_FS_RES_OK is 0. */
    LV_RESULT_INVALID = 0,
    LV_RESULT_OK,
} lv_result_t;

typedef int32_t lv_coord_t;
typedef uint8_t lv_opa_t;

/* Percentages of 255, rounded down: 50 % is 127.5 and becomes 127, 10 % is 25.5 and becomes 25.
   LV_OPA_0 and LV_OPA_TRANSP are the same value, as are LV_OPA_100 and LV_OPA_COVER. */
enum {
    LV_OPA_TRANSP = 0,
    LV_OPA_0 = 0,
    LV_OPA_10 = 25,
    LV_OPA_20 = 51,
    LV_OPA_30 = 76,
    LV_OPA_40 = 102,
    LV_OPA_50 = 127,
    LV_OPA_60 = 153,
    LV_OPA_70 = 178,
    LV_OPA_80 = 204,
    LV_OPA_90 = 229,
    LV_OPA_100 = 255,
    LV_OPA_COVER = 255,
};
/* LVGL treats opacities up to this one as invisible and those from LV_OPA_MAX upwards as fully
   opaque, which spares the blending of pixels where the difference cannot be seen. */
#define LV_OPA_MIN 2
#define LV_OPA_MAX 253

/* A coordinate carries its kind in bits 29 and 30. Plain pixels leave both clear when positive and
   both set when negative (two's complement), so the pattern "bit 29 set, bit 30 clear" is free to
   mark special values such as percentages. */
#define LV_COORD_TYPE_SHIFT  (29U)
#define LV_COORD_TYPE_MASK   (3 << LV_COORD_TYPE_SHIFT)
#define LV_COORD_TYPE_SPEC   (1 << LV_COORD_TYPE_SHIFT)
/* The largest plain coordinate is 2^29 - 1 = 536870911. Anything larger would run into the type
   bits and could be read as a special value. */
#define LV_COORD_MAX         ((1 << LV_COORD_TYPE_SHIFT) - 1)
#define LV_COORD_MIN         (-LV_COORD_MAX)
/* Both type bits have to be compared. Testing bit 29 alone would also match negative pixels: -1
   has both bits set, gives the full mask and is correctly not special. */
#define LV_COORD_IS_SPEC(x)  (((x)&LV_COORD_TYPE_MASK) == LV_COORD_TYPE_SPEC)
#define LV_COORD_SET_SPEC(x) ((x) | LV_COORD_TYPE_SPEC)
/* Strips the type bits to get the payload of a special value. A negative pixel value does not
   survive this, because its type bits belong to the number. */
#define LV_COORD_PLAIN(x)    ((x) & ~LV_COORD_TYPE_MASK)
#define LV_PCT_STORED_MAX    1000
/* Stores negative percentages above 1000, since the payload has no sign of its own: LV_PCT(50) has
   payload 50, LV_PCT(-20) has payload 1000 + 20 = 1020. The range is therefore -1000 to 1000; 1001
   would be read back as -1. The argument is evaluated more than once, so it must have no side
   effects. */
#define LV_PCT(x)            (LV_COORD_SET_SPEC(((x) < 0 ? (LV_PCT_STORED_MAX - (x)) : (x))))
/* Payloads 0 to 2000 cover both signs of the percentage range; LV_SIZE_CONTENT lies just above at
   2001 and is not taken for a percentage. */
#define LV_COORD_IS_PCT(x)   ((LV_COORD_IS_SPEC(x) && LV_COORD_PLAIN(x) <= 2000))
/* Undoes LV_PCT: payload 1020 is above 1000 and gives 1000 - 1020 = -20, while payload 50 is
   returned as it is. Use it only after LV_COORD_IS_PCT has accepted the value. */
#define LV_COORD_GET_PCT(x)                                                        \
    (LV_COORD_PLAIN(x) > LV_PCT_STORED_MAX ? LV_PCT_STORED_MAX - LV_COORD_PLAIN(x) \
                                           : LV_COORD_PLAIN(x))
#define LV_SIZE_CONTENT           LV_COORD_SET_SPEC(2001)
/* A radius larger than any real object. Drawing limits a radius to half the shorter side, so this
   value gives a circle or a pill shape. */
#define LV_RADIUS_CIRCLE          0x7FFF
#define LV_ANIM_REPEAT_INFINITE   0xFFFFFFFFU
#define LV_ANIM_PLAYTIME_INFINITE 0xFFFFFFFFU
/* Scale factors are in 1/256 steps: 256 keeps the size, 512 doubles it and 128 halves it. */
#define LV_SCALE_NONE             256
/* Bezier inputs and results are fixed point with 10 fractional bits, so 1024 stands for 1.0 and
   512 for 0.5. */
#define LV_BEZIER_VAL_SHIFT       10
#define LV_BEZIER_VAL_MAX         (1L << LV_BEZIER_VAL_SHIFT)
#define LV_ANIM_RES_SHIFT         10
/* Must stay equal to 1 << LV_ANIM_RES_SHIFT, because paths scale by the one and shift by the
   other. A linear run from 0 to 100 at 100 of 400 ms has progress 1024 * 100 / 400 = 256, and 256
   * 100 >> 10 gives the value 25. */
#define LV_ANIM_RESOLUTION        1024

/* These helpers are macros that evaluate an argument more than once, so a call or an increment as
   argument may run twice. */
#define LV_MIN(a, b)            ((a) < (b) ? (a) : (b))
#define LV_MAX(a, b)            ((a) > (b) ? (a) : (b))
/* Note the order: limit, value, limit. LV_CLAMP(0, 300, 255) takes min(300, 255) = 255 and then
   max(0, 255) = 255. If the limits cross, the lower limit wins because it is applied last. */
#define LV_CLAMP(min, val, max) (LV_MAX(min, (LV_MIN(val, max))))
#define LV_ABS(x)               ((x) > 0 ? (x) : (-(x)))
#define LV_UNUSED(x)            ((void)x)

/* Both corners belong to the area, so the width is x2 - x1 + 1. A full 72 x 16 screen is 0, 0, 71,
   15, and a single pixel has x1 == x2 and y1 == y2. */
typedef struct {
    int32_t x1;
    int32_t y1;
    int32_t x2;
    int32_t y2;
} lv_area_t;

typedef struct {
    int32_t x;
    int32_t y;
} lv_point_t;

/* Colours are stored blue, green, red: the byte order of an RGB888 pixel. */
typedef struct {
    uint8_t blue;
    uint8_t green;
    uint8_t red;
} lv_color_t;

/* One ARGB8888 pixel in memory order. Read as a little-endian 32-bit word it is 0xAARRGGBB. */
typedef struct {
    uint8_t blue;
    uint8_t green;
    uint8_t red;
    uint8_t alpha;
} lv_color32_t;

/* The numbers are part of the image file format, since the header stores them in its cf byte;
   changing one would make existing images decode as something else. */
typedef enum {
    LV_COLOR_FORMAT_UNKNOWN = 0,
    LV_COLOR_FORMAT_RAW = 0x01,
    LV_COLOR_FORMAT_RAW_ALPHA = 0x02,
    LV_COLOR_FORMAT_L8 = 0x06,
    LV_COLOR_FORMAT_I1 = 0x07,
    LV_COLOR_FORMAT_I2 = 0x08,
    LV_COLOR_FORMAT_I4 = 0x09,
    LV_COLOR_FORMAT_I8 = 0x0A,
    LV_COLOR_FORMAT_A1 = 0x0B,
    LV_COLOR_FORMAT_A2 = 0x0C,
    LV_COLOR_FORMAT_A4 = 0x0D,
    LV_COLOR_FORMAT_A8 = 0x0E,
    LV_COLOR_FORMAT_RGB888 = 0x0F,
    LV_COLOR_FORMAT_ARGB8888 = 0x10,
    LV_COLOR_FORMAT_XRGB8888 = 0x11,
    LV_COLOR_FORMAT_RGB565 = 0x12,
    /* An alias, not a format of its own: a switch cannot list it beside LV_COLOR_FORMAT_RGB888,
       because both have the value 0x0F. */
    LV_COLOR_FORMAT_NATIVE = LV_COLOR_FORMAT_RGB888,
} lv_color_format_t;

/* Takes red, green, blue but emits the fields in storage order, so LV_COLOR_MAKE(0x4A, 0, 0)
   becomes { 0, 0, 0x4A }. It is a brace initializer and works only where one is allowed, not as a
   general expression. */
#define LV_COLOR_MAKE(r8, g8, b8) \
    { b8, g8, r8 }

/* Red is the highest of the three bytes: 0xFF2020 gives red 0xFF, green 0x20 and blue 0x20. */
lv_color_t lv_color_hex(uint32_t c);
lv_color_t lv_color_make(uint8_t r, uint8_t g, uint8_t b);
lv_color_t lv_color_white(void);
lv_color_t lv_color_black(void);
uint32_t lv_color_to_u32(lv_color_t c);
bool lv_color_eq(lv_color_t c1, lv_color_t c2);
lv_color32_t lv_color_to_32(lv_color_t color, lv_opa_t opa);
/* Function form of LV_PCT, with the same encoding and range, that evaluates its argument once. */
int32_t lv_pct(int32_t v);
/* mix 255: c1, mix 0: c2 */
lv_color_t lv_color_mix(lv_color_t c1, lv_color_t c2, uint8_t mix);
/* Mixes towards black, as lv_color_lighten mixes towards white: level 0 leaves the colour alone
   and 255 gives the pure target. */
lv_color_t lv_color_darken(lv_color_t c, lv_opa_t lvl);
lv_color_t lv_color_lighten(lv_color_t c, lv_opa_t lvl);
uint8_t lv_color_luminance(lv_color_t c);
/* Bits, where lv_color_format_get_size gives whole bytes rounded up. For I1 these are 1 and 1, so
   row sizes of formats below 8 bits must be worked out from the bits: 12 pixels of I1 need 2
   bytes, not 12. */
uint8_t lv_color_format_get_bpp(lv_color_format_t cf);
uint8_t lv_color_format_get_size(lv_color_format_t cf);
bool lv_color_format_has_alpha(lv_color_format_t cf);

/* ---- area and math helpers -------------------------------------------------------------- */

void lv_area_set(lv_area_t* area, int32_t x1, int32_t y1, int32_t x2, int32_t y2);
int32_t lv_area_get_width(const lv_area_t* area);
int32_t lv_area_get_height(const lv_area_t* area);
/* Returns false when the two areas share no pixel. The result then has crossed corners and must
   not be used as a rectangle. */
bool lv_area_intersect(lv_area_t* res, const lv_area_t* a1, const lv_area_t* a2);
/* Tells whether ain lies completely inside aholder. With a radius, the rounded-off corners of
   aholder count as outside, so an area touching such a corner is refused. */
bool lv_area_is_in(const lv_area_t* ain, const lv_area_t* aholder, int32_t radius);
void lv_area_copy(lv_area_t* dest, const lv_area_t* src);
/* Linear mapping with integer division, limited to the ends of the input range. lv_map(50, 0, 100,
   0, 71) is 50 * 71 / 100 = 35, with the half pixel dropped, and any input from 100 upwards gives
   71. */
int32_t lv_map(int32_t x, int32_t min_in, int32_t max_in, int32_t min_out, int32_t max_out);
int32_t lv_cubic_bezier(int32_t x, int32_t x1, int32_t y1, int32_t x2, int32_t y2);
int32_t lv_bezier3(int32_t t, int32_t u0, uint32_t u1, int32_t u2, int32_t u3);

/* ---- memory and text helpers ------------------------------------------------------------ */

void* lv_malloc(size_t size);
void* lv_malloc_zeroed(size_t size);
void* lv_calloc(size_t num, size_t size);
void* lv_realloc(void* p, size_t new_size);
void lv_free(void* p);
char* lv_strdup(const char* src);
void lv_memcpy(void* dst, const void* src, size_t len);
void lv_memset(void* dst, uint8_t v, size_t len);
void lv_memzero(void* dst, size_t len);
size_t lv_strlen(const char* str);
int lv_snprintf(char* buffer, size_t count, const char* format, ...);
int lv_vsnprintf(char* buffer, size_t count, const char* format, va_list va);

/* ---- init, tick, delay, log, lock ------------------------------------------------------- */

void lv_init(void);
void lv_deinit(void);
bool lv_is_initialized(void);

typedef uint32_t (*lv_tick_get_cb_t)(void);
typedef void (*lv_delay_cb_t)(uint32_t ms);
/* With a callback set, LVGL reads the time from it in milliseconds; otherwise the time advances
   only through lv_tick_inc. Use one of the two sources. */
void lv_tick_set_cb(lv_tick_get_cb_t cb);
void lv_tick_inc(uint32_t tick_period);
uint32_t lv_tick_get(void);
/* Stays right when the 32-bit counter wraps after about 49.7 days: from 0xFFFFFFF0 to 0x10 it
   gives 32. Comparing two tick values directly would fail at that point. */
uint32_t lv_tick_elaps(uint32_t prev_tick);
void lv_delay_set_cb(lv_delay_cb_t cb);
void lv_delay_ms(uint32_t ms);

/* Higher numbers are more severe, with the user's own messages above errors, so a threshold of
   WARN (2) keeps warnings, errors and user messages. */
typedef int8_t lv_log_level_t;
#define LV_LOG_LEVEL_TRACE 0
#define LV_LOG_LEVEL_INFO  1
#define LV_LOG_LEVEL_WARN  2
#define LV_LOG_LEVEL_ERROR 3
#define LV_LOG_LEVEL_USER  4
#define LV_LOG_LEVEL_NONE  5
#ifndef LV_LOG_LEVEL
#define LV_LOG_LEVEL LV_LOG_LEVEL_WARN
#endif
typedef void (*lv_log_print_g_cb_t)(lv_log_level_t level, const char* buf);
void lv_log_register_print_cb(lv_log_print_g_cb_t print_cb);
void lv_log_add(
    lv_log_level_t level, const char* file, int line, const char* func, const char* format, ...
) __attribute__((format(printf, 5, 6)));
/* These macros call lv_log_add at every level, whatever LV_LOG_LEVEL says. The arguments are
   therefore always evaluated, so costly ones cost time even when nothing is printed. */
#define LV_LOG_TRACE(...) lv_log_add(LV_LOG_LEVEL_TRACE, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define LV_LOG_INFO(...)  lv_log_add(LV_LOG_LEVEL_INFO, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define LV_LOG_WARN(...)  lv_log_add(LV_LOG_LEVEL_WARN, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define LV_LOG_ERROR(...) lv_log_add(LV_LOG_LEVEL_ERROR, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define LV_LOG_USER(...)  lv_log_add(LV_LOG_LEVEL_USER, __FILE__, __LINE__, __func__, __VA_ARGS__)

/* The global lock: taken by lv_timer_handler, taken by every other thread around LVGL calls.
 * It is the port's normal mutex, so it is not recursive. */
void lv_lock(void);
/* Code that runs in a timer, event or animation callback below lv_timer_handler already holds the
   lock. Calling lv_lock there would make the thread wait for itself, because the mutex is not
   recursive. */
void lv_unlock(void);
/* Timed try of the global lock. Beside LVGL's own layer functions the port provides
 * lv_mutex_lock_timeout for it. */
lv_result_t lv_lock_timeout(uint32_t timeout_ms);

/* ---- operating-system layer (implemented by the port) ----------------------------------- */

typedef enum {
    LV_THREAD_PRIO_LOWEST,
    LV_THREAD_PRIO_LOW,
    LV_THREAD_PRIO_MID,
    LV_THREAD_PRIO_HIGH,
    LV_THREAD_PRIO_HIGHEST,
} lv_thread_prio_t;

/* The callback runs on the new thread with user_data as its argument, so that data must stay valid
   for as long as the thread uses it. */
lv_result_t lv_thread_init(
    lv_thread_t* thread,
    const char* name,
    lv_thread_prio_t prio,
    void (*callback)(void*),
    size_t stack_size,
    void* user_data
);
lv_result_t lv_thread_delete(lv_thread_t* thread);
lv_result_t lv_mutex_init(lv_mutex_t* mutex);
lv_result_t lv_mutex_lock(lv_mutex_t* mutex);
lv_result_t lv_mutex_lock_timeout(lv_mutex_t* mutex, uint32_t timeout_ms);
lv_result_t lv_mutex_unlock(lv_mutex_t* mutex);
lv_result_t lv_mutex_delete(lv_mutex_t* mutex);
lv_result_t lv_thread_sync_init(lv_thread_sync_t* sync);
/* Returns at once if a signal arrived earlier, so a signal sent just before the wait is not lost.
   The record keeps a flag and no count: two early signals release one wait. */
lv_result_t lv_thread_sync_wait(lv_thread_sync_t* sync);
lv_result_t lv_thread_sync_signal(lv_thread_sync_t* sync);
lv_result_t lv_thread_sync_delete(lv_thread_sync_t* sync);

/* ---- forward declarations --------------------------------------------------------------- */

typedef struct _lv_obj_t lv_obj_t;
typedef struct _lv_obj_class_t lv_obj_class_t;
typedef struct _lv_display_t lv_display_t;
typedef struct _lv_group_t lv_group_t;
typedef struct _lv_timer_t lv_timer_t;
typedef struct _lv_event_t lv_event_t;
typedef struct _lv_theme_t lv_theme_t;
typedef struct _lv_anim_t lv_anim_t;
typedef struct _lv_font_t lv_font_t;
typedef struct _lv_layer_t lv_layer_t;
typedef struct _lv_draw_task_t lv_draw_task_t;

/* ---- timers ----------------------------------------------------------------------------- */

typedef void (*lv_timer_cb_t)(lv_timer_t* timer);
/* Runs the timers that are due, among them the refresh timer of each display, and returns the
   milliseconds until the next one is due. The caller can sleep that long; a longer sleep delays
   animations and drawing. */
uint32_t lv_timer_handler(void);
lv_timer_t* lv_timer_create(lv_timer_cb_t timer_xcb, uint32_t period, void* user_data);
/* Creates a timer with default settings and no callback, so lv_timer_set_cb has to follow before
   it does anything. */
lv_timer_t* lv_timer_create_basic(void);
void lv_timer_delete(lv_timer_t* timer);
void lv_timer_pause(lv_timer_t* timer);
void lv_timer_resume(lv_timer_t* timer);
void lv_timer_set_cb(lv_timer_t* timer, lv_timer_cb_t timer_cb);
void lv_timer_set_period(lv_timer_t* timer, uint32_t period);
/* Makes the timer due, so it runs on the next lv_timer_handler call and not inside this one.
   lv_timer_reset does the reverse and starts a full period from now. */
void lv_timer_ready(lv_timer_t* timer);
/* Counts down with each run; -1 repeats without end. At 0 the timer is deleted, or only paused if
   auto delete is off. After an automatic delete a stored timer pointer is dangling. */
void lv_timer_set_repeat_count(lv_timer_t* timer, int32_t repeat_count);
void lv_timer_set_auto_delete(lv_timer_t* timer, bool auto_delete);
void lv_timer_set_user_data(lv_timer_t* timer, void* user_data);
void lv_timer_reset(lv_timer_t* timer);
void* lv_timer_get_user_data(lv_timer_t* timer);
bool lv_timer_get_paused(lv_timer_t* timer);
uint32_t lv_timer_get_period(lv_timer_t* timer);

/* ---- animations ------------------------------------------------------------------------- */

typedef enum {
    LV_ANIM_OFF = 0,
    LV_ANIM_ON = 1,
} lv_anim_enable_t;

typedef int32_t (*lv_anim_path_cb_t)(const lv_anim_t*);
typedef void (*lv_anim_exec_xcb_t)(void*, int32_t);
typedef void (*lv_anim_custom_exec_cb_t)(lv_anim_t*, int32_t);
typedef void (*lv_anim_completed_cb_t)(lv_anim_t*);
typedef void (*lv_anim_start_cb_t)(lv_anim_t*);
typedef int32_t (*lv_anim_get_value_cb_t)(lv_anim_t*);
typedef void (*lv_anim_deleted_cb_t)(lv_anim_t*);

/* Control points of the custom bezier path in 1/1024 steps, so 1024 is 1.0. They matter only when
   the path is lv_anim_path_custom_bezier3. */
typedef struct {
    int16_t x1;
    int16_t y1;
    int16_t x2;
    int16_t y2;
} lv_anim_bezier3_para_t;

/* Serves both as the description filled in by the setters and as the running animation. One run
   computes a value from act_time through path_cb and hands it to exec_cb or custom_exec_cb. */
struct _lv_anim_t {
    void* var;
    lv_anim_exec_xcb_t exec_cb;
    lv_anim_custom_exec_cb_t custom_exec_cb;
    lv_anim_start_cb_t start_cb;
    lv_anim_completed_cb_t completed_cb;
    lv_anim_deleted_cb_t deleted_cb;
    lv_anim_get_value_cb_t get_value_cb;
    void* user_data;
    lv_anim_path_cb_t path_cb;
    int32_t start_value;
    int32_t current_value;
    int32_t end_value;
    int32_t duration;
    /* Signed because a start delay is kept here as negative time: a delay of 200 ms begins at -200
       and the values start to move once it reaches 0. */
    int32_t act_time;
    uint32_t reverse_delay;
    uint32_t reverse_duration;
    uint32_t repeat_delay;
    uint32_t repeat_cnt;
    union {
        lv_anim_bezier3_para_t bezier3;
    } parameter;
    uint32_t last_timer_run;
    uint32_t pause_time;
    uint32_t pause_duration;
    uint8_t is_paused : 1;
    uint8_t reverse_play_in_progress : 1;
    uint8_t run_round : 1;
    uint8_t start_cb_called : 1;
    /* Applies the start value as soon as the animation is started, not after the delay, so the
       object does not show its old value while waiting. */
    uint8_t early_apply : 1;
    int32_t forward_duration; /* duration of the forward run, kept across a reverse run */
};

/* Sets the defaults and must come before the other setters; a struct from the stack would
   otherwise hold random callbacks and times. */
void lv_anim_init(lv_anim_t* a);
void lv_anim_set_var(lv_anim_t* a, void* var);
void lv_anim_set_exec_cb(lv_anim_t* a, lv_anim_exec_xcb_t exec_cb);
void lv_anim_set_custom_exec_cb(lv_anim_t* a, lv_anim_custom_exec_cb_t exec_cb);
void lv_anim_set_duration(lv_anim_t* a, uint32_t duration);
/* The earlier name of lv_anim_set_duration, for the same setting. In the same way the playback
   setters below are earlier names of the reverse setters. */
void lv_anim_set_time(lv_anim_t* a, uint32_t duration);
void lv_anim_set_delay(lv_anim_t* a, uint32_t delay);
void lv_anim_set_values(lv_anim_t* a, int32_t start, int32_t end);
void lv_anim_set_path_cb(lv_anim_t* a, lv_anim_path_cb_t path_cb);
void lv_anim_set_start_cb(lv_anim_t* a, lv_anim_start_cb_t start_cb);
void lv_anim_set_get_value_cb(lv_anim_t* a, lv_anim_get_value_cb_t get_value_cb);
void lv_anim_set_completed_cb(lv_anim_t* a, lv_anim_completed_cb_t completed_cb);
void lv_anim_set_deleted_cb(lv_anim_t* a, lv_anim_deleted_cb_t deleted_cb);
void lv_anim_set_reverse_duration(lv_anim_t* a, uint32_t duration);
void lv_anim_set_reverse_delay(lv_anim_t* a, uint32_t delay);
void lv_anim_set_playback_duration(lv_anim_t* a, uint32_t duration);
void lv_anim_set_playback_time(lv_anim_t* a, uint32_t duration);
void lv_anim_set_playback_delay(lv_anim_t* a, uint32_t delay);
/* Counts runs, with LV_ANIM_REPEAT_INFINITE for no end. A run includes its reverse part if a
   reverse duration is set. */
void lv_anim_set_repeat_count(lv_anim_t* a, uint32_t cnt);
void lv_anim_set_repeat_delay(lv_anim_t* a, uint32_t delay);
void lv_anim_set_early_apply(lv_anim_t* a, bool en);
void lv_anim_set_user_data(lv_anim_t* a, void* user_data);
void lv_anim_set_bezier3_param(lv_anim_t* a, int16_t x1, int16_t y1, int16_t x2, int16_t y2);
void* lv_anim_get_user_data(const lv_anim_t* a);
/* Copies the description, so the argument may be a local variable. The returned pointer is the
   running copy, valid until the animation completes or is deleted; changes to the original have no
   effect on it. */
lv_anim_t* lv_anim_start(const lv_anim_t* a);
/* Stops the animations of var that use exec_cb, or all of var's when exec_cb is null, and tells
   whether any was found. Needed before var is freed, since a running animation keeps writing to
   it. */
bool lv_anim_delete(void* var, lv_anim_exec_xcb_t exec_cb);
void lv_anim_delete_all(void);
lv_anim_t* lv_anim_get(void* var, lv_anim_exec_xcb_t exec_cb);
uint16_t lv_anim_count_running(void);
/* Returns an encoded duration, not milliseconds. It is meant for lv_anim_set_duration, and the
   real time follows from the distance between start and end value, held between the two limits. */
uint32_t lv_anim_speed_clamped(uint32_t speed, uint32_t min_time, uint32_t max_time);
int32_t lv_anim_path_linear(const lv_anim_t* a);
int32_t lv_anim_path_ease_in(const lv_anim_t* a);
int32_t lv_anim_path_ease_out(const lv_anim_t* a);
int32_t lv_anim_path_ease_in_out(const lv_anim_t* a);
/* Passes the end value and then returns to it, so exec_cb must cope with values outside the range
   from start to end. */
int32_t lv_anim_path_overshoot(const lv_anim_t* a);
/* Holds the start value for the whole duration and jumps to the end value when the time is up. */
int32_t lv_anim_path_step(const lv_anim_t* a);
int32_t lv_anim_path_custom_bezier3(const lv_anim_t* a);

/* ---- fonts ------------------------------------------------------------------------------ */

typedef struct {
    /* The font that really supplied the glyph. It differs from the requested font when a fallback
       stepped in, and the bitmap has to be fetched from this one because gid is an index inside
       it. */
    const lv_font_t* resolved_font;
    uint16_t adv_w; /* advance in pixels */
    uint16_t box_w; /* bitmap width */
    uint16_t box_h; /* bitmap height */
    int16_t ofs_x;  /* bitmap x offset from the pen */
    int16_t ofs_y;  /* bitmap bottom above the base line */
    uint8_t format; /* bits per pixel of the bitmap (1) */
    uint32_t gid;   /* glyph index inside the font */
} lv_font_glyph_dsc_t;

/* One glyph of a bitmap font; bitmaps are 1 bit per pixel, rows packed without padding,
 * most significant bit first. */
typedef struct {
    uint32_t unicode;
    /* Place of the glyph in the font's bitmap. Glyphs may share it: the benchmark font gives 0 to
       all of its glyphs. */
    uint32_t bitmap_index;
    uint16_t adv_w;
    uint8_t box_w;
    uint8_t box_h;
    int8_t ofs_x;
    int8_t ofs_y;
} lv_font_bitmap_glyph_t;

typedef struct {
    const lv_font_bitmap_glyph_t* glyphs; /* sorted by unicode */
    uint32_t glyph_count;
    const uint8_t* bitmap;
} lv_font_bitmap_dsc_t;

/* A font is two callbacks plus their data. get_glyph_dsc reports size and advance and returns
   false for a letter the font lacks; get_glyph_bitmap then delivers the pixels for the filled-in
   descriptor, so the calls have to come in that order. */
struct _lv_font_t {
    bool (*get_glyph_dsc
    )(const lv_font_t* font, lv_font_glyph_dsc_t* dsc, uint32_t letter, uint32_t letter_next);
    const void* (*get_glyph_bitmap)(lv_font_glyph_dsc_t* dsc, void* draw_buf);
    int32_t line_height;
    int32_t base_line;
    uint8_t subpx;
    int8_t underline_position;
    int8_t underline_thickness;
    const void* dsc; /* lv_font_bitmap_dsc_t for the firmware's bitmap fonts */
    /* Searched next when this font lacks a letter. The chain ends at null and must not lead back
       to itself. */
    const lv_font_t* fallback;
    void* user_data;
};

#define LV_FONT_DECLARE(font_name) extern const lv_font_t font_name;

bool lv_font_bitmap_get_glyph_dsc(
    const lv_font_t* font, lv_font_glyph_dsc_t* dsc, uint32_t letter, uint32_t letter_next
);
const void* lv_font_bitmap_get_glyph_bitmap(lv_font_glyph_dsc_t* dsc, void* draw_buf);
/* Goes through the font and its fallbacks, unlike the bitmap callback above, which looks in one
   font only. */
bool lv_font_get_glyph_dsc(
    const lv_font_t* font, lv_font_glyph_dsc_t* dsc, uint32_t letter, uint32_t letter_next
);
uint16_t lv_font_get_glyph_width(const lv_font_t* font, uint32_t letter, uint32_t letter_next);
int32_t lv_font_get_line_height(const lv_font_t* font);
const lv_font_t* lv_font_get_default(void);

typedef enum {
    LV_TEXT_FLAG_NONE = 0x00,
    LV_TEXT_FLAG_EXPAND = 0x01,
    LV_TEXT_FLAG_FIT = 0x02,
    LV_TEXT_FLAG_RECOLOR = 0x04,
} lv_text_flag_t;

/* Measures text without drawing it. Lines break at max_width; LV_COORD_MAX leaves only the line
   breaks in the text. With an advance of 6, a line height of 8 and no extra spacing, "24:59"
   measures 30 x 8. */
void lv_text_get_size(
    lv_point_t* size_res,
    const char* text,
    const lv_font_t* font,
    int32_t letter_space,
    int32_t line_space,
    int32_t max_width,
    lv_text_flag_t flag
);

/* ---- styles ----------------------------------------------------------------------------- */

typedef enum {
    LV_ALIGN_DEFAULT = 0,
    LV_ALIGN_TOP_LEFT,
    LV_ALIGN_TOP_MID,
    LV_ALIGN_TOP_RIGHT,
    LV_ALIGN_BOTTOM_LEFT,
    LV_ALIGN_BOTTOM_MID,
    LV_ALIGN_BOTTOM_RIGHT,
    LV_ALIGN_LEFT_MID,
    LV_ALIGN_RIGHT_MID,
    LV_ALIGN_CENTER,
    /* The OUT values place an object outside a reference object and are meant for lv_obj_align_to;
       the ones above place it inside its parent. */
    LV_ALIGN_OUT_TOP_LEFT,
    LV_ALIGN_OUT_TOP_MID,
    LV_ALIGN_OUT_TOP_RIGHT,
    LV_ALIGN_OUT_BOTTOM_LEFT,
    LV_ALIGN_OUT_BOTTOM_MID,
    LV_ALIGN_OUT_BOTTOM_RIGHT,
    LV_ALIGN_OUT_LEFT_TOP,
    LV_ALIGN_OUT_LEFT_MID,
    LV_ALIGN_OUT_LEFT_BOTTOM,
    LV_ALIGN_OUT_RIGHT_TOP,
    LV_ALIGN_OUT_RIGHT_MID,
    LV_ALIGN_OUT_RIGHT_BOTTOM,
} lv_align_t;

typedef uint8_t lv_border_side_t;
#define LV_BORDER_SIDE_NONE     (0x00)
#define LV_BORDER_SIDE_BOTTOM   (0x01)
#define LV_BORDER_SIDE_TOP      (0x02)
#define LV_BORDER_SIDE_LEFT     (0x04)
#define LV_BORDER_SIDE_RIGHT    (0x08)
/* The sum of the four side bits, 1 + 2 + 4 + 8 = 0x0F. The internal flag is a separate bit and not
   part of it. */
#define LV_BORDER_SIDE_FULL     (0x0F)
#define LV_BORDER_SIDE_INTERNAL (0x10)

typedef enum {
    LV_GRAD_DIR_NONE = 0,
    LV_GRAD_DIR_VER,
    LV_GRAD_DIR_HOR,
} lv_grad_dir_t;

typedef enum {
    LV_BLEND_MODE_NORMAL = 0,
    LV_BLEND_MODE_ADDITIVE,
    LV_BLEND_MODE_SUBTRACTIVE,
    LV_BLEND_MODE_MULTIPLY,
    LV_BLEND_MODE_DIFFERENCE,
} lv_blend_mode_t;

typedef enum {
    LV_TEXT_ALIGN_AUTO = 0,
    LV_TEXT_ALIGN_LEFT,
    LV_TEXT_ALIGN_CENTER,
    LV_TEXT_ALIGN_RIGHT,
} lv_text_align_t;

typedef enum {
    LV_LAYOUT_NONE = 0,
    LV_LAYOUT_FLEX,
    LV_LAYOUT_GRID,
} lv_layout_t;

/* Bits from which the flows are built; a row is simply the absence of the column bit. A wrapping
   column is 1 | 4 = 5 and a reversed wrapping row is 4 | 8 = 12, so single properties can be
   tested with a mask. */
#define LV_FLEX_COLUMN  (1 << 0)
#define LV_FLEX_WRAP    (1 << 2)
#define LV_FLEX_REVERSE (1 << 3)

typedef enum {
    LV_FLEX_ALIGN_START,
    LV_FLEX_ALIGN_END,
    LV_FLEX_ALIGN_CENTER,
    LV_FLEX_ALIGN_SPACE_EVENLY,
    LV_FLEX_ALIGN_SPACE_AROUND,
    LV_FLEX_ALIGN_SPACE_BETWEEN,
} lv_flex_align_t;

typedef enum {
    LV_FLEX_FLOW_ROW = 0x00,
    LV_FLEX_FLOW_COLUMN = LV_FLEX_COLUMN,
    LV_FLEX_FLOW_ROW_WRAP = LV_FLEX_FLOW_ROW | LV_FLEX_WRAP,
    LV_FLEX_FLOW_ROW_REVERSE = LV_FLEX_FLOW_ROW | LV_FLEX_REVERSE,
    LV_FLEX_FLOW_ROW_WRAP_REVERSE = LV_FLEX_FLOW_ROW | LV_FLEX_WRAP | LV_FLEX_REVERSE,
    LV_FLEX_FLOW_COLUMN_WRAP = LV_FLEX_FLOW_COLUMN | LV_FLEX_WRAP,
    LV_FLEX_FLOW_COLUMN_REVERSE = LV_FLEX_FLOW_COLUMN | LV_FLEX_REVERSE,
    LV_FLEX_FLOW_COLUMN_WRAP_REVERSE = LV_FLEX_FLOW_COLUMN | LV_FLEX_WRAP | LV_FLEX_REVERSE,
} lv_flex_flow_t;

typedef uint32_t lv_part_t;
typedef uint32_t lv_state_t;
/* Part and state in one number: the part sits in bits 16 to 19 and the state in bits 0 to 15, so
   they can be combined with OR. LV_PART_INDICATOR | LV_STATE_PRESSED is 0x020020, and 0 means the
   main part in its default state. */
typedef uint32_t lv_style_selector_t;

#define LV_PART_MAIN         (0x000000)
#define LV_PART_SCROLLBAR    (0x010000)
#define LV_PART_INDICATOR    (0x020000)
#define LV_PART_KNOB         (0x030000)
#define LV_PART_SELECTED     (0x040000)
#define LV_PART_ITEMS        (0x050000)
#define LV_PART_CURSOR       (0x060000)
#define LV_PART_CUSTOM_FIRST (0x080000)
#define LV_PART_ANY          (0x0F0000)

/* Each state is one bit, so an object can be focused and pressed at once. When several styles
   match, the one with the numerically higher state wins, which makes the order of these values
   matter. */
#define LV_STATE_DEFAULT   (0x0000)
#define LV_STATE_CHECKED   (0x0001)
#define LV_STATE_FOCUSED   (0x0002)
#define LV_STATE_FOCUS_KEY (0x0004)
#define LV_STATE_EDITED    (0x0008)
#define LV_STATE_HOVERED   (0x0010)
#define LV_STATE_PRESSED   (0x0020)
#define LV_STATE_SCROLLED  (0x0040)
#define LV_STATE_DISABLED  (0x0080)
#define LV_STATE_USER_1    (0x1000)
#define LV_STATE_USER_2    (0x2000)
#define LV_STATE_USER_3    (0x4000)
#define LV_STATE_USER_4    (0x8000)
#define LV_STATE_ANY       (0xFFFF)

/* Carries no tag: the property decides which member is valid. A colour fills only three bytes, so
   after writing color the rest of num is unspecified and two such values must not be compared
   through num. */
typedef union {
    int32_t num;
    const void* ptr;
    lv_color_t color;
} lv_style_value_t;

/* X(name, PROP, value type, inherited, affects layout) */
#define LV_STYLE_PROP_LIST(XX)                                    \
    XX(width, WIDTH, int32_t, 0, 1)                               \
    XX(min_width, MIN_WIDTH, int32_t, 0, 1)                       \
    XX(max_width, MAX_WIDTH, int32_t, 0, 1)                       \
    XX(height, HEIGHT, int32_t, 0, 1)                             \
    XX(min_height, MIN_HEIGHT, int32_t, 0, 1)                     \
    XX(max_height, MAX_HEIGHT, int32_t, 0, 1)                     \
    XX(x, X, int32_t, 0, 1)                                       \
    XX(y, Y, int32_t, 0, 1)                                       \
    XX(align, ALIGN, lv_align_t, 0, 1)                            \
    XX(radius, RADIUS, int32_t, 0, 0)                             \
    XX(pad_top, PAD_TOP, int32_t, 0, 1)                           \
    XX(pad_bottom, PAD_BOTTOM, int32_t, 0, 1)                     \
    XX(pad_left, PAD_LEFT, int32_t, 0, 1)                         \
    XX(pad_right, PAD_RIGHT, int32_t, 0, 1)                       \
    XX(pad_row, PAD_ROW, int32_t, 0, 1)                           \
    XX(pad_column, PAD_COLUMN, int32_t, 0, 1)                     \
    XX(margin_top, MARGIN_TOP, int32_t, 0, 1)                     \
    XX(margin_bottom, MARGIN_BOTTOM, int32_t, 0, 1)               \
    XX(margin_left, MARGIN_LEFT, int32_t, 0, 1)                   \
    XX(margin_right, MARGIN_RIGHT, int32_t, 0, 1)                 \
    XX(bg_color, BG_COLOR, lv_color_t, 0, 0)                      \
    XX(bg_opa, BG_OPA, lv_opa_t, 0, 0)                            \
    XX(bg_grad_color, BG_GRAD_COLOR, lv_color_t, 0, 0)            \
    XX(bg_grad_dir, BG_GRAD_DIR, lv_grad_dir_t, 0, 0)             \
    XX(bg_main_stop, BG_MAIN_STOP, int32_t, 0, 0)                 \
    XX(bg_grad_stop, BG_GRAD_STOP, int32_t, 0, 0)                 \
    XX(border_color, BORDER_COLOR, lv_color_t, 0, 0)              \
    XX(border_opa, BORDER_OPA, lv_opa_t, 0, 0)                    \
    XX(border_width, BORDER_WIDTH, int32_t, 0, 1)                 \
    XX(border_side, BORDER_SIDE, lv_border_side_t, 0, 0)          \
    XX(border_post, BORDER_POST, bool, 0, 0)                      \
    XX(text_color, TEXT_COLOR, lv_color_t, 1, 0)                  \
    XX(text_opa, TEXT_OPA, lv_opa_t, 1, 0)                        \
    XX(text_font, TEXT_FONT, const lv_font_t*, 1, 1)              \
    XX(text_letter_space, TEXT_LETTER_SPACE, int32_t, 1, 1)       \
    XX(text_line_space, TEXT_LINE_SPACE, int32_t, 1, 1)           \
    XX(text_align, TEXT_ALIGN, lv_text_align_t, 1, 1)             \
    XX(image_opa, IMAGE_OPA, lv_opa_t, 0, 0)                      \
    XX(image_recolor, IMAGE_RECOLOR, lv_color_t, 0, 0)            \
    XX(image_recolor_opa, IMAGE_RECOLOR_OPA, lv_opa_t, 0, 0)      \
    XX(clip_corner, CLIP_CORNER, bool, 0, 0)                      \
    XX(opa, OPA, lv_opa_t, 0, 0)                                  \
    XX(blend_mode, BLEND_MODE, lv_blend_mode_t, 0, 0)             \
    XX(translate_x, TRANSLATE_X, int32_t, 0, 1)                   \
    XX(translate_y, TRANSLATE_Y, int32_t, 0, 1)                   \
    XX(anim_duration, ANIM_DURATION, uint32_t, 0, 0)              \
    XX(layout, LAYOUT, uint16_t, 0, 1)                            \
    XX(flex_flow, FLEX_FLOW, lv_flex_flow_t, 0, 1)                \
    XX(flex_main_place, FLEX_MAIN_PLACE, lv_flex_align_t, 0, 1)   \
    XX(flex_cross_place, FLEX_CROSS_PLACE, lv_flex_align_t, 0, 1) \
    XX(flex_track_place, FLEX_TRACK_PLACE, lv_flex_align_t, 0, 1) \
    XX(flex_grow, FLEX_GROW, uint8_t, 0, 1)

/* Generated from the list above, so the numbers follow its order: 0 is invalid and width is 1.
   Inserting a property in the middle renumbers the later ones, and the list must stay below 255,
   which means "any property". */
typedef enum {
    LV_STYLE_PROP_INV = 0,
#define LV_STYLE_PROP_ENUM_(name, PROP, type, inh, lay) LV_STYLE_##PROP,
    LV_STYLE_PROP_LIST(LV_STYLE_PROP_ENUM_)
#undef LV_STYLE_PROP_ENUM_
        LV_STYLE_LAST_BUILT_IN_PROP,
    LV_STYLE_PROP_ANY = 0xFF,
} lv_style_prop_t;

/* One set property. A property missing from a style's entries is unset, which is different from
   being set to 0. */
typedef struct {
    lv_style_prop_t prop;
    lv_style_value_t value;
} lv_style_entry_t;

/* Owns its entries, so a plain struct copy would leave two styles with the same array, and
   resetting one would break the other. Objects keep a pointer to the style, which therefore has to
   outlive its use by them. */
typedef struct {
    lv_style_entry_t* entries; /* owned; malloc'd */
    uint16_t count;
    uint16_t capacity;
} lv_style_t;

/* For a style that holds nothing yet. It drops the entries without freeing them, so a style
   already in use is emptied with lv_style_reset. */
void lv_style_init(lv_style_t* style);
void lv_style_reset(lv_style_t* style);
void lv_style_set_prop(lv_style_t* style, lv_style_prop_t prop, lv_style_value_t value);
/* Returns false if the style does not set the property; value is meaningful only after true. */
bool lv_style_get_prop(const lv_style_t* style, lv_style_prop_t prop, lv_style_value_t* value);
bool lv_style_remove_prop(lv_style_t* style, lv_style_prop_t prop);
bool lv_style_is_empty(const lv_style_t* style);

/* Declares one typed setter per property, for example lv_style_set_width(lv_style_t*, int32_t). A
   new line in the property list is enough to get its declaration here and the object accessors
   further down. */
#define LV_STYLE_SETTER_DECL_(name, PROP, type, inh, lay) \
    void lv_style_set_##name(lv_style_t* style, type value);
LV_STYLE_PROP_LIST(LV_STYLE_SETTER_DECL_)
#undef LV_STYLE_SETTER_DECL_
void lv_style_set_pad_all(lv_style_t* style, int32_t value);
void lv_style_set_pad_hor(lv_style_t* style, int32_t value);
void lv_style_set_pad_ver(lv_style_t* style, int32_t value);
void lv_style_set_pad_gap(lv_style_t* style, int32_t value);
void lv_style_set_margin_all(lv_style_t* style, int32_t value);
void lv_style_set_margin_hor(lv_style_t* style, int32_t value);
void lv_style_set_margin_ver(lv_style_t* style, int32_t value);
void lv_style_set_size(lv_style_t* style, int32_t width, int32_t height);

/* ---- events ----------------------------------------------------------------------------- */

typedef enum {
    LV_EVENT_ALL = 0,
    LV_EVENT_PRESSED,
    LV_EVENT_PRESSING,
    LV_EVENT_PRESS_LOST,
    LV_EVENT_SHORT_CLICKED,
    LV_EVENT_LONG_PRESSED,
    LV_EVENT_LONG_PRESSED_REPEAT,
    LV_EVENT_CLICKED,
    LV_EVENT_RELEASED,
    LV_EVENT_SCROLL_BEGIN,
    LV_EVENT_SCROLL_THROW_BEGIN,
    LV_EVENT_SCROLL_END,
    LV_EVENT_SCROLL,
    LV_EVENT_GESTURE,
    LV_EVENT_KEY,
    LV_EVENT_ROTARY,
    LV_EVENT_FOCUSED,
    LV_EVENT_DEFOCUSED,
    LV_EVENT_LEAVE,
    LV_EVENT_HIT_TEST,
    LV_EVENT_INDEV_RESET,
    LV_EVENT_HOVER_OVER,
    LV_EVENT_HOVER_LEAVE,
    LV_EVENT_COVER_CHECK,
    LV_EVENT_REFR_EXT_DRAW_SIZE,
    LV_EVENT_DRAW_MAIN_BEGIN,
    LV_EVENT_DRAW_MAIN,
    LV_EVENT_DRAW_MAIN_END,
    LV_EVENT_DRAW_POST_BEGIN,
    LV_EVENT_DRAW_POST,
    LV_EVENT_DRAW_POST_END,
    LV_EVENT_DRAW_TASK_ADDED,
    LV_EVENT_VALUE_CHANGED,
    LV_EVENT_INSERT,
    LV_EVENT_REFRESH,
    LV_EVENT_READY,
    LV_EVENT_CANCEL,
    LV_EVENT_CREATE,
    LV_EVENT_DELETE,
    LV_EVENT_CHILD_CHANGED,
    LV_EVENT_CHILD_CREATED,
    LV_EVENT_CHILD_DELETED,
    LV_EVENT_SCREEN_UNLOAD_START,
    LV_EVENT_SCREEN_LOAD_START,
    LV_EVENT_SCREEN_LOADED,
    LV_EVENT_SCREEN_UNLOADED,
    LV_EVENT_SIZE_CHANGED,
    LV_EVENT_STYLE_CHANGED,
    LV_EVENT_LAYOUT_CHANGED,
    LV_EVENT_GET_SELF_SIZE,
    LV_EVENT_INVALIDATE_AREA,
    LV_EVENT_RESOLUTION_CHANGED,
    LV_EVENT_COLOR_FORMAT_CHANGED,
    LV_EVENT_REFR_REQUEST,
    LV_EVENT_REFR_START,
    LV_EVENT_REFR_READY,
    LV_EVENT_RENDER_START,
    LV_EVENT_RENDER_READY,
    LV_EVENT_FLUSH_START,
    LV_EVENT_FLUSH_FINISH,
    LV_EVENT_FLUSH_WAIT_START,
    LV_EVENT_FLUSH_WAIT_FINISH,
    LV_EVENT_VSYNC,
    LV_EVENT_LAST,
    /* A flag to be combined with a filter by OR. It makes the handler run before the widget
       class's own handling; without it the handler runs afterwards. */
    LV_EVENT_PREPROCESS = 0x8000,
} lv_event_code_t;

typedef void (*lv_event_cb_t)(lv_event_t* e);

typedef struct _lv_event_dsc_t {
    lv_event_cb_t cb;
    void* user_data;
    uint32_t filter;
} lv_event_dsc_t;

/* Holds pointers and not the descriptors themselves, so growing the array does not move a
   descriptor that a caller has kept. */
typedef struct {
    lv_event_dsc_t** dsc;
    uint32_t cnt;
} lv_event_list_t;

/* Exists while the event is being sent, so handlers must not keep the pointer. current_target
   changes as the event bubbles up, while original_target stays the object it was sent to. */
struct _lv_event_t {
    void* current_target;
    void* original_target;
    lv_event_code_t code;
    void* user_data;
    void* param;
    /* Links to the event that was being handled when this one was sent, because handlers may send
       events themselves. Deleting an object can then mark every pending event for it as deleted. */
    struct _lv_event_t* prev;
    uint8_t deleted : 1;
    uint8_t stop_processing : 1;
    uint8_t stop_bubbling : 1;
};

lv_event_code_t lv_event_get_code(lv_event_t* e);
void* lv_event_get_target(lv_event_t* e);
void* lv_event_get_current_target(lv_event_t* e);
lv_obj_t* lv_event_get_target_obj(lv_event_t* e);
lv_obj_t* lv_event_get_current_target_obj(lv_event_t* e);
void* lv_event_get_param(lv_event_t* e);
void* lv_event_get_user_data(lv_event_t* e);
void lv_event_stop_bubbling(lv_event_t* e);
void lv_event_stop_processing(lv_event_t* e);
lv_anim_t* lv_event_get_scroll_anim(lv_event_t* e);
const lv_area_t* lv_event_get_old_size(lv_event_t* e);
lv_point_t* lv_event_get_self_size_info(lv_event_t* e);

/* ---- objects and classes ---------------------------------------------------------------- */

typedef uint32_t lv_obj_flag_t;
#define LV_OBJ_FLAG_HIDDEN                ((1L << 0))
#define LV_OBJ_FLAG_CLICKABLE             ((1L << 1))
#define LV_OBJ_FLAG_CLICK_FOCUSABLE       ((1L << 2))
#define LV_OBJ_FLAG_CHECKABLE             ((1L << 3))
#define LV_OBJ_FLAG_SCROLLABLE            ((1L << 4))
#define LV_OBJ_FLAG_SCROLL_ELASTIC        ((1L << 5))
#define LV_OBJ_FLAG_SCROLL_MOMENTUM       ((1L << 6))
#define LV_OBJ_FLAG_SCROLL_ONE            ((1L << 7))
#define LV_OBJ_FLAG_SCROLL_CHAIN_HOR      ((1L << 8))
#define LV_OBJ_FLAG_SCROLL_CHAIN_VER      ((1L << 9))
/* Two bits in one name. lv_obj_has_flag needs both of them set, while lv_obj_has_flag_any is
   content with one, so an object with only the horizontal bit answers false to the first and true
   to the second. */
#define LV_OBJ_FLAG_SCROLL_CHAIN          ((LV_OBJ_FLAG_SCROLL_CHAIN_HOR | LV_OBJ_FLAG_SCROLL_CHAIN_VER))
#define LV_OBJ_FLAG_SCROLL_ON_FOCUS       ((1L << 10))
#define LV_OBJ_FLAG_SCROLL_WITH_ARROW     ((1L << 11))
#define LV_OBJ_FLAG_SNAPPABLE             ((1L << 12))
#define LV_OBJ_FLAG_PRESS_LOCK            ((1L << 13))
#define LV_OBJ_FLAG_EVENT_BUBBLE          ((1L << 14))
#define LV_OBJ_FLAG_GESTURE_BUBBLE        ((1L << 15))
#define LV_OBJ_FLAG_ADV_HITTEST           ((1L << 16))
/* Takes the object out of its parent's layout so it keeps its own position. LV_OBJ_FLAG_FLOATING
   does this too and also keeps it in place when the parent scrolls. */
#define LV_OBJ_FLAG_IGNORE_LAYOUT         ((1L << 17))
#define LV_OBJ_FLAG_FLOATING              ((1L << 18))
#define LV_OBJ_FLAG_SEND_DRAW_TASK_EVENTS ((1L << 19))
#define LV_OBJ_FLAG_OVERFLOW_VISIBLE      ((1L << 20))
#define LV_OBJ_FLAG_FLEX_IN_NEW_TRACK     ((1L << 21))
#define LV_OBJ_FLAG_LAYOUT_1              ((1L << 23))
#define LV_OBJ_FLAG_LAYOUT_2              ((1L << 24))
#define LV_OBJ_FLAG_WIDGET_1              ((1L << 25))
#define LV_OBJ_FLAG_WIDGET_2              ((1L << 26))
#define LV_OBJ_FLAG_USER_1                ((1L << 27))
#define LV_OBJ_FLAG_USER_2                ((1L << 28))
#define LV_OBJ_FLAG_USER_3                ((1L << 29))
#define LV_OBJ_FLAG_USER_4                ((1L << 30))

typedef enum {
    LV_SCROLLBAR_MODE_OFF,
    LV_SCROLLBAR_MODE_ON,
    LV_SCROLLBAR_MODE_ACTIVE,
    LV_SCROLLBAR_MODE_AUTO,
} lv_scrollbar_mode_t;

typedef enum {
    LV_SCROLL_SNAP_NONE,
    LV_SCROLL_SNAP_START,
    LV_SCROLL_SNAP_END,
    LV_SCROLL_SNAP_CENTER,
} lv_scroll_snap_t;

/* One bit per direction: horizontal is 3, vertical is 12 and all is 15, which just fits the four
   bits of scroll_dir in the object. */
typedef enum {
    LV_DIR_NONE = 0x00,
    LV_DIR_LEFT = (1 << 0),
    LV_DIR_RIGHT = (1 << 1),
    LV_DIR_TOP = (1 << 2),
    LV_DIR_BOTTOM = (1 << 3),
    LV_DIR_HOR = LV_DIR_LEFT | LV_DIR_RIGHT,
    LV_DIR_VER = LV_DIR_TOP | LV_DIR_BOTTOM,
    LV_DIR_ALL = LV_DIR_HOR | LV_DIR_VER,
} lv_dir_t;

typedef enum {
    LV_OBJ_CLASS_EDITABLE_INHERIT,
    LV_OBJ_CLASS_EDITABLE_TRUE,
    LV_OBJ_CLASS_EDITABLE_FALSE,
} lv_obj_class_editable_t;

typedef enum {
    LV_OBJ_CLASS_GROUP_DEF_INHERIT,
    LV_OBJ_CLASS_GROUP_DEF_TRUE,
    LV_OBJ_CLASS_GROUP_DEF_FALSE,
} lv_obj_class_group_def_t;

/* Describes a widget type; base_class links to its parent type and ends at null. Constructors run
   from the base class to the derived one and destructors the other way round, so each can rely on
   the part below it. */
struct _lv_obj_class_t {
    const lv_obj_class_t* base_class;
    void (*constructor_cb)(const lv_obj_class_t* class_p, lv_obj_t* obj);
    void (*destructor_cb)(const lv_obj_class_t* class_p, lv_obj_t* obj);
    void (*event_cb)(const lv_obj_class_t* class_p, lv_event_t* e);
    const char* name;
    int32_t width_def;
    int32_t height_def;
    uint32_t editable : 2;
    uint32_t group_def : 2;
    /* Size of the widget's whole struct, whose first member must be the base object. Too small a
       value would make the constructor write past the allocation; 16 bits limit it to 65535 bytes. */
    uint32_t instance_size : 16;
    uint32_t theme_inheritable : 1;
};

/* Connects a style to an object for one selector. A local style belongs to the object alone, while
   a shared one is owned by whoever created it. */
typedef struct {
    lv_style_t* style;
    lv_style_selector_t selector;
    uint8_t is_local : 1;
} lv_obj_style_t;

/* Common head of all widgets. The parent owns its children, so deleting an object deletes
   everything below it. coords is the absolute result of the layout; the fields further down are
   what it was calculated from. */
struct _lv_obj_t {
    const lv_obj_class_t* class_p;
    lv_obj_t* parent;
    lv_obj_t** children;
    uint32_t child_cnt;
    uint32_t child_cap;
    lv_obj_style_t* styles;
    uint32_t style_cnt;
    lv_event_list_t event_list;
    void* user_data;
    lv_area_t coords;
    uint32_t flags;
    lv_state_t state;
    lv_group_t* group;
    lv_display_t* display; /* set on screens and layers */
    /* layout state */
    int32_t rel_x; /* position relative to the parent's top left corner, before scrolling */
    int32_t rel_y;
    int32_t w;
    int32_t h;
    /* Uses -1 for "none" because 0 is a possible size when no space is left to share. */
    int32_t grow_size; /* main-axis size given by a flex parent's grow, -1 when none */
    int32_t scroll_x;
    int32_t scroll_y;
    /* The bit fields are just wide enough: two bits hold the four scrollbar modes and the four
       snap modes. A fifth mode would need a wider field. */
    uint8_t scrollbar_mode : 2;
    uint8_t scroll_snap_x : 2;
    uint8_t scroll_snap_y : 2;
    uint8_t scroll_dir : 4;
    uint8_t layout_inv : 1;
    uint8_t is_deleting : 1;
    uint8_t style_refresh_off : 1;
    uint8_t was_laid_out : 1;
};

extern const lv_obj_class_t lv_obj_class;

lv_obj_t* lv_obj_create(lv_obj_t* parent);
/* First of two steps: it allocates the object and links it to its parent. lv_obj_class_init_obj
   must follow, since it applies the theme and runs the constructors; between the two calls the
   widget's own fields are not set up. */
lv_obj_t* lv_obj_class_create_obj(const lv_obj_class_t* class_p, lv_obj_t* parent);
void lv_obj_class_init_obj(lv_obj_t* obj);
/* Called from a class's event_cb with that same class to let its base class handle the event. On
   LV_RESULT_INVALID the object was deleted meanwhile, and the handler must return without touching
   it. */
lv_result_t lv_obj_event_base(const lv_obj_class_t* class_p, lv_event_t* e);
/* Deletes at once, together with all children. Inside a handler that still needs the object,
   lv_obj_delete_async is the choice, as it waits until the current handling is over. */
void lv_obj_delete(lv_obj_t* obj);
void lv_obj_clean(lv_obj_t* obj);
void lv_obj_delete_async(lv_obj_t* obj);
/* Searches the object trees for the pointer, so it costs time in proportion to the number of
   objects. A new object at a reused address also counts as valid. */
bool lv_obj_is_valid(const lv_obj_t* obj);

lv_obj_t* lv_obj_get_parent(const lv_obj_t* obj);
/* A negative index counts from the end, so -1 is the child created last unless the order was
   changed. */
lv_obj_t* lv_obj_get_child(const lv_obj_t* obj, int32_t idx);
uint32_t lv_obj_get_child_count(const lv_obj_t* obj);
int32_t lv_obj_get_index(const lv_obj_t* obj);
lv_obj_t* lv_obj_get_screen(const lv_obj_t* obj);
lv_display_t* lv_obj_get_display(const lv_obj_t* obj);
void lv_obj_set_parent(lv_obj_t* obj, lv_obj_t* parent);
void lv_obj_move_foreground(lv_obj_t* obj);
void lv_obj_move_background(lv_obj_t* obj);
void lv_obj_move_to_index(lv_obj_t* obj, int32_t index);

void lv_obj_add_flag(lv_obj_t* obj, lv_obj_flag_t f);
void lv_obj_remove_flag(lv_obj_t* obj, lv_obj_flag_t f);
void lv_obj_update_flag(lv_obj_t* obj, lv_obj_flag_t f, bool v);
bool lv_obj_has_flag(const lv_obj_t* obj, lv_obj_flag_t f);
bool lv_obj_has_flag_any(const lv_obj_t* obj, lv_obj_flag_t f);
void lv_obj_add_state(lv_obj_t* obj, lv_state_t state);
void lv_obj_remove_state(lv_obj_t* obj, lv_state_t state);
void lv_obj_set_state(lv_obj_t* obj, lv_state_t state, bool v);
lv_state_t lv_obj_get_state(const lv_obj_t* obj);
bool lv_obj_has_state(const lv_obj_t* obj, lv_state_t state);
void lv_obj_set_user_data(lv_obj_t* obj, void* user_data);
void* lv_obj_get_user_data(lv_obj_t* obj);
const lv_obj_class_t* lv_obj_get_class(const lv_obj_t* obj);
bool lv_obj_check_type(const lv_obj_t* obj, const lv_obj_class_t* class_p);
bool lv_obj_has_class(const lv_obj_t* obj, const lv_obj_class_t* class_p);
lv_group_t* lv_obj_get_group(const lv_obj_t* obj);
bool lv_obj_is_editable(lv_obj_t* obj);
bool lv_obj_is_group_def(lv_obj_t* obj);

lv_event_dsc_t*
lv_obj_add_event_cb(lv_obj_t* obj, lv_event_cb_t event_cb, lv_event_code_t filter, void* user_data);
bool lv_obj_remove_event_cb(lv_obj_t* obj, lv_event_cb_t event_cb);
uint32_t
lv_obj_remove_event_cb_with_user_data(lv_obj_t* obj, lv_event_cb_t event_cb, void* user_data);
/* Calls the handlers before returning. LV_RESULT_INVALID means the object was deleted by one of
   them, so the caller must not use it any more. */
lv_result_t lv_obj_send_event(lv_obj_t* obj, lv_event_code_t event_code, void* param);

/* geometry */
void lv_obj_set_pos(lv_obj_t* obj, int32_t x, int32_t y);
void lv_obj_set_x(lv_obj_t* obj, int32_t x);
void lv_obj_set_y(lv_obj_t* obj, int32_t y);
/* Accepts pixels, LV_PCT values and LV_SIZE_CONTENT. The new size takes effect at the next layout,
   not in this call. */
void lv_obj_set_size(lv_obj_t* obj, int32_t w, int32_t h);
void lv_obj_set_width(lv_obj_t* obj, int32_t w);
void lv_obj_set_height(lv_obj_t* obj, int32_t h);
void lv_obj_set_align(lv_obj_t* obj, lv_align_t align);
void lv_obj_align(lv_obj_t* obj, lv_align_t align, int32_t x_ofs, int32_t y_ofs);
/* Computes a position once from where base is now; if base moves later, the object does not
   follow. lv_obj_align is kept as a style and applied again on each layout. */
void lv_obj_align_to(
    lv_obj_t* obj, const lv_obj_t* base, lv_align_t align, int32_t x_ofs, int32_t y_ofs
);
void lv_obj_center(lv_obj_t* obj);
/* Layout is postponed until the next refresh, so positions and sizes read right after a change are
   still the old ones. Call this before such a read. */
void lv_obj_update_layout(const lv_obj_t* obj);
void lv_obj_mark_layout_as_dirty(lv_obj_t* obj);
void lv_obj_refresh_self_size(lv_obj_t* obj);
void lv_obj_get_coords(const lv_obj_t* obj, lv_area_t* coords);
void lv_obj_get_content_coords(const lv_obj_t* obj, lv_area_t* area);
int32_t lv_obj_get_x(const lv_obj_t* obj);
int32_t lv_obj_get_y(const lv_obj_t* obj);
/* The first column after the object, x plus width, unlike x2 of an area, which is the last column
   inside. For x = 20 and width 30 this gives 50 while the area ends 29 pixels after its start. */
int32_t lv_obj_get_x2(const lv_obj_t* obj);
int32_t lv_obj_get_y2(const lv_obj_t* obj);
int32_t lv_obj_get_width(const lv_obj_t* obj);
int32_t lv_obj_get_height(const lv_obj_t* obj);
int32_t lv_obj_get_content_width(const lv_obj_t* obj);
int32_t lv_obj_get_content_height(const lv_obj_t* obj);
void lv_obj_set_layout(lv_obj_t* obj, uint32_t layout);
void lv_obj_set_flex_flow(lv_obj_t* obj, lv_flex_flow_t flow);
/* main_place distributes items along the flow, cross_place aligns them inside their track, and
   track_cross_place distributes the tracks, which shows only when there is room left across the
   flow. */
void lv_obj_set_flex_align(
    lv_obj_t* obj,
    lv_flex_align_t main_place,
    lv_flex_align_t cross_place,
    lv_flex_align_t track_cross_place
);
/* Shares the space left on the main axis by weight: with 90 pixels free, weights 1 and 2 get 30
   and 60. 0 turns growing off and the object keeps its own size. */
void lv_obj_set_flex_grow(lv_obj_t* obj, uint8_t grow);
/* Only records the area as dirty; the drawing happens at the next refresh. Several calls before it
   cost one redraw. */
void lv_obj_invalidate(const lv_obj_t* obj);
void lv_obj_invalidate_area(const lv_obj_t* obj, const lv_area_t* area);
bool lv_obj_is_visible(const lv_obj_t* obj);

/* scrolling */
void lv_obj_set_scrollbar_mode(lv_obj_t* obj, lv_scrollbar_mode_t mode);
lv_scrollbar_mode_t lv_obj_get_scrollbar_mode(const lv_obj_t* obj);
void lv_obj_set_scroll_dir(lv_obj_t* obj, lv_dir_t dir);
void lv_obj_set_scroll_snap_x(lv_obj_t* obj, lv_scroll_snap_t align);
void lv_obj_set_scroll_snap_y(lv_obj_t* obj, lv_scroll_snap_t align);
lv_scroll_snap_t lv_obj_get_scroll_snap_y(const lv_obj_t* obj);
int32_t lv_obj_get_scroll_x(const lv_obj_t* obj);
int32_t lv_obj_get_scroll_y(const lv_obj_t* obj);
/* Pixels that can still be scrolled in this direction. It is 0 at the edge and negative while the
   content is pulled beyond it. */
int32_t lv_obj_get_scroll_top(lv_obj_t* obj);
int32_t lv_obj_get_scroll_bottom(lv_obj_t* obj);
int32_t lv_obj_get_scroll_left(lv_obj_t* obj);
int32_t lv_obj_get_scroll_right(lv_obj_t* obj);
/* Moves the content by dx and dy, so the scroll position changes the opposite way: from position
   0, dy = -20 leads to a vertical scroll position of 20. It may go past the ends; the bounded form
   stops there. */
void lv_obj_scroll_by(lv_obj_t* obj, int32_t dx, int32_t dy, lv_anim_enable_t anim_en);
void lv_obj_scroll_by_bounded(lv_obj_t* obj, int32_t dx, int32_t dy, lv_anim_enable_t anim_en);
void lv_obj_scroll_to(lv_obj_t* obj, int32_t x, int32_t y, lv_anim_enable_t anim_en);
void lv_obj_scroll_to_x(lv_obj_t* obj, int32_t x, lv_anim_enable_t anim_en);
void lv_obj_scroll_to_y(lv_obj_t* obj, int32_t y, lv_anim_enable_t anim_en);
/* Scrolls the direct parent only. If that parent itself lies in a scrolled container, the
   recursive form is needed to bring the object into view. */
void lv_obj_scroll_to_view(lv_obj_t* obj, lv_anim_enable_t anim_en);
void lv_obj_scroll_to_view_recursive(lv_obj_t* obj, lv_anim_enable_t anim_en);

/* styles on objects */
void lv_obj_add_style(lv_obj_t* obj, lv_style_t* style, lv_style_selector_t selector);
bool lv_obj_remove_style(lv_obj_t* obj, lv_style_t* style, lv_style_selector_t selector);
void lv_obj_remove_style_all(lv_obj_t* obj);
/* Changing a shared style does not reach the objects that use it; this call makes them take up the
   new values. */
void lv_obj_report_style_change(lv_style_t* style);
void lv_obj_refresh_style(lv_obj_t* obj, lv_part_t part, lv_style_prop_t prop);
/* A global switch for setting many styles in a row without a refresh after each. It must be turned
   on again, and the object refreshed once, or the changes stay unseen. */
void lv_obj_enable_style_refresh(bool en);
void lv_obj_set_local_style_prop(
    lv_obj_t* obj, lv_style_prop_t prop, lv_style_value_t value, lv_style_selector_t selector
);
lv_style_value_t lv_obj_get_style_prop(const lv_obj_t* obj, lv_part_t part, lv_style_prop_t prop);
/* Combines the object's opacity with that of its ancestors: 127 inside a parent of 127 gives about
   63. */
lv_opa_t lv_obj_get_style_opa_recursive(const lv_obj_t* obj, lv_part_t part);

/* Declares a setter and a getter per property. The setter takes a selector, part and state
   together; the getter takes only the part, because it uses the state the object has now. */
#define LV_OBJ_STYLE_DECL_(name, PROP, type, inh, lay)                                     \
    void lv_obj_set_style_##name(lv_obj_t* obj, type value, lv_style_selector_t selector); \
    type lv_obj_get_style_##name(const lv_obj_t* obj, lv_part_t part);
LV_STYLE_PROP_LIST(LV_OBJ_STYLE_DECL_)
#undef LV_OBJ_STYLE_DECL_
void lv_obj_set_style_pad_all(lv_obj_t* obj, int32_t value, lv_style_selector_t selector);
void lv_obj_set_style_pad_hor(lv_obj_t* obj, int32_t value, lv_style_selector_t selector);
void lv_obj_set_style_pad_ver(lv_obj_t* obj, int32_t value, lv_style_selector_t selector);
void lv_obj_set_style_pad_gap(lv_obj_t* obj, int32_t value, lv_style_selector_t selector);
void lv_obj_set_style_margin_all(lv_obj_t* obj, int32_t value, lv_style_selector_t selector);
void lv_obj_set_style_margin_hor(lv_obj_t* obj, int32_t value, lv_style_selector_t selector);
void lv_obj_set_style_margin_ver(lv_obj_t* obj, int32_t value, lv_style_selector_t selector);
void lv_obj_set_style_size(lv_obj_t* obj, int32_t w, int32_t h, lv_style_selector_t selector);

/* ---- groups ----------------------------------------------------------------------------- */

lv_group_t* lv_group_create(void);
void lv_group_delete(lv_group_t* group);
/* Newly created widgets whose class asks for it join the default group, so it has to be set before
   they are created. */
void lv_group_set_default(lv_group_t* group);
lv_group_t* lv_group_get_default(void);
void lv_group_add_obj(lv_group_t* group, lv_obj_t* obj);
/* Needs no group argument because an object is in one group at most and keeps the pointer itself. */
void lv_group_remove_obj(lv_obj_t* obj);
void lv_group_remove_all_objs(lv_group_t* group);
void lv_group_focus_obj(lv_obj_t* obj);
void lv_group_focus_next(lv_group_t* group);
void lv_group_focus_prev(lv_group_t* group);
void lv_group_set_wrap(lv_group_t* group, bool en);
bool lv_group_get_wrap(lv_group_t* group);
void lv_group_set_editing(lv_group_t* group, bool edit);
bool lv_group_get_editing(const lv_group_t* group);
lv_obj_t* lv_group_get_focused(const lv_group_t* group);
uint32_t lv_group_get_obj_count(lv_group_t* group);
lv_obj_t* lv_group_get_obj_by_index(lv_group_t* group, uint32_t index);

/* ---- themes ----------------------------------------------------------------------------- */

typedef void (*lv_theme_apply_cb_t)(lv_theme_t*, lv_obj_t*);

/* Gives new objects their first styles through apply_cb. The parent theme is applied first, so a
   theme only has to add or override what differs. */
struct _lv_theme_t {
    lv_theme_apply_cb_t apply_cb;
    lv_theme_t* parent;
    void* user_data;
    lv_display_t* disp;
    lv_color_t color_primary;
    lv_color_t color_secondary;
    const lv_font_t* font_small;
    const lv_font_t* font_normal;
    const lv_font_t* font_large;
    uint32_t flags;
};

lv_theme_t* lv_theme_get_from_obj(lv_obj_t* obj);
void lv_theme_apply(lv_obj_t* obj);
void lv_theme_set_parent(lv_theme_t* new_theme, lv_theme_t* parent);
void lv_theme_set_apply_cb(lv_theme_t* theme, lv_theme_apply_cb_t apply_cb);
const lv_font_t* lv_theme_get_font_small(lv_obj_t* obj);
const lv_font_t* lv_theme_get_font_normal(lv_obj_t* obj);
const lv_font_t* lv_theme_get_font_large(lv_obj_t* obj);

/* ---- images, draw buffers, decoders ----------------------------------------------------- */

#define LV_IMAGE_HEADER_MAGIC 0x19

typedef enum {
    LV_IMAGE_FLAGS_PREMULTIPLIED = 0x0001,
    LV_IMAGE_FLAGS_COMPRESSED = 0x0008,
    /* Marks pixel memory that the draw buffer owns and frees when it is destroyed; memory supplied
       by a caller does not carry it. */
    LV_IMAGE_FLAGS_ALLOCATED = 0x0010,
    LV_IMAGE_FLAGS_MODIFIABLE = 0x0020,
} lv_image_flags_t;

/* The 12-byte header that starts LVGL's binary image files (".bin") and image descriptors,
 * little-endian: magic 0x19, colour format, flags (16 bits), width, height, stride (bytes per
 * row; 0 means the packed width), 16 reserved bits. The pixel data follows; indexed formats
 * (I1, I2, I4, I8) start it with their palette of 2, 4, 16 or 256 entries of 4 bytes (blue,
 * green, red, alpha). Rows lie top to bottom; sub-byte pixels are most significant bit first. */
typedef struct {
    uint32_t magic : 8;
    uint32_t cf : 8;
    uint32_t flags : 16;
    uint32_t w : 16;
    uint32_t h : 16;
    /* 16 bits limit a row to 65535 bytes, which for 4-byte pixels means at most 16383 pixels. */
    uint32_t stride : 16;
    uint32_t reserved_2 : 16;
} lv_image_header_t;

/* Refers to the pixels without owning them, so both the descriptor and its data must live as long
   as an image shows them. */
typedef struct {
    lv_image_header_t header;
    uint32_t data_size;
    const uint8_t* data;
    const void* reserved;
    const void* reserved_2;
} lv_image_dsc_t;

/* Starts like lv_image_dsc_t, so a draw buffer can be an image source. */
typedef struct {
    lv_image_header_t header;
    uint32_t data_size;
    uint8_t* data;
    void* unaligned_data;
    const void* handlers;
} lv_draw_buf_t;

typedef enum {
    LV_IMAGE_SRC_VARIABLE,
    LV_IMAGE_SRC_FILE,
    LV_IMAGE_SRC_SYMBOL,
    LV_IMAGE_SRC_UNKNOWN,
} lv_image_src_t;

#define LV_IMAGE_DECLARE(var_name) extern const lv_image_dsc_t var_name;

/* Looks at the first byte of src. The header magic 0x19 lies below the printable characters, so it
   cannot be confused with the start of a path, and one pointer type can serve for descriptors and
   file names. */
lv_image_src_t lv_image_src_get_type(const void* src);
lv_result_t lv_image_decoder_get_info(const void* src, lv_image_header_t* header);

/* A stride of 0 asks for the packed stride of the width. */
#define LV_STRIDE_AUTO 0
/* Rounds up to whole bytes: 12 pixels of I1 take 2 bytes, 12 of ARGB8888 take 48 and 72 of RGB888
   take 216. */
uint32_t lv_draw_buf_width_to_stride(uint32_t w, lv_color_format_t color_format);
lv_draw_buf_t* lv_draw_buf_create(uint32_t w, uint32_t h, lv_color_format_t cf, uint32_t stride);
void lv_draw_buf_destroy(lv_draw_buf_t* draw_buf);
/* Wraps memory the caller owns, where lv_draw_buf_create allocates its own. Only a created buffer
   is given to lv_draw_buf_destroy. */
lv_result_t lv_draw_buf_init(
    lv_draw_buf_t* draw_buf,
    uint32_t w,
    uint32_t h,
    lv_color_format_t cf,
    uint32_t stride,
    void* data,
    uint32_t data_size
);
void lv_draw_buf_clear(lv_draw_buf_t* draw_buf, const lv_area_t* a);
void lv_draw_buf_set_flag(lv_draw_buf_t* draw_buf, lv_image_flags_t flag);
void lv_draw_buf_clear_flag(lv_draw_buf_t* draw_buf, lv_image_flags_t flag);
/* For formats below 8 bits the result is the byte that contains the pixel; the caller still has to
   pick the bits. */
void* lv_draw_buf_goto_xy(const lv_draw_buf_t* buf, uint32_t x, uint32_t y);

/* ---- drawing into layers ---------------------------------------------------------------- */

struct _lv_layer_t {
    lv_draw_buf_t* draw_buf;
    /* The part of the coordinate space that the buffer covers. A pixel at x, y lies in the buffer
       at x - buf_area.x1, y - buf_area.y1, while _clip_area further limits what may be drawn. */
    lv_area_t buf_area;
    lv_area_t _clip_area;
    lv_color_format_t color_format;
    lv_draw_task_t* draw_task_head;
    lv_layer_t* parent;
    void* user_data;
};

typedef struct {
    lv_opa_t opa;
    int32_t radius;
    lv_color_t bg_color;
    lv_opa_t bg_opa;
    lv_color_t bg_grad_color;
    lv_grad_dir_t bg_grad_dir;
    lv_color_t border_color;
    int32_t border_width;
    lv_opa_t border_opa;
    lv_border_side_t border_side;
    lv_blend_mode_t blend_mode;
} lv_draw_rect_dsc_t;

/* A queued rectangle. It holds the description by value, so the task does not depend on the
   descriptor the caller passed. */
struct _lv_draw_task_t {
    lv_draw_task_t* next;
    lv_area_t area;
    lv_draw_rect_dsc_t rect;
};

/* Fills in usable defaults and has to come before setting single fields, as a local struct would
   otherwise keep random opacities and widths. */
void lv_draw_rect_dsc_init(lv_draw_rect_dsc_t* dsc);
void lv_draw_rect(lv_layer_t* layer, const lv_draw_rect_dsc_t* dsc, const lv_area_t* coords);

/* ---- displays --------------------------------------------------------------------------- */

typedef enum {
    LV_DISPLAY_RENDER_MODE_PARTIAL,
    LV_DISPLAY_RENDER_MODE_DIRECT,
    LV_DISPLAY_RENDER_MODE_FULL,
} lv_display_render_mode_t;

typedef void (*lv_display_flush_cb_t)(lv_display_t* disp, const lv_area_t* area, uint8_t* px_map);

/* The first display created becomes the default one, to which calls without a display argument,
   such as lv_screen_active, refer. */
lv_display_t* lv_display_create(int32_t hor_res, int32_t ver_res);
void lv_display_delete(lv_display_t* disp);
void lv_display_set_default(lv_display_t* disp);
lv_display_t* lv_display_get_default(void);
lv_display_t* lv_display_get_next(lv_display_t* disp);
void lv_display_set_flush_cb(lv_display_t* disp, lv_display_flush_cb_t flush_cb);
/* Tells LVGL that the flushed buffer is free again. It may be called after the flush callback has
   returned, for example when a transfer ends, but it must be called, or the next refresh waits for
   it. */
void lv_display_flush_ready(lv_display_t* disp);
bool lv_display_flush_is_last(lv_display_t* disp);
void lv_display_set_color_format(lv_display_t* disp, lv_color_format_t color_format);
lv_color_format_t lv_display_get_color_format(lv_display_t* disp);
/* Set the colour format first, because the row length is derived from it. buf2 may be null for a
   single buffer. Direct and full mode need room for the whole screen: 160 x 80 in L8 is 12800
   bytes. The memory stays the caller's and must outlive its use by the display. */
void lv_display_set_buffers(
    lv_display_t* disp,
    void* buf1,
    void* buf2,
    uint32_t buf_size,
    lv_display_render_mode_t render_mode
);
void lv_display_set_user_data(lv_display_t* disp, void* user_data);
void* lv_display_get_user_data(lv_display_t* disp);
int32_t lv_display_get_horizontal_resolution(const lv_display_t* disp);
int32_t lv_display_get_vertical_resolution(const lv_display_t* disp);
int32_t lv_display_get_dpi(const lv_display_t* disp);
lv_obj_t* lv_display_get_screen_active(lv_display_t* disp);
lv_obj_t* lv_display_get_layer_top(lv_display_t* disp);
lv_obj_t* lv_display_get_layer_sys(lv_display_t* disp);
lv_obj_t* lv_display_get_layer_bottom(lv_display_t* disp);
lv_obj_t* lv_screen_active(void);
lv_obj_t* lv_layer_top(void);
lv_obj_t* lv_layer_sys(void);
lv_obj_t* lv_layer_bottom(void);
void lv_screen_load(lv_obj_t* scr);
void lv_display_set_theme(lv_display_t* disp, lv_theme_t* th);
lv_theme_t* lv_display_get_theme(lv_display_t* disp);
lv_event_dsc_t* lv_display_add_event_cb(
    lv_display_t* disp, lv_event_cb_t event_cb, lv_event_code_t filter, void* user_data
);
uint32_t lv_display_remove_event_cb_with_user_data(
    lv_display_t* disp, lv_event_cb_t event_cb, void* user_data
);
lv_result_t lv_display_send_event(lv_display_t* disp, lv_event_code_t code, void* param);
lv_timer_t* lv_display_get_refr_timer(lv_display_t* disp);
/* Areas invalidated while this is off are dropped and not remembered, so after turning it on again
   the changed objects have to be invalidated once more. */
void lv_display_enable_invalidation(lv_display_t* disp, bool en);
bool lv_display_is_invalidation_enabled(lv_display_t* disp);
void lv_inv_area(lv_display_t* disp, const lv_area_t* area_p);
/* Refreshes immediately, without waiting for the refresh timer. It still draws only what is dirty,
   so invalidate first to force a redraw. */
void lv_refr_now(lv_display_t* disp);
/* The display being refreshed: layers drawn now belong to it. */
void lv_refr_set_disp_refreshing(lv_display_t* disp);
lv_display_t* lv_refr_get_disp_refreshing(void);

/* ---- file system ------------------------------------------------------------------------ */

typedef enum {
    LV_FS_RES_OK = 0,
    LV_FS_RES_HW_ERR,
    LV_FS_RES_FS_ERR,
    LV_FS_RES_NOT_EX,
    LV_FS_RES_FULL,
    LV_FS_RES_LOCKED,
    LV_FS_RES_DENIED,
    LV_FS_RES_BUSY,
    LV_FS_RES_TOUT,
    LV_FS_RES_NOT_IMP,
    LV_FS_RES_OUT_OF_MEM,
    LV_FS_RES_INV_PARAM,
    LV_FS_RES_UNKNOWN,
} lv_fs_res_t;

/* Bits, so reading and writing together is LV_FS_MODE_WR | LV_FS_MODE_RD = 3. */
typedef enum {
    LV_FS_MODE_WR = 0x01,
    LV_FS_MODE_RD = 0x02,
} lv_fs_mode_t;

typedef enum {
    LV_FS_SEEK_SET = 0x00,
    LV_FS_SEEK_CUR = 0x01,
    LV_FS_SEEK_END = 0x02,
} lv_fs_whence_t;

typedef struct _lv_fs_drv_t lv_fs_drv_t;
/* Connects a drive letter to a file system. The path given to open_cb no longer has the letter and
   colon. An operation whose callback is missing is answered with LV_FS_RES_NOT_IMP. */
struct _lv_fs_drv_t {
    char letter;
    uint32_t cache_size;
    bool (*ready_cb)(lv_fs_drv_t* drv);
    void* (*open_cb)(lv_fs_drv_t* drv, const char* path, lv_fs_mode_t mode);
    lv_fs_res_t (*close_cb)(lv_fs_drv_t* drv, void* file_p);
    lv_fs_res_t (*read_cb)(lv_fs_drv_t* drv, void* file_p, void* buf, uint32_t btr, uint32_t* br);
    lv_fs_res_t (*write_cb
    )(lv_fs_drv_t* drv, void* file_p, const void* buf, uint32_t btw, uint32_t* bw);
    lv_fs_res_t (*seek_cb)(lv_fs_drv_t* drv, void* file_p, uint32_t pos, lv_fs_whence_t whence);
    lv_fs_res_t (*tell_cb)(lv_fs_drv_t* drv, void* file_p, uint32_t* pos_p);
    void* (*dir_open_cb)(lv_fs_drv_t* drv, const char* path);
    lv_fs_res_t (*dir_read_cb)(lv_fs_drv_t* drv, void* rddir_p, char* fn, uint32_t fn_len);
    lv_fs_res_t (*dir_close_cb)(lv_fs_drv_t* drv, void* rddir_p);
    void* user_data;
};

typedef struct {
    void* file_d;
    lv_fs_drv_t* drv;
} lv_fs_file_t;

typedef struct {
    void* dir_d;
    lv_fs_drv_t* drv;
} lv_fs_dir_t;

void lv_fs_drv_init(lv_fs_drv_t* drv);
/* Keeps the pointer and does not copy the driver, so the struct must be static or otherwise live
   as long as files are used. */
void lv_fs_drv_register(lv_fs_drv_t* drv);
lv_fs_drv_t* lv_fs_get_drv(char letter);
bool lv_fs_is_ready(char letter);
lv_fs_res_t lv_fs_open(lv_fs_file_t* file_p, const char* path, lv_fs_mode_t mode);
lv_fs_res_t lv_fs_close(lv_fs_file_t* file_p);
/* Reading at the end of a file is no error: the result is LV_FS_RES_OK and br is smaller than btr.
   Check br to notice a short read. */
lv_fs_res_t lv_fs_read(lv_fs_file_t* file_p, void* buf, uint32_t btr, uint32_t* br);
lv_fs_res_t lv_fs_write(lv_fs_file_t* file_p, const void* buf, uint32_t btw, uint32_t* bw);
lv_fs_res_t lv_fs_seek(lv_fs_file_t* file_p, uint32_t pos, lv_fs_whence_t whence);
lv_fs_res_t lv_fs_tell(lv_fs_file_t* file_p, uint32_t* pos);
lv_fs_res_t lv_fs_dir_open(lv_fs_dir_t* rddir_p, const char* path);
/* Returns one entry per call, with a leading '/' on the names of directories and an empty name at
   the end. */
lv_fs_res_t lv_fs_dir_read(lv_fs_dir_t* rddir_p, char* fn, uint32_t fn_len);
lv_fs_res_t lv_fs_dir_close(lv_fs_dir_t* rddir_p);

/* ---- widgets ---------------------------------------------------------------------------- */

typedef enum {
    LV_LABEL_LONG_MODE_WRAP,
    LV_LABEL_LONG_MODE_DOTS,
    LV_LABEL_LONG_MODE_SCROLL,
    LV_LABEL_LONG_MODE_SCROLL_CIRCULAR,
    LV_LABEL_LONG_MODE_CLIP,
} lv_label_long_mode_t;
#define LV_LABEL_LONG_WRAP            LV_LABEL_LONG_MODE_WRAP
#define LV_LABEL_LONG_DOT             LV_LABEL_LONG_MODE_DOTS
#define LV_LABEL_LONG_SCROLL          LV_LABEL_LONG_MODE_SCROLL
#define LV_LABEL_LONG_SCROLL_CIRCULAR LV_LABEL_LONG_MODE_SCROLL_CIRCULAR
#define LV_LABEL_LONG_CLIP            LV_LABEL_LONG_MODE_CLIP

/* The base object comes first, so a label pointer and an object pointer have the same address and
   can be cast into each other. The other widgets are built the same way. */
typedef struct {
    lv_obj_t obj;
    char* text;
    /* Set when text belongs to the caller; it decides whether the label may free the text when it
       changes. */
    uint8_t static_txt : 1;
    uint8_t recolor : 1;
    uint8_t long_mode : 3;
} lv_label_t;

extern const lv_obj_class_t lv_label_class;
lv_obj_t* lv_label_create(lv_obj_t* parent);
/* Copies the text, so the argument may be a temporary buffer. */
void lv_label_set_text(lv_obj_t* obj, const char* text);
void lv_label_set_text_fmt(lv_obj_t* obj, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
/* Keeps the caller's pointer without a copy. The text must stay valid while the label shows it,
   and after changing it in place the call has to be repeated so that the label is measured again. */
void lv_label_set_text_static(lv_obj_t* obj, const char* text);
char* lv_label_get_text(const lv_obj_t* obj);
void lv_label_set_long_mode(lv_obj_t* obj, lv_label_long_mode_t long_mode);
lv_label_long_mode_t lv_label_get_long_mode(const lv_obj_t* obj);
void lv_label_set_recolor(lv_obj_t* obj, bool en);
bool lv_label_get_recolor(const lv_obj_t* obj);

typedef enum {
    LV_IMAGE_ALIGN_DEFAULT = 0,
    LV_IMAGE_ALIGN_TOP_LEFT,
    LV_IMAGE_ALIGN_TOP_MID,
    LV_IMAGE_ALIGN_TOP_RIGHT,
    LV_IMAGE_ALIGN_BOTTOM_LEFT,
    LV_IMAGE_ALIGN_BOTTOM_MID,
    LV_IMAGE_ALIGN_BOTTOM_RIGHT,
    LV_IMAGE_ALIGN_LEFT_MID,
    LV_IMAGE_ALIGN_RIGHT_MID,
    LV_IMAGE_ALIGN_CENTER,
    LV_IMAGE_ALIGN_AUTO_TRANSFORM,
    LV_IMAGE_ALIGN_STRETCH,
    LV_IMAGE_ALIGN_TILE,
} lv_image_align_t;

typedef struct {
    lv_obj_t obj;
    const void* src; /* path (owned copy) or descriptor */
    lv_image_header_t header;
    lv_point_t offset;
    lv_point_t pivot;
    int32_t scale_x;
    int32_t scale_y;
    /* In tenths of a degree, so 900 is a quarter turn. */
    int32_t rotation;
    /* Two bits cover the four source types, and the four bits of align cover its values 0 to 12. */
    uint8_t src_type : 2;
    uint8_t antialias : 1;
    uint8_t align : 4;
    uint8_t pivot_set : 1;
    void* decoded; /* decoded pixels of a file source (internal) */
} lv_image_t;

extern const lv_obj_class_t lv_image_class;
lv_obj_t* lv_image_create(lv_obj_t* parent);
/* The source is told apart by its first byte. A path is copied, but a descriptor is only
   referenced and must outlive the image object. */
void lv_image_set_src(lv_obj_t* obj, const void* src);
const void* lv_image_get_src(lv_obj_t* obj);
void lv_image_set_offset_x(lv_obj_t* obj, int32_t x);
void lv_image_set_offset_y(lv_obj_t* obj, int32_t y);
void lv_image_set_scale(lv_obj_t* obj, uint32_t zoom);
void lv_image_set_scale_x(lv_obj_t* obj, uint32_t zoom);
void lv_image_set_scale_y(lv_obj_t* obj, uint32_t zoom);
void lv_image_set_rotation(lv_obj_t* obj, int32_t angle);
void lv_image_set_pivot(lv_obj_t* obj, int32_t x, int32_t y);
void lv_image_set_antialias(lv_obj_t* obj, bool antialias);
void lv_image_set_inner_align(lv_obj_t* obj, lv_image_align_t align);
int32_t lv_image_get_src_width(lv_obj_t* obj);
int32_t lv_image_get_src_height(lv_obj_t* obj);
int32_t lv_image_get_scale_x(lv_obj_t* obj);
int32_t lv_image_get_scale_y(lv_obj_t* obj);

typedef enum {
    LV_BAR_MODE_NORMAL,
    LV_BAR_MODE_SYMMETRICAL,
    LV_BAR_MODE_RANGE,
} lv_bar_mode_t;

typedef struct {
    lv_obj_t obj;
    int32_t cur_value;
    int32_t min_value;
    int32_t max_value;
    /* Left end of the filled part, used in range mode; in normal mode the fill starts at
       min_value. */
    int32_t start_value;
    uint8_t mode : 2;
} lv_bar_t;

extern const lv_obj_class_t lv_bar_class;
lv_obj_t* lv_bar_create(lv_obj_t* parent);
/* Limits the value to the bar's range, which is 0 to 100 until lv_bar_set_range changes it. Set
   the range first, or a larger value is cut off at 100. */
void lv_bar_set_value(lv_obj_t* obj, int32_t value, lv_anim_enable_t anim);
void lv_bar_set_range(lv_obj_t* obj, int32_t min, int32_t max);
int32_t lv_bar_get_value(const lv_obj_t* obj);
int32_t lv_bar_get_min_value(const lv_obj_t* obj);
int32_t lv_bar_get_max_value(const lv_obj_t* obj);

/* An image whose source is a buffer that can be drawn on. draw_buf points to the buffer in use,
   which is static_buf when the caller passed raw memory. */
typedef struct {
    lv_image_t img;
    lv_draw_buf_t* draw_buf;
    lv_draw_buf_t static_buf;
} lv_canvas_t;

extern const lv_obj_class_t lv_canvas_class;
lv_obj_t* lv_canvas_create(lv_obj_t* parent);
/* The memory stays the caller's and must outlive the canvas's use of it. 16 x 16 pixels in
   ARGB8888 need 16 * 16 * 4 = 1024 bytes. */
void lv_canvas_set_buffer(lv_obj_t* obj, void* buf, int32_t w, int32_t h, lv_color_format_t cf);
void lv_canvas_set_draw_buf(lv_obj_t* obj, lv_draw_buf_t* draw_buf);
lv_draw_buf_t* lv_canvas_get_draw_buf(lv_obj_t* obj);
void lv_canvas_set_px(lv_obj_t* obj, int32_t x, int32_t y, lv_color_t color, lv_opa_t opa);
lv_color32_t lv_canvas_get_px(lv_obj_t* obj, int32_t x, int32_t y);
void lv_canvas_fill_bg(lv_obj_t* obj, lv_color_t color, lv_opa_t opa);
/* Opens the canvas for drawing calls such as lv_draw_rect, which queue tasks in the layer. The
   pixels are certain to be there only after lv_canvas_finish_layer with the same layer, so the
   layer variable must live until then. */
void lv_canvas_init_layer(lv_obj_t* canvas, lv_layer_t* layer);
void lv_canvas_finish_layer(lv_obj_t* canvas, lv_layer_t* layer);

#ifdef __cplusplus
}
#endif
