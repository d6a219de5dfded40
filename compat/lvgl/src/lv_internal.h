#pragma once

/* State and helpers shared by the library's sources. */

#include "lvgl.h"

#include <stdlib.h>
#include <string.h>

struct _lv_timer_t {
    lv_timer_t* next;
    lv_timer_cb_t timer_cb;
    void* user_data;
    uint32_t period;
    uint32_t last_run;
    int32_t repeat_count;
    uint32_t run_pass;
    uint8_t paused : 1;
    uint8_t auto_delete : 1;
};

struct _lv_group_t {
    lv_obj_t** objs;
    uint32_t count;
    uint32_t capacity;
    lv_obj_t* obj_focus;
    uint8_t wrap : 1;
    uint8_t editing : 1;
};

struct _lv_display_t {
    lv_display_t* next;
    int32_t hor_res;
    int32_t ver_res;
    lv_obj_t* bottom_layer;
    lv_obj_t* act_scr;
    lv_obj_t* top_layer;
    lv_obj_t* sys_layer;
    lv_obj_t** screens; /* every screen created on this display */
    uint32_t screen_cnt;
    lv_theme_t* theme;
    lv_display_flush_cb_t flush_cb;
    volatile int flushing;
    lv_color_format_t color_format;
    uint8_t* buf1;
    uint32_t buf_size;
    lv_display_render_mode_t render_mode;
    void* user_data;
    lv_area_t inv_areas[LV_INV_BUF_SIZE];
    uint32_t inv_p;
    int32_t inv_en_cnt;
    lv_timer_t* refr_timer;
    lv_event_list_t event_list;
};

typedef struct {
    lv_fs_drv_t** drvs;
    uint32_t count;
} lv_fs_registry_t;

typedef struct {
    void (*fn)(void* arg);
    void* arg;
} lv_draw_job_t;

typedef struct {
    bool initialized;
    lv_tick_get_cb_t tick_cb;
    lv_delay_cb_t delay_cb;
    uint32_t sys_time;
    lv_log_print_g_cb_t log_cb;
    uint32_t log_last_time;
    lv_mutex_t lock;
    /* timers */
    lv_timer_t* timer_head;
    bool timer_list_changed;
    bool timer_running;
    uint32_t timer_pass;
    /* animations */
    lv_anim_t** anims;
    uint32_t anim_cnt;
    uint32_t anim_cap;
    bool anim_list_changed;
    bool anim_run_round;
    lv_timer_t* anim_timer;
    /* displays */
    lv_display_t* disp_head;
    lv_display_t* disp_default;
    lv_display_t* disp_refreshing;
    /* groups */
    lv_group_t* group_default;
    /* file system */
    lv_fs_registry_t fs;
    /* events being sent, newest first (an object deleted meanwhile marks them) */
    lv_event_t* event_head;
    /* style refresh */
    bool style_refresh_enabled;
    /* drawing thread */
    lv_thread_t draw_thread;
    lv_thread_sync_t draw_request;
    lv_thread_sync_t draw_done;
    lv_draw_job_t draw_job;
    volatile bool draw_exit;
} lv_global_t;

extern lv_global_t lv_global;

/* objects */
void lv_obj_invalidate_all_of_display(lv_display_t* disp);
lv_obj_t* lv_obj_get_root(const lv_obj_t* obj);
bool lv_obj_is_hidden_tree(const lv_obj_t* obj);
void lv_obj_style_changed(lv_obj_t* obj, lv_style_prop_t prop);
lv_event_dsc_t*
lv_event_list_add(lv_event_list_t* list, lv_event_cb_t cb, lv_event_code_t filter, void* user_data);
uint32_t lv_event_list_remove(
    lv_event_list_t* list, lv_event_cb_t cb, void* user_data, bool match_user_data
);
void lv_event_list_clear(lv_event_list_t* list);
lv_result_t lv_event_list_send(lv_event_list_t* list, lv_event_t* e);
void lv_obj_get_self_size(lv_obj_t* obj, int32_t* w, int32_t* h);

/* layout */
void lv_layout_update_display(lv_display_t* disp);
int32_t lv_obj_space_left(const lv_obj_t* obj);
int32_t lv_obj_space_right(const lv_obj_t* obj);
int32_t lv_obj_space_top(const lv_obj_t* obj);
int32_t lv_obj_space_bottom(const lv_obj_t* obj);
void lv_obj_move_children_by(lv_obj_t* obj, int32_t dx, int32_t dy);

/* display */
void lv_display_add_screen(lv_display_t* disp, lv_obj_t* scr);
void lv_display_remove_screen(lv_display_t* disp, lv_obj_t* scr);
bool lv_display_is_root_shown(lv_display_t* disp, const lv_obj_t* root);

/* anim and timers */
void lv_anim_core_init(void);
void lv_anim_core_deinit(void);
void lv_timer_core_deinit(void);

/* drawing */
void lv_draw_core_init(void);
void lv_draw_core_deinit(void);
void lv_draw_run(void (*fn)(void*), void* arg);
void lv_draw_render_display_area(lv_display_t* disp, const lv_area_t* area);
void lv_draw_execute_layer(lv_layer_t* layer);

/* images */
typedef struct {
    lv_image_header_t header;
    const uint8_t* data;    /* pixel data (after a palette) */
    const uint8_t* palette; /* BGRA entries of indexed formats */
    uint32_t stride;
    uint8_t* owned; /* decoded data owned by this record */
} lv_image_pixels_t;

lv_result_t lv_image_pixels_open(const void* src, lv_image_pixels_t* px);
void lv_image_pixels_close(lv_image_pixels_t* px);
lv_color32_t lv_image_pixels_get(const lv_image_pixels_t* px, int32_t x, int32_t y);
void lv_image_release_decoded(lv_image_t* img);
const lv_image_pixels_t* lv_image_get_pixels(lv_image_t* img, lv_image_pixels_t* tmp);

/* text */
typedef struct {
    const char* start;
    uint32_t len;
    int32_t width;
} lv_text_line_t;

uint32_t lv_text_utf8_next(const char* txt, uint32_t* i);
/* Recolour markup state machine (state starts at 0): true for characters that are markup.
 * State 1: reading the colour parameter, 2: inside coloured text. */
bool lv_text_is_cmd(int* state, uint32_t c);
/* Splits text into lines no wider than max_width; returns the count (lines may be NULL). */
uint32_t lv_text_break_lines(
    const char* text,
    const lv_font_t* font,
    int32_t letter_space,
    int32_t max_width,
    bool recolor,
    lv_text_line_t* lines,
    uint32_t max_lines
);
int32_t lv_text_line_width(
    const char* text, uint32_t len, const lv_font_t* font, int32_t letter_space, bool recolor
);

/* labels */
/* Width at which the label's text wraps (LV_COORD_MAX: no wrapping). */
int32_t lv_label_get_wrap_width(lv_obj_t* obj);

/* style values */
lv_style_value_t lv_style_prop_get_default(const lv_obj_t* obj, lv_style_prop_t prop);
bool lv_style_prop_is_inherited(lv_style_prop_t prop);
bool lv_style_prop_affects_layout(lv_style_prop_t prop);
