/*
 * Sets up the screens and services that the scenes share, runs the scene event loop until it ends,
 * then tears everything down. custom_app drives that sequence; in between, the scenes build into
 * the two windows made here and reach the overlay, navigation bar and status lights through the
 * helpers at the end. Helpers that touch widgets take the GUI lock themselves, while
 * custom_build_screens expects its caller to hold it. A scene change with an effect takes two
 * calls: custom_prepare_transition before the switch and custom_start_transition once the new
 * scene is built.
 */
#include "custom_i.h"

#include <check.h>
#include <record.h>

#include <stdlib.h>

#define CUSTOM_QUEUE_SIZE 8U
#define CUSTOM_NAV_BAR_HEIGHT 20
#define CUSTOM_HEADER_IMAGE CUSTOM_ASSETS "/images/header_custom_42x16.bin"

// The scene table is indexed by scene id, so its count comes from the same enum. The about-to-exit
// event is the one the Start scene answers with its slide out.
static const SceneAppConfig custom_scene_app_config = {
    .tag = CUSTOM_TAG,
    .input_queue_size = CUSTOM_QUEUE_SIZE,
    .event_queue_size = CUSTOM_QUEUE_SIZE,
    .scenes = custom_scenes,
    .scene_count = CustomAppSceneIdCount,
    .back_rule = SceneAppBackExitsWhenUnhandled,
    .about_to_exit_event = CustomCustomEventAboutToExit,
};

static void custom_build_screens(CustomApp* app) {
    scene_app_add_input_callback(&app->scene_app, app->gui);

    Widget* front_root = custom_main_root(app, GuiDisplayIdFront);
    app->front_window = widget_alloc(front_root);
    /* Created after the window, so it lies above every scene. */
    app->transition_overlay = transition_overlay_alloc(front_root);
    transition_overlay_set_pressed_widget(app->transition_overlay, app->front_window);

    app->back_container =
        flex_layout_alloc(custom_main_root(app, GuiDisplayIdBack), FlexLayoutTypeColumn);
    flex_layout_set_spacing(app->back_container, 2);
    Widget* column = flex_layout_get_base(app->back_container);
    app->nav_bar = nav_bar_alloc(column);
    Widget* bar = nav_bar_get_base(app->nav_bar);
    widget_set_height(bar, CUSTOM_NAV_BAR_HEIGHT);
    widget_set_padding(bar, 2, 2, 0, 0);
    nav_bar_set_header_image(app->nav_bar, CUSTOM_HEADER_IMAGE);
    // Grow 0 keeps the bar at its fixed 20 pixels and grow 1 below gives the window what is left:
    // with the timer card hidden, the column's inner height less 22 (bar plus spacing).
    flex_layout_set_child_widget_grow(app->back_container, bar, 0);
    app->back_window = widget_alloc(column);
    flex_layout_set_child_widget_grow(app->back_container, app->back_window, 1);
    app->timer_card = timer_card_alloc(column);
}

CustomApp* custom_alloc(void) {
    CustomApp* app = (CustomApp*)calloc(1, sizeof(CustomApp));
    ruvo_check(app);
    scene_app_init(&app->scene_app, &custom_scene_app_config, app);

    app->status_lights = (StatusLights*)ruvo_record_open(RECORD_STATUS_LIGHTS);
    app->audio = (Audio*)ruvo_record_open(RECORD_AUDIO);
    app->gui = (Gui*)ruvo_record_open(RECORD_GUI);
    app->desktop = (Desktop*)ruvo_record_open(RECORD_DESKTOP);

    gui_lock(app->gui);
    custom_build_screens(app);
    gui_unlock(app->gui);

    scene_app_subscribe(&app->scene_app);

    custom_set_status_lights(app, CustomStatusLightsTypeOff);
    // Entering Start takes the GUI lock itself and uses the windows, bar and timer card, so it
    // comes after the screens are built and the lock is released.
    scene_manager_next_scene(custom_scene_manager(app), CustomAppSceneIdStart);
    return app;
}

void custom_free(CustomApp* app) {
    ruvo_assert(app);
    custom_set_status_lights(app, CustomStatusLightsTypeOff);
    // The scenes' exit handlers use the windows, the lights and the GUI lock, so the scene manager
    // goes while all of these still exist.
    scene_app_free_scene_manager(&app->scene_app);

    gui_lock(app->gui);
    scene_app_remove_input_callback(&app->scene_app);
    // The overlay was given the front window as its pressed widget, so it is freed before that
    // window.
    transition_overlay_free(app->transition_overlay);
    widget_free(app->front_window);
    flex_layout_free(app->back_container);
    gui_unlock(app->gui);

    ruvo_record_close(RECORD_DESKTOP);
    ruvo_record_close(RECORD_STATUS_LIGHTS);
    ruvo_record_close(RECORD_AUDIO);
    ruvo_record_close(RECORD_GUI);
    scene_app_deinit(&app->scene_app);
    free(app);
}

int32_t custom_app(void* p) {
    (void)p;
    CustomApp* app = custom_alloc();
    scene_app_run(&app->scene_app);
    custom_free(app);
    return 0;
}

void custom_send_custom_event(CustomApp* app, uint32_t id) {
    ruvo_assert(app);
    scene_app_send_custom_event(&app->scene_app, id);
}

void custom_post_custom_event(CustomApp* app, uint32_t id) {
    ruvo_assert(app);
    scene_app_post_custom_event(&app->scene_app, id);
}

void custom_prepare_transition(CustomApp* app, CustomTransitionType type) {
    ruvo_assert(app);
    // The type indexes a table of two presets, so 2, the count itself, must already fail here.
    ruvo_check(type < CustomTransitionTypeCount);
    gui_lock(app->gui);
    transition_overlay_set_preset(app->transition_overlay, &custom_transitions[type]);
    transition_overlay_show(app->transition_overlay);
    gui_unlock(app->gui);
}

void custom_start_transition(CustomApp* app) {
    ruvo_assert(app);
    gui_lock(app->gui);
    transition_overlay_start(app->transition_overlay);
    gui_unlock(app->gui);
}

void custom_set_status_lights(CustomApp* app, CustomStatusLightsType type) {
    ruvo_assert(app);
    ruvo_check(type < CustomStatusLightsTypeCount);
    status_lights_send_command(app->status_lights, &custom_status_lights[type]);
}

void custom_push_location(CustomApp* app, const char* name) {
    ruvo_assert(app);
    ruvo_assert(name);
    gui_lock(app->gui);
    nav_bar_push_location(app->nav_bar, name);
    gui_unlock(app->gui);
}

void custom_pop_location(CustomApp* app) {
    ruvo_assert(app);
    gui_lock(app->gui);
    nav_bar_pop_location(app->nav_bar);
    gui_unlock(app->gui);
}
