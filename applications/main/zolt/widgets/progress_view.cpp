/*
 * Shows how many parts of a total are done, as a count and as a segmented bar. The bar is a flex
 * row of done bar, slider, next bar and filler, so widening one child pushes along those after it.
 * progress_view_set_progress measures the row and stores the newest segment's bounds in the view.
 * The grow animation reads them at each step to size the done and next bars, while a second
 * animation blinks the next bar as long as parts remain.
 */
#include "progress_view_i.h"

#include <lv_fonts.h>

#include <check.h>

#define PROGRESS_VIEW_TICK_IMAGE "/ext/apps_assets/zolt/images/tick_red_6x5.bin"

namespace {

lv_obj_t* progress_view_box(lv_obj_t* parent, int32_t width, int32_t height, uint32_t colour) {
    lv_obj_t* box = lv_obj_create(parent);
    lv_obj_remove_style_all(box);
    lv_obj_set_size(box, width, height);
    lv_obj_set_style_bg_color(box, lv_color_hex(colour), LV_PART_MAIN);
    lv_obj_set_style_bg_opa(box, LV_OPA_COVER, LV_PART_MAIN);
    return box;
}

lv_obj_t* progress_view_row(lv_obj_t* parent, int32_t height) {
    lv_obj_t* row = lv_obj_create(parent);
    lv_obj_remove_style_all(row);
    lv_obj_remove_flag(row, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_size(row, LV_PCT(100), height);
    lv_obj_set_flex_flow(row, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(row, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    return row;
}

void progress_view_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    ProgressView* view = (ProgressView*)obj;
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_COLUMN);
    lv_obj_set_style_pad_left(obj, 2, LV_PART_MAIN);
    lv_obj_set_style_pad_right(obj, 2, LV_PART_MAIN);
    lv_obj_set_style_pad_top(obj, 1, LV_PART_MAIN);
    lv_obj_set_style_pad_bottom(obj, 1, LV_PART_MAIN);
    lv_obj_set_style_pad_row(obj, 1, LV_PART_MAIN);

    lv_obj_t* top = progress_view_row(obj, LV_SIZE_CONTENT);
    lv_obj_set_style_pad_column(top, 2, LV_PART_MAIN);
    lv_obj_t* done = lv_label_create(top);
    lv_label_set_text(done, "DONE");
    lv_obj_set_style_text_color(done, lv_color_hex(0xFFFFFF), LV_PART_MAIN);
    // Takes up the spare width, which pushes the tick and the count to the right edge.
    lv_obj_set_flex_grow(done, 1);
    lv_obj_t* tick = lv_image_create(top);
    lv_image_set_src(tick, PROGRESS_VIEW_TICK_IMAGE);
    view->progress_label = lv_label_create(top);
    lv_label_set_text(view->progress_label, "");
    lv_obj_set_style_text_color(view->progress_label, lv_color_hex(0xFFFFFF), LV_PART_MAIN);
    lv_obj_set_style_text_font(view->progress_label, &lv_font_somybmp_7, LV_PART_MAIN);
    lv_obj_set_style_margin_right(view->progress_label, -1, LV_PART_MAIN);

    view->bar_row = progress_view_row(obj, 6);
    view->done_bar = progress_view_box(view->bar_row, 0, 4, 0x910000);
    lv_obj_set_style_bg_grad_color(view->done_bar, lv_color_hex(0xFF2020), LV_PART_MAIN);
    lv_obj_set_style_bg_grad_dir(view->done_bar, LV_GRAD_DIR_HOR, LV_PART_MAIN);
    // Full row height, so it stands out one pixel above and below the bars, which are 4 high in a
    // row of 6.
    view->slider = progress_view_box(view->bar_row, 1, LV_PCT(100), 0xFF7778);
    view->next_bar = progress_view_box(view->bar_row, 0, 4, PROGRESS_VIEW_NEXT_COLOR);
    lv_obj_t* filler = progress_view_box(view->bar_row, 0, 4, PROGRESS_VIEW_FILLER_COLOR);
    // Takes whatever width the other three leave, so it needs no resizing during the animation.
    lv_obj_set_flex_grow(filler, 1);
}

/* The done bar ends one pixel before the value; the next bar keeps its right edge one segment
 * beyond the end, until the end is the whole row. */
void progress_view_grow(void* var, int32_t value) {
    ProgressView* view = (ProgressView*)var;
    // The done bar and the one-pixel slider together cover the value. The clamp is needed when
    // nothing is done, because the animation then starts below zero.
    lv_obj_set_width(view->done_bar, value - 1 > 0 ? value - 1 : 0);
    if (view->grow_end < lv_obj_get_width(view->bar_row)) {
        // With a row of 68 and 2 of 4 done, the segment runs from 17 to 34. At 17 the widths are
        // 16, 1 and 35, at 34 they are 33, 1 and 18, so the next bar's right edge stays at 52. For
        // the last segment this is skipped: the next bar keeps its old width and is pushed off to
        // the right.
        lv_obj_set_width(view->next_bar, 2 * view->grow_end - (value - 1) - view->grow_start);
    }
}

// 0 gives the next bar's own colour and 255 the filler's, so at the peak the bar blends into the
// filler.
void progress_view_blink(void* var, int32_t value) {
    lv_obj_set_style_bg_color(
        (lv_obj_t*)var,
        lv_color_mix(
            lv_color_hex(PROGRESS_VIEW_FILLER_COLOR),
            lv_color_hex(PROGRESS_VIEW_NEXT_COLOR),
            (uint8_t)value
        ),
        LV_PART_MAIN
    );
}

// Each animation goes by the variable it was started with: the view for growing, the next bar for
// blinking.
void progress_view_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    ProgressView* view = (ProgressView*)obj;
    lv_anim_delete(view, progress_view_grow);
    lv_anim_delete(view->next_bar, progress_view_blink);
}

} // namespace

