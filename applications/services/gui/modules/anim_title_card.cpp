/*
 * Builds a full-size flex row with an animated icon and a text label, plus a hidden wave
 * animation. Running the wave also drives a bounce: its frame callback walks a table of offsets,
 * shifts the icon and the title together and returns the frame for its next call. The wave hides
 * itself when it completes. The icon's frames and the title's horizontal slide are started
 * separately; the slide uses the other translation axis, so it can overlap the bounce.
 */
#include "anim_title_card_i.h"

#include <check.h>

// Frame of the first wave callback. The last table entry returns to the same frame, so the two
// must change together.
#define BACKGROUND_FIRST_FRAME 2

// Each entry holds the offset to apply now and the frame of the next call. From frame 2 the icon
// and title sit 1 pixel down, then 2 at frame 6, 1 at 8, 0 at 12, 1 at 24 and 0 again at 30.
const AnimTitleCardWaveEntry background_anim_frames[ANIM_TITLE_CARD_WAVE_ENTRIES] = {
    {6, 1}, {8, 2}, {12, 1}, {24, 0}, {30, 1}, {2, 0},
};

// Adds no fields to the LVGL label, only a class name of its own, so the instance size stays that
// of the label.
const lv_obj_class_t anim_title_card_label_class = {
    .base_class = &lv_label_class,
    .constructor_cb = nullptr,
    .destructor_cb = nullptr,
    .event_cb = nullptr,
    .name = "anim-title-card-label",
    .width_def = LV_SIZE_CONTENT,
    .height_def = LV_SIZE_CONTENT,
    .editable = LV_OBJ_CLASS_EDITABLE_INHERIT,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_INHERIT,
    .instance_size = sizeof(lv_label_t),
    .theme_inheritable = 1,
};

namespace {

/* A flex row places its children itself, so the bounce moves them by translation. */
uint32_t anim_title_card_wave_frame(AnimImage* anim, void* context) {
    (void)anim;
    AnimTitleCard* card = (AnimTitleCard*)context;
    // After six calls the index is 6 and wraps to entry 0, so a further call stays inside the
    // table.
    const AnimTitleCardWaveEntry& entry =
        background_anim_frames[card->background_anim_frame_idx % ANIM_TITLE_CARD_WAVE_ENTRIES];
    card->background_anim_frame_idx++;
    const lv_style_selector_t main = LV_PART_MAIN | LV_STATE_DEFAULT;
    lv_obj_set_style_translate_y(card->title_label, entry.offset_y, main);
    lv_obj_set_style_translate_y(&anim_image_get_base(card->icon_anim_image)->base, entry.offset_y, main);
    return entry.next_frame;
}

void anim_title_card_wave_completed(AnimImage* anim, void* context) {
    (void)context;
    widget_set_visible(anim_image_get_base(anim), false);
}

void anim_title_card_title_x(void* var, int32_t value) {
    lv_obj_set_style_translate_x((lv_obj_t*)var, value, LV_PART_MAIN | LV_STATE_DEFAULT);
}

void anim_title_card_constructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    AnimTitleCard* card = (AnimTitleCard*)obj;
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_ROW);
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);

    card->icon_anim_image = anim_image_alloc(&card->base);
    card->title_label = lv_obj_class_create_obj(&anim_title_card_label_class, obj);
    lv_obj_class_init_obj(card->title_label);
    lv_obj_set_style_text_color(card->title_label, lv_color_white(), LV_PART_MAIN | LV_STATE_DEFAULT);

    AnimImage* wave = anim_image_alloc(&card->base);
    card->background_anim_image = wave;
    Widget* wave_base = anim_image_get_base(wave);
    // Without this the flex row would give the wave a place of its own beside the icon and the
    // title.
    widget_set_ignore_layout(wave_base, true);
    widget_set_visible(wave_base, false);
    widget_set_blend_mode(wave_base, WidgetBlendModeAdditive);
    anim_image_set_source(wave, ANIM_TITLE_CARD_BACKGROUND_PATH);
    anim_image_set_loop(wave, false);
    anim_image_stop(wave);
    anim_image_set_frame_callback(wave, BACKGROUND_FIRST_FRAME, anim_title_card_wave_frame, card);
    anim_image_set_completed_callback(wave, anim_title_card_wave_completed, card);
}

