/*
 * Runs the opening menu: a logo and an animated menu on the front window, a plain two-item menu on
 * the back one. A choice on the front menu is posted as a custom event carrying its index, so the
 * scene change happens in the event handler and not in the GUI callback. Start leads to the
 * overview in interval mode and straight to the timer otherwise. The front window slides in on the
 * first entry and out when the application is about to exit.
 */
#include "../zolt_i.h"

#include <check.h>

#define START_LOGO ZOLT_ASSETS "/animations/start_logo_41x16.anim"
#define START_MENU ZOLT_ASSETS "/animations/start_menu_31x16.anim"
#define START_MENU_IDLE_FRAMES 120U
#define START_MENU_TRANSITION_FRAMES 10U
#define START_SLIDE_PX 8
#define START_SLIDE_MS 135U

// These equal the menu indexes that the callback posts unchanged, so they must follow the order of
// the items: 0 for START, 1 for SETUP.
enum {
    ZoltSceneStartEventStart = 0,
    ZoltSceneStartEventSetup = 1,
};

namespace {

void zolt_scene_start_translate_x(void* var, int32_t value) {
    lv_obj_set_style_translate_x((lv_obj_t*)var, value, LV_PART_MAIN);
}

/* Under the GUI lock: the front window slides in from the right, or out to it. */
void zolt_scene_start_slide(ZoltApp* app, bool in) {
    // A local is enough, because LVGL copies the description when the animation starts.
    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_var(&a, &app->front_window->base);
    lv_anim_set_exec_cb(&a, zolt_scene_start_translate_x);
    // Sliding in runs from 8 px to 0 and sliding out from 0 to 8 px; at linear speed the window is
    // about 4 px off halfway through the 135 ms.
    lv_anim_set_values(&a, in ? START_SLIDE_PX : 0, in ? 0 : START_SLIDE_PX);
    lv_anim_set_duration(&a, START_SLIDE_MS);
    lv_anim_set_path_cb(&a, lv_anim_path_linear);
    // Applies the first value at once, so the window is not drawn at rest before the slide in
    // begins.
    lv_anim_set_early_apply(&a, true);
    lv_anim_start(&a);
}

/* On the GUI thread. */
void zolt_scene_start_menu_callback(uint32_t index, void* context) {
    zolt_post_custom_event((ZoltApp*)context, index);
}

void zolt_scene_start_enter(void* context) {
    ZoltApp* app = (ZoltApp*)context;
    ZoltSceneStart* scene = ZOLT_SCENE_DATA(app, ZoltSceneStart);
    gui_lock(app->gui);
    widget_set_visible(timer_card_get_base(app->timer_card), false);
    widget_set_visible(nav_bar_get_base(app->nav_bar), true);

    scene->front_layout = flex_layout_alloc(app->front_window, FlexLayoutTypeRow);
    Widget* row = flex_layout_get_base(scene->front_layout);
    scene->front_logo = anim_image_alloc(row);
    anim_image_set_source(scene->front_logo, START_LOGO);
    anim_image_set_loop(scene->front_logo, false);
    scene->front_menu = anim_menu_alloc(row);
    anim_menu_set_source(
        scene->front_menu, START_MENU, START_MENU_IDLE_FRAMES, START_MENU_TRANSITION_FRAMES
    );
    anim_menu_set_callback(scene->front_menu, zolt_scene_start_menu_callback, app);

    scene->back_menu = menu_alloc(app->back_window);
    // The back items have no callback, so a choice is reported by the front menu alone.
    menu_add_item(scene->back_menu, "START", nullptr, ZOLT_ASSETS "/images/start_12x12.bin", 0, nullptr, nullptr);
    menu_add_item(scene->back_menu, "SETUP", nullptr, ZOLT_ASSETS "/images/setup_12x12.bin", 1, nullptr, nullptr);
    menu_set_selected_item_index(scene->back_menu, 0);

    // The flag sits in the scene's data block, so coming back with the same block shows the menu
    // without a slide.
    if (!scene->is_not_first_enter) {
        zolt_scene_start_slide(app, true);
        scene->is_not_first_enter = true;
    }
    gui_unlock(app->gui);
    zolt_start_transition(app);
}

bool zolt_scene_start_event(const SceneManagerEvent* event, void* context) {
    ZoltApp* app = (ZoltApp*)context;
    ruvo_assert(event);
    if (event->type != SceneManagerEventTypeCustom)
        return false;
    switch (event->event) {
    case ZoltSceneStartEventStart: {
        gui_lock(app->gui);
        widget_set_visible(nav_bar_get_base(app->nav_bar), false);
        widget_set_visible(timer_card_get_base(app->timer_card), true);
        // The card appears with its header and time hidden; the timer scene turns them on when it
        // is ready to fill them.
        timer_card_show_header(app->timer_card, false);
        timer_card_show_time(app->timer_card, false);
        gui_unlock(app->gui);
        // Prepared before the scene changes, because the timer scene starts the transition at the
        // end of its own enter.
        zolt_prepare_transition(app, ZoltTransitionTypeSelect);
        ZoltTimerConfig config;
        // Asks the engine for the mode; the timer setup scene hands its edits to the engine on
        // exit, so they count here.
        zolt_timer_get_config(app->zolt_timer, &config);
        scene_manager_next_scene(
            zolt_scene_manager(app),
            config.mode == ZoltTimerModeInterval ? ZoltAppSceneIdOverview : ZoltAppSceneIdTimer
        );
        return true;
    }
    case ZoltSceneStartEventSetup:
        zolt_push_location(app, "SETUP");
        scene_manager_next_scene(zolt_scene_manager(app), ZoltAppSceneIdSetup);
        return true;
    case ZoltCustomEventAboutToExit:
        gui_lock(app->gui);
        zolt_scene_start_slide(app, false);
        gui_unlock(app->gui);
        return true;
    default:
        return false;
    }
}

void zolt_scene_start_exit(void* context) {
    ZoltApp* app = (ZoltApp*)context;
    ZoltSceneStart* scene = ZOLT_SCENE_DATA(app, ZoltSceneStart);
    gui_lock(app->gui);
    /* A slide still running must neither move the next scene nor outlive the window. */
    lv_anim_delete(&app->front_window->base, zolt_scene_start_translate_x);
    // Deleting the animation leaves the last offset in place, up to 8 px, and the next scene uses
    // the same window.
    lv_obj_set_style_translate_x(&app->front_window->base, 0, LV_PART_MAIN);
    // The logo and the front menu were built on this layout's row and have no free call of their
    // own.
    flex_layout_free(scene->front_layout);
    menu_free(scene->back_menu);
    gui_unlock(app->gui);
}

} // namespace

const Scene zolt_scene_start = {
    zolt_scene_start_enter, zolt_scene_start_exit, zolt_scene_start_event, sizeof(ZoltSceneStart)
};
