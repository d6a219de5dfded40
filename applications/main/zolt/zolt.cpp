/*
 * Sets up the application, runs its scenes and takes it down again, and gives the scenes helpers
 * for transitions, lights, sound and the navigation bar. zolt_alloc opens the services, loads the
 * settings, builds the widgets of both displays and enters the start scene; zolt_free undoes this
 * once scene_app_run returns. Work on the widgets is done under the GUI lock, which the helpers
 * take themselves. A scene change is wrapped in zolt_prepare_transition before and
 * zolt_start_transition after.
 */
#include "zolt_i.h"

#include <check.h>
#include <log.h>
#include <record.h>

#include <stdlib.h>
#include <string.h>

// One depth for both the input and the event queue.
#define ZOLT_QUEUE_SIZE 8U
#define ZOLT_NAV_BAR_HEIGHT 20
#define ZOLT_HEADER_IMAGE ZOLT_ASSETS "/images/header_zolt_39x16.bin"

static const SceneAppConfig zolt_scene_app_config = {
    .tag = ZOLT_TAG,
    .input_queue_size = ZOLT_QUEUE_SIZE,
    .event_queue_size = ZOLT_QUEUE_SIZE,
    .scenes = zolt_scenes,
    .scene_count = ZoltAppSceneIdCount,
    .back_rule = SceneAppBackExitsWhenUnhandled,
    .about_to_exit_event = ZoltCustomEventAboutToExit,
};

/* The skeleton's callbacks under the application's own names; the app begins with its
 * SceneApp, so either pointer is the context. */
bool zolt_gui_input_callback(const InputEvent* event, void* context) {
    return scene_app_gui_input_callback(event, &((ZoltApp*)context)->scene_app);
}

void zolt_input_queue_callback(void* object, void* context) {
    scene_app_input_queue_callback(object, &((ZoltApp*)context)->scene_app);
}

void zolt_event_queue_callback(void* object, void* context) {
    scene_app_event_queue_callback(object, &((ZoltApp*)context)->scene_app);
}

bool zolt_thread_signal_callback(uint32_t signal, void* arg, void* context) {
    return scene_app_thread_signal_callback(signal, arg, &((ZoltApp*)context)->scene_app);
}

// Needs the GUI lock, which zolt_alloc holds around the call. The front has a window with the
// overlay on top; the back is a column of navigation bar, window and timer card.
static void zolt_build_screens(ZoltApp* app) {
    scene_app_add_input_callback(&app->scene_app, app->gui);

    Widget* front_root = zolt_main_root(app, GuiDisplayIdFront);
    app->front_window = widget_alloc(front_root);
    /* Created after the window, so it lies above every scene. */
    app->transition_overlay = transition_overlay_alloc(front_root);
    // The window holds the front scenes, so the Press effect moves a whole scene and not a single
    // element.
    transition_overlay_set_pressed_widget(app->transition_overlay, app->front_window);

    app->back_container = flex_layout_alloc(zolt_main_root(app, GuiDisplayIdBack), FlexLayoutTypeColumn);
    flex_layout_set_spacing(app->back_container, 2);
    Widget* column = flex_layout_get_base(app->back_container);
    app->nav_bar = nav_bar_alloc(column);
    Widget* bar = nav_bar_get_base(app->nav_bar);
    widget_set_height(bar, ZOLT_NAV_BAR_HEIGHT);
    widget_set_padding(bar, 2, 2, 0, 0);
    nav_bar_set_header_image(app->nav_bar, ZOLT_HEADER_IMAGE);
    flex_layout_set_child_widget_grow(app->back_container, bar, 0);
    app->back_window = widget_alloc(column);
    // Grow 1 against the bar's 0: the window takes the height left over in the column, while the
    // bar keeps its 20 pixels.
    flex_layout_set_child_widget_grow(app->back_container, app->back_window, 1);
    app->timer_card = timer_card_alloc(column);
}

