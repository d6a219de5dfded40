/*
 * Shows the logo and the animated START/SETUP menu on the front display, with a plain menu on the
 * back. A menu choice is posted from the GUI thread as a custom event, and the event handler then
 * prepares the shared widgets and switches scene. The front window slides in on the first entry
 * and out on the about-to-exit event, in a direction taken from the desktop's last switch move.
 * Exit clears any slide, because the window is shared with the other scenes.
 */
#include "../custom_i.h"

#include <check.h>

#define START_LOGO CUSTOM_ASSETS "/animations/start_logo_custom_41x16.anim"
#define START_MENU CUSTOM_ASSETS "/animations/start_menu_31x16.anim"
#define START_MENU_IDLE_FRAMES 120U
#define START_MENU_TRANSITION_FRAMES 10U

// These values are also the menu indices, which the callback posts unchanged; reordering the menu
// means changing them too.
enum {
    CustomSceneStartEventStart = 0,
    CustomSceneStartEventSetup = 1,
};

/* By the direction of the last switch move: a move up comes in from the right and leaves to the
 * left, a move down the other way round. */
const CustomSceneStartInOutAnimInfo
    custom_scene_start_in_out_anim_info[CustomSceneStartInOutAnimTypeCount][DesktopSwitchDirectionsCount] = {
        {{8, 0, 135}, {-8, 0, 135}},
        {{0, -8, 135}, {0, 8, 135}},
};

namespace {

// Together with the object, this function identifies the slide, so lv_anim_delete can stop it
// without touching other animations of the window.
void custom_scene_start_translate_x(void* var, int32_t value) {
    lv_obj_set_style_translate_x((lv_obj_t*)var, value, LV_PART_MAIN);
}

/* Under the GUI lock. */
void custom_scene_start_slide(CustomApp* app, CustomSceneStartInOutAnimType type) {
    // Read anew for each slide, so the way out follows the latest move, not the one seen on entry.
    DesktopSwitchDirection direction = desktop_get_switch_direction(app->desktop);
    ruvo_check(direction < DesktopSwitchDirectionsCount);
    const CustomSceneStartInOutAnimInfo* info = &custom_scene_start_in_out_anim_info[type][direction];
    lv_anim_delete(&app->front_window->base, custom_scene_start_translate_x);
    lv_anim_t a;
    lv_anim_init(&a);
    lv_anim_set_var(&a, &app->front_window->base);
    lv_anim_set_exec_cb(&a, custom_scene_start_translate_x);
    // Entering after a move up runs from 8 to 0 in 135 ms, so at 67 ms the linear path is at about
    // 4. Leaving after a move up runs from 0 to -8.
    lv_anim_set_values(&a, info->start, info->stop);
    lv_anim_set_duration(&a, info->duration);
    lv_anim_set_path_cb(&a, lv_anim_path_linear);
    // Applies the start value at once, so the window is not drawn at its old position before the
    // first step.
    lv_anim_set_early_apply(&a, true);
    lv_anim_start(&a);
}

/* On the GUI thread. */
void custom_scene_start_menu_callback(uint32_t index, void* context) {
    custom_post_custom_event((CustomApp*)context, index);
}

void custom_scene_start_enter(void* context) {
    CustomApp* app = (CustomApp*)context;
    CustomSceneStart* scene = CUSTOM_SCENE_DATA(app, CustomSceneStart);
    gui_lock(app->gui);
    // Reverses the swap made when START was chosen: the timer card gives its place back to the
    // navigation bar.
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
    anim_menu_set_callback(scene->front_menu, custom_scene_start_menu_callback, app);

    scene->back_menu = menu_alloc(app->back_window);
    // The back items have no callback; choices come from the front menu alone. Their order matches
    // the event values.
    menu_add_item(scene->back_menu, "START", nullptr, CUSTOM_ASSETS "/images/start_12x12.bin", 0, nullptr, nullptr);
    menu_add_item(scene->back_menu, "SETUP", nullptr, CUSTOM_ASSETS "/images/setup_12x12.bin", 1, nullptr, nullptr);
    menu_set_selected_item_index(scene->back_menu, 0);

    // The data block outlives each visit, so the flag stays set and a return from Setup or Timer
    // does not slide again.
    if (!scene->is_not_first_enter) {
        custom_scene_start_slide(app, CustomSceneStartInOutAnimTypeEnter);
        scene->is_not_first_enter = true;
    }
    gui_unlock(app->gui);
    // Takes the GUI lock itself and runs last, so the overlay plays over a finished scene.
    custom_start_transition(app);
}

bool custom_scene_start_event(const SceneManagerEvent* event, void* context) {
    CustomApp* app = (CustomApp*)context;
    ruvo_assert(event);
    if (event->type != SceneManagerEventTypeCustom)
        return false;
    switch (event->event) {
    case CustomSceneStartEventStart:
        gui_lock(app->gui);
        widget_set_visible(nav_bar_get_base(app->nav_bar), false);
        widget_set_visible(timer_card_get_base(app->timer_card), true);
        timer_card_show_header(app->timer_card, false);
        timer_card_show_time(app->timer_card, false);
        gui_unlock(app->gui);
        // The overlay is shown before the switch, so it already lies over the front window while
        // the scenes change; the Timer scene's enter starts it.
        custom_prepare_transition(app, CustomTransitionTypeSelect);
        scene_manager_next_scene(custom_scene_manager(app), CustomAppSceneIdTimer);
        return true;
    case CustomSceneStartEventSetup:
        custom_push_location(app, "SETUP");
        scene_manager_next_scene(custom_scene_manager(app), CustomAppSceneIdSetup);
        return true;
    case CustomCustomEventAboutToExit:
        gui_lock(app->gui);
        custom_scene_start_slide(app, CustomSceneStartInOutAnimTypeExit);
        gui_unlock(app->gui);
        return true;
    default:
        // Unknown ids count as handled and change nothing.
        return true;
    }
}

void custom_scene_start_exit(void* context) {
    CustomApp* app = (CustomApp*)context;
    CustomSceneStart* scene = CUSTOM_SCENE_DATA(app, CustomSceneStart);
    gui_lock(app->gui);
    /* A slide still running must neither move the next scene nor outlive the window. */
    lv_anim_delete(&app->front_window->base, custom_scene_start_translate_x);
    // Deleting the animation leaves the last offset in place; without this reset, a slide stopped
    // at 4 would shift the next scene by 4.
    lv_obj_set_style_translate_x(&app->front_window->base, 0, LV_PART_MAIN);
    // The logo and the front menu were created inside this layout's row, so they go with it and
    // have no free call here.
    flex_layout_free(scene->front_layout);
    menu_free(scene->back_menu);
    gui_unlock(app->gui);
}

} // namespace

const Scene custom_scene_start = {
    custom_scene_start_enter, custom_scene_start_exit, custom_scene_start_event, sizeof(CustomSceneStart)
};