const lv_obj_class_t progress_view_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = progress_view_constructor,
    .destructor_cb = progress_view_destructor,
    .event_cb = nullptr,
    .name = "widget-progress-view",
    .width_def = LV_PCT(100),
    .height_def = LV_PCT(100),
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(ProgressView),
    .theme_inheritable = 0,
};

ProgressView* progress_view_alloc(Widget* parent) {
    ruvo_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(&progress_view_lvgl_class, &parent->base);
    lv_obj_class_init_obj(obj);
    return (ProgressView*)obj;
}

void progress_view_free(ProgressView* view) {
    ruvo_check(view);
    lv_obj_delete(&view->base.base);
}

void progress_view_set_progress(ProgressView* view, uint32_t done, uint32_t total) {
    ruvo_check(view);
    // A total of zero would divide by zero below, and more done than total would run past the row.
    ruvo_check(total > 0 && done <= total);
    lv_label_set_text_fmt(view->progress_label, "%lu/%lu", (unsigned long)done, (unsigned long)total);
    // The row's width is a percentage, so it is known only once the layout has been brought up to
    // date.
    lv_obj_update_layout(&view->base.base);

    const int32_t width = lv_obj_get_width(view->bar_row);
    // The product is taken in 64 bits so that a large count cannot overflow. Both divisions round
    // down: with a row of 68 and 2 of 3 done, the end is 45 and the start 45 - 22 = 23.
    view->grow_end = (int32_t)((int64_t)done * width / (int64_t)total);
    view->grow_start = view->grow_end - width / (int32_t)total;

    lv_anim_delete(view, progress_view_grow);
    // Needed even when no new blink follows: at done equal to total the old one would otherwise
    // run on.
    lv_anim_delete(view->next_bar, progress_view_blink);
    lv_anim_t grow;
    lv_anim_init(&grow);
    lv_anim_set_var(&grow, view);
    lv_anim_set_exec_cb(&grow, progress_view_grow);
    lv_anim_set_values(&grow, view->grow_start, view->grow_end);
    lv_anim_set_delay(&grow, PROGRESS_VIEW_GROW_DELAY_MS);
    lv_anim_set_duration(&grow, PROGRESS_VIEW_GROW_MS);
    lv_anim_set_path_cb(&grow, lv_anim_path_custom_bezier3);
    // A last value above 1024 carries the bar past its end before it settles. The final segment
    // gets the smaller one, as it ends at the row's edge and has no room beyond.
    lv_anim_set_bezier3_param(&grow, 378, 0, 307, done < total ? 1822 : 1433);
    lv_anim_start(&grow);

    // With everything done there is no next segment to point at, so nothing blinks.
    if (done < total) {
        lv_anim_t blink;
        lv_anim_init(&blink);
        lv_anim_set_var(&blink, view->next_bar);
        lv_anim_set_exec_cb(&blink, progress_view_blink);
        lv_anim_set_values(&blink, 0, 255);
        lv_anim_set_delay(&blink, PROGRESS_VIEW_BLINK_DELAY_MS);
        lv_anim_set_duration(&blink, PROGRESS_VIEW_BLINK_MS);
        lv_anim_set_reverse_duration(&blink, PROGRESS_VIEW_BLINK_MS);
        lv_anim_set_path_cb(&blink, lv_anim_path_ease_in_out);
        lv_anim_set_repeat_count(&blink, LV_ANIM_REPEAT_INFINITE);
        lv_anim_start(&blink);
    }
}