ZoltApp* zolt_alloc(void) {
    ZoltApp* app = (ZoltApp*)calloc(1, sizeof(ZoltApp));
    ruvo_check(app);
    scene_app_init(&app->scene_app, &zolt_scene_app_config, app);
    app->zolt_timer = zolt_timer_alloc();

    app->status_lights = (StatusLights*)ruvo_record_open(RECORD_STATUS_LIGHTS);
    app->audio = (Audio*)ruvo_record_open(RECORD_AUDIO);
    app->gui = (Gui*)ruvo_record_open(RECORD_GUI);

    // The timer's own configuration serves as the default. The timer takes over the loaded one
    // only when the call returns true; otherwise it keeps what it has.
    ZoltTimerConfig defaults;
    zolt_timer_get_config(app->zolt_timer, &defaults);
    if (zolt_settings_load_or_default(&app->settings, &defaults))
        zolt_timer_set_config(app->zolt_timer, &app->settings.timer_config);

    gui_lock(app->gui);
    zolt_build_screens(app);
    gui_unlock(app->gui);

    scene_app_subscribe(&app->scene_app);

    zolt_set_status_lights(app, ZoltStatusLightsTypeOff);
    // Comes last, because entering a scene may use the helpers below, and these need the records,
    // the overlay and the navigation bar in place.
    scene_manager_next_scene(zolt_scene_manager(app), ZoltAppSceneIdStart);
    return app;
}

// Goes from users to used: the scenes go before the timer and the widgets, and the records close
// after the last call that needs them, such as switching off the lights or unlocking the GUI.
void zolt_free(ZoltApp* app) {
    ruvo_assert(app);
    zolt_set_status_lights(app, ZoltStatusLightsTypeOff);
    scene_app_free_scene_manager(&app->scene_app);
    zolt_timer_free(app->zolt_timer);

    gui_lock(app->gui);
    scene_app_remove_input_callback(&app->scene_app);
    // Before the front window, which the overlay holds as its pressed widget and a running press
    // animation would still move.
    transition_overlay_free(app->transition_overlay);
    widget_free(app->front_window);
    // The navigation bar, back window and timer card were created inside this container, so they
    // get no free call of their own.
    flex_layout_free(app->back_container);
    gui_unlock(app->gui);

    ruvo_record_close(RECORD_STATUS_LIGHTS);
    ruvo_record_close(RECORD_AUDIO);
    ruvo_record_close(RECORD_GUI);
    // The SceneApp is embedded in the app, so it is shut down before the memory is freed.
    scene_app_deinit(&app->scene_app);
    free(app);
}

int32_t zolt_app(void* p) {
    (void)p;
    ZoltApp* app = zolt_alloc();
    scene_app_run(&app->scene_app);
    zolt_free(app);
    return 0;
}

void zolt_send_custom_event(ZoltApp* app, uint32_t id) {
    ruvo_assert(app);
    scene_app_send_custom_event(&app->scene_app, id);
}

void zolt_post_custom_event(ZoltApp* app, uint32_t id) {
    ruvo_assert(app);
    scene_app_post_custom_event(&app->scene_app, id);
}

// Call it before changing the scene. The lock is released on return, so the frozen picture can be
// drawn while the new scene is built.
void zolt_prepare_transition(ZoltApp* app, ZoltTransitionType type) {
    ruvo_assert(app);
    ruvo_check(type < ZoltTransitionTypeCount);
    gui_lock(app->gui);
    transition_overlay_set_preset(app->transition_overlay, &zolt_transitions[type]);
    transition_overlay_show(app->transition_overlay);
    gui_unlock(app->gui);
}

// Without a prepared transition the overlay is hidden and this does nothing, so a scene may call
// it either way.
void zolt_start_transition(ZoltApp* app) {
    ruvo_assert(app);
    gui_lock(app->gui);
    transition_overlay_start(app->transition_overlay);
    gui_unlock(app->gui);
}

// The check keeps the type inside the command table. No GUI lock is taken, as no widget is
// touched.
void zolt_set_status_lights(ZoltApp* app, ZoltStatusLightsType type) {
    ruvo_assert(app);
    ruvo_check(type < ZoltStatusLightsTypeCount);
    status_lights_send_command(app->status_lights, &zolt_status_lights[type]);
}

void zolt_push_location(ZoltApp* app, const char* name) {
    ruvo_assert(app);
    ruvo_assert(name);
    gui_lock(app->gui);
    nav_bar_push_location(app->nav_bar, name);
    gui_unlock(app->gui);
}

void zolt_pop_location(ZoltApp* app) {
    ruvo_assert(app);
    gui_lock(app->gui);
    nav_bar_pop_location(app->nav_bar);
    gui_unlock(app->gui);
}

void zolt_play_sound(ZoltApp* app, const char* name) {
    ruvo_assert(app && name);
    audio_play_file(app->audio, name);
}