void anim_title_card_destructor(const lv_obj_class_t* class_p, lv_obj_t* obj) {
    (void)class_p;
    /* The label is gone; its animation must not run on. */
    lv_anim_delete(((AnimTitleCard*)obj)->title_label, anim_title_card_title_x);
}

} // namespace

const lv_obj_class_t anim_title_card_lvgl_class = {
    .base_class = &widget_lvgl_class,
    .constructor_cb = anim_title_card_constructor,
    .destructor_cb = anim_title_card_destructor,
    .event_cb = nullptr,
    .name = "widget-anim-title-card",
    .width_def = LV_PCT(100),
    .height_def = LV_PCT(100),
    .editable = LV_OBJ_CLASS_EDITABLE_FALSE,
    .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,
    .instance_size = sizeof(AnimTitleCard),
    .theme_inheritable = 0,
};

// LVGL allocates instance_size bytes and runs the constructor during init, so the cast holds and
// the children exist on return.
AnimTitleCard* anim_title_card_alloc(Widget* parent) {
    ruvo_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(&anim_title_card_lvgl_class, &parent->base);
    lv_obj_class_init_obj(obj);
    return (AnimTitleCard*)obj;
}

// Deleting the object deletes its children first and then runs the destructor.
void anim_title_card_free(AnimTitleCard* card) {
    ruvo_check(card);
    lv_obj_delete(&card->base.base);
}

void anim_title_card_set_icon(AnimTitleCard* card, const char* path) {
    ruvo_check(card);
    ruvo_check(path);
    anim_image_set_source(card->icon_anim_image, path);
    anim_image_stop(card->icon_anim_image);
}

void anim_title_card_set_title(AnimTitleCard* card, const char* text) {
    ruvo_check(card);
    ruvo_check(text);
    lv_label_set_text(card->title_label, text);
}

void anim_title_card_run_background_anim(AnimTitleCard* card) {
    ruvo_check(card);
    AnimImage* wave = card->background_anim_image;
    // Goes back together with the callback frame below. A run cut short after frame 8 leaves the
    // index at 3 and the next call due at frame 12; resetting only one would pair frames with the
    // wrong offsets.
    card->background_anim_frame_idx = 0;
    /* A run cut short left the callback at a later frame: every run starts at the first. */
    anim_image_set_frame_callback(wave, BACKGROUND_FIRST_FRAME, anim_title_card_wave_frame, card);
    widget_set_visible(anim_image_get_base(wave), true);
    anim_image_rewind(wave);
    anim_image_start(wave);
}

void anim_title_card_run_icon_anim(AnimTitleCard* card, uint32_t start, uint32_t stop) {
    ruvo_check(card);
    anim_image_set_range(card->icon_anim_image, start, stop, false, false);
}

void anim_title_card_run_title_anim(
    AnimTitleCard* card, int32_t start_x, int32_t stop_x, uint32_t duration_ms
) {
    ruvo_check(card);
    lv_anim_t anim;
    lv_anim_init(&anim);
    lv_anim_set_var(&anim, card->title_label);
    lv_anim_set_exec_cb(&anim, anim_title_card_title_x);
    lv_anim_set_values(&anim, start_x, stop_x);
    lv_anim_set_duration(&anim, duration_ms);
    lv_anim_set_path_cb(&anim, lv_anim_path_linear);
    // LVGL copies the descriptor, so the local may go out of scope, and a slide still running on
    // this label is replaced.
    lv_anim_start(&anim);
}
