/*
 * Shows the big work indicator on the front display and the timer card's header on the back, with
 * the status lights red for as long as the scene lasts. Enter and exit mirror each other: the
 * input callback, card header, layout and lights set by one are undone by the other. Back is the
 * one event handled here, and it leads to Start.
 */
#include "../custom_i.h"

#include <check.h>

namespace {

/* On the GUI thread: holds the Main layer's keys for this scene without taking any, so Back
 * still reaches the application's own handling. */
bool custom_scene_timer_input(const InputEvent* event, void* context) {
    (void)event;
    (void)context;
    return false;
}

void custom_scene_timer_enter(void* context) {
    CustomApp* app = (CustomApp*)context;
    CustomSceneTimer* scene = CUSTOM_SCENE_DATA(app, CustomSceneTimer);
    gui_lock(app->gui);
    gui_layer_add_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), custom_scene_timer_input, app);
    scene->front_flex = flex_layout_alloc(app->front_window, FlexLayoutTypeRow);
    flex_layout_set_spacing(scene->front_flex, 2);
    Widget* row = flex_layout_get_base(scene->front_flex);
    scene->timer_indicator = timer_indicator_alloc(row);
    timer_indicator_set_anim_sources(scene->timer_indicator, &custom_indicator_anim_sources);
    timer_card_show_header(app->timer_card, true);
    timer_card_show_time(app->timer_card, false);
    gui_unlock(app->gui);

    // The light command needs no GUI lock, so the lock is released around it and taken again for
    // the indicator.
    custom_set_status_lights(app, CustomStatusLightsTypeWork);
    gui_lock(app->gui);
    timer_indicator_set_state(scene->timer_indicator, TimerIndicatorStateWorkBig);
    gui_unlock(app->gui);
    // Starts the overlay that the Start scene prepared before switching here.
    custom_start_transition(app);
}

bool custom_scene_timer_event(const SceneManagerEvent* event, void* context) {
    CustomApp* app = (CustomApp*)context;
    ruvo_assert(event);
    if (event->type != SceneManagerEventTypeBack)
        return false;
    // Back is consumed here, not left to the scene manager, so that the overlay can be shown
    // before the scenes change; Start's enter then starts it.
    custom_prepare_transition(app, CustomTransitionTypeDefault);
    scene_manager_search_and_switch_to_previous_scene(custom_scene_manager(app), CustomAppSceneIdStart);
    return true;
}

void custom_scene_timer_exit(void* context) {
    CustomApp* app = (CustomApp*)context;
    CustomSceneTimer* scene = CUSTOM_SCENE_DATA(app, CustomSceneTimer);
    custom_set_status_lights(app, CustomStatusLightsTypeOff);
    gui_lock(app->gui);
    // Must name the same layer and function as the add in enter, or the callback would stay on the
    // layer after the scene.
    gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), custom_scene_timer_input);
    timer_card_show_header(app->timer_card, false);
    timer_card_show_time(app->timer_card, false);
    flex_layout_free(scene->front_flex);
    gui_unlock(app->gui);
}

} // namespace

const Scene custom_scene_timer = {
    custom_scene_timer_enter, custom_scene_timer_exit, custom_scene_timer_event, sizeof(CustomSceneTimer)
};
