/*
 * Builds a card with a header row, the front display's picture at double size in a rounded box,
 * and a time below it. The picture is not copied: the image reads the front's frame buffer in
 * place, and a callback on the front display marks it for redrawing as that display refreshes. The
 * constructor opens the GUI record and adds the callback, and the destructor undoes both. The card
 * works on LVGL objects, which are not thread-safe, so its functions belong under the GUI lock.
 */
#include "timer_card_i.h"

#include <check.h>
#include <record.h>

#include <stdio.h>

#define TIMER_CARD_IMAGE_LEFT  "/ext/apps_assets/zolt/images/active_indicator_left_28x7.bin"
#define TIMER_CARD_IMAGE_RIGHT "/ext/apps_assets/zolt/images/active_indicator_right_28x7.bin"

namespace {

// A bare row as large as its content, with `gap` pixels between its children.
lv_obj_t* timer_card_row(lv_obj_t* parent, int32_t gap) {
    lv_obj_t* row = lv_obj_create(parent);
    lv_obj_remove_style_all(row);
    lv_obj_remove_flag(row, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_size(row, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
    lv_obj_set_flex_flow(row, LV_FLEX_FLOW_ROW);
    lv_obj_set_style_pad_column(row, gap, LV_PART_MAIN);
    return row;
}

// Without `small` the label keeps the font it inherits from its parents.
lv_obj_t* timer_card_text(lv_obj_t* parent, const char* text, bool small) {
    lv_obj_t* label = lv_label_create(parent);
    lv_label_set_text(label, text);
    lv_obj_set_style_text_color(label, lv_color_hex(0x000000), LV_PART_MAIN);
    if (small)
        lv_obj_set_style_text_font(label, lv_theme_get_font_small(label), LV_PART_MAIN);
    return label;
}

/* The back display copies the front picture at half the front's refresh rate. */
void timer_card_front_refreshed(lv_event_t* event) {
    TimerCard* card = (TimerCard*)lv_event_get_user_data(event);
    // LVGL cannot tell that the pixels behind the image have changed, so the image is invalidated
    // by hand. The counter starts at 0 in the cleared object, so the first, third and fifth
    // refreshes mark it.
    if (card->refresh_count++ % 2 == 0)
        lv_obj_invalidate(card->mirror_image);
}

void timer_card_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    TimerCard* card = (TimerCard*)obj;
    lv_obj_remove_flag(obj, LV_OBJ_FLAG_SCROLLABLE);
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_COLUMN);
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);
    /* As wide as its widest row, the mirror's box; fixed, so the rows centre on it. */
    lv_obj_set_width(obj, TIMER_CARD_FRONT_WIDTH * 2 + 2);

    // The record stays open for the life of the card and is closed in the destructor.
    card->gui = (Gui*)ruvo_record_open(RECORD_GUI);
    Widget* front_root =
        gui_layer_get_root_widget(gui_get_layer(card->gui, GuiLayerIdMain), GuiDisplayIdFront);
    // The display is taken from the front's root, because the card itself may sit on another one
    // and its own display would report the wrong refreshes.
    card->display = lv_obj_get_display(&front_root->base);

    lv_obj_t* header = timer_card_row(obj, 4);
    card->left_image = lv_image_create(header);
    lv_image_set_src(card->left_image, TIMER_CARD_IMAGE_LEFT);
    card->top_static_text = timer_card_text(header, "ACTIVE", true);
    card->right_image = lv_image_create(header);
    lv_image_set_src(card->right_image, TIMER_CARD_IMAGE_RIGHT);

    lv_obj_t* box = lv_obj_create(obj);
    lv_obj_remove_style_all(box);
    lv_obj_remove_flag(box, LV_OBJ_FLAG_SCROLLABLE);
    /* The mirror's size plus the padding. */
    lv_obj_set_size(box, TIMER_CARD_FRONT_WIDTH * 2 + 2, TIMER_CARD_FRONT_HEIGHT * 2 + 4);
    lv_obj_set_style_bg_color(box, lv_color_hex(0x000000), LV_PART_MAIN);
    lv_obj_set_style_bg_opa(box, LV_OPA_COVER, LV_PART_MAIN);
    lv_obj_set_style_radius(box, 6, LV_PART_MAIN);
    // Children are drawn over their parent's background, so without clipping the mirror's square
    // corners would cover the rounded ones.
    lv_obj_set_style_clip_corner(box, true, LV_PART_MAIN);
    lv_obj_set_style_pad_left(box, 1, LV_PART_MAIN);
    lv_obj_set_style_pad_right(box, 1, LV_PART_MAIN);
    lv_obj_set_style_pad_top(box, 2, LV_PART_MAIN);
    lv_obj_set_style_pad_bottom(box, 2, LV_PART_MAIN);

    /* No copy: the descriptor points at the front display's own frame buffer. */
    lv_image_dsc_t* dsc = &card->mirror_image_dsc;
    dsc->header.magic = LV_IMAGE_HEADER_MAGIC;
    dsc->header.cf = LV_COLOR_FORMAT_RGB888;
    dsc->header.w = TIMER_CARD_FRONT_WIDTH;
    dsc->header.h = TIMER_CARD_FRONT_HEIGHT;
    // Three bytes a pixel with no padding at the end of a row.
    dsc->header.stride = TIMER_CARD_FRONT_WIDTH * 3;
    dsc->data_size = TIMER_CARD_FRONT_WIDTH * TIMER_CARD_FRONT_HEIGHT * 3;
    dsc->data = gui_display_get_frame_buffer(card->gui, GuiDisplayIdFront);
    card->mirror_image = lv_image_create(box);
    lv_image_set_src(card->mirror_image, dsc);
    // Scaling does not make the object itself larger, so it is given the doubled size here.
    lv_obj_set_size(card->mirror_image, TIMER_CARD_FRONT_WIDTH * 2, TIMER_CARD_FRONT_HEIGHT * 2);
    lv_image_set_inner_align(card->mirror_image, LV_IMAGE_ALIGN_TOP_LEFT);
    // Scaling starts from the top left corner; around the default pivot, the centre, the larger
    // picture would be shifted.
    lv_image_set_pivot(card->mirror_image, 0, 0);
    // With smoothing off, each front pixel becomes a sharp block instead of blending into its
    // neighbours.
    lv_image_set_antialias(card->mirror_image, false);
    lv_image_set_scale_x(card->mirror_image, TIMER_CARD_SCALE_X);
    lv_image_set_scale_y(card->mirror_image, TIMER_CARD_SCALE_Y);

    lv_obj_t* bottom = timer_card_row(obj, 2);
    lv_obj_set_flex_align(bottom, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_END, LV_FLEX_ALIGN_END);
    lv_obj_set_style_margin_top(bottom, -2, LV_PART_MAIN);
    lv_obj_set_style_margin_bottom(bottom, -2, LV_PART_MAIN);
    card->bottom_timer_text = timer_card_text(bottom, "", false);
    card->bottom_static_text = timer_card_text(bottom, "LEFT", true);
    lv_obj_set_style_translate_y(card->bottom_static_text, -2, LV_PART_MAIN);

    // Added last, when the fields the callback uses are set. The card as user data lets the
    // destructor remove exactly this entry.
    lv_display_add_event_cb(card->display, timer_card_front_refreshed, LV_EVENT_REFR_READY, card);
}

void timer_card_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    TimerCard* card = (TimerCard*)obj;
    // Has to happen before the memory goes, or the next front refresh would call back with a freed
    // card. Matching the user data leaves other cards' callbacks in place.
    lv_display_remove_event_cb_with_user_data(card->display, timer_card_front_refreshed, card);
    ruvo_record_close(RECORD_GUI);
    card->gui = nullptr;
}

// A transparent object still takes its room in the layout, so the rows do not move when a part is
// switched off, as they would with the hidden flag.
void timer_card_set_opa(lv_obj_t* obj, bool show) {
    lv_obj_set_style_opa(obj, show ? LV_OPA_COVER : LV_OPA_TRANSP, LV_PART_MAIN);
}

} // namespace

const lv_obj_class_t timer_card_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = timer_card_constructor,
    .destructor_cb = timer_card_destructor,
    .event_cb = nullptr,
    .name = "widget-timer-card",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(TimerCard),
    .theme_inheritable = 0,
};

TimerCard* timer_card_alloc(Widget* parent) {
    ruvo_check(parent);
    // Creation has two steps: this one allocates and clears instance_size bytes, and the init call
    // below runs the constructors, the base class first.
    lv_obj_t* obj = lv_obj_class_create_obj(&timer_card_lvgl_class, &parent->base);
    lv_obj_class_init_obj(obj);
    return (TimerCard*)obj;
}

Widget* timer_card_get_base(TimerCard* card) {
    ruvo_check(card);
    return &card->base;
}

void timer_card_show_header(TimerCard* card, bool show) {
    ruvo_check(card);
    timer_card_set_opa(card->top_static_text, show);
    timer_card_set_opa(card->left_image, show);
    timer_card_set_opa(card->right_image, show);
}

void timer_card_show_time(TimerCard* card, bool show) {
    ruvo_check(card);
    timer_card_set_opa(card->bottom_timer_text, show);
    timer_card_set_opa(card->bottom_static_text, show);
}

void timer_card_set_time(TimerCard* card, uint32_t seconds) {
    ruvo_check(card);
    // The cast fits the value to %lu, whatever type uint32_t is on the platform.
    const unsigned long t = seconds;
    // Room for the largest input: 4294967295 seconds give 1193046:28:15, 13 characters and the end
    // mark.
    char text[24];
    // 3599 gives 59:59 and 3600 gives 1:00:00; hours have no leading zero and do not wrap at 24.
    if (seconds < 3600U) {
        snprintf(text, sizeof(text), "%02lu:%02lu", t / 60U, t % 60U);
    } else {
        snprintf(text, sizeof(text), "%lu:%02lu:%02lu", t / 3600U, (t % 3600U) / 60U, t % 60U);
    }
    // The label makes its own copy, so the local buffer may end here.
    lv_label_set_text(card->bottom_timer_text, text);
}
