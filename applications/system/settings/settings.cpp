/*
 * Runs the settings application from start to finish: it opens the services, builds the screen,
 * enters the Start scene, runs the event loop and then tears everything down. The scene handlers
 * get the one heap-allocated SettingsApp as their context and reach the services through it. The
 * screen is built and freed under the GUI lock, but scenes are switched outside it, because their
 * handlers take the lock themselves.
 */
#include "settings_i.h"

#include <check.h>
#include <record.h>

#include <stdlib.h>

#define SETTINGS_NAV_IMAGE "/ext/apps_assets/settings/images/settings_back_7x7.bin"

static const SceneAppConfig settings_config = {
    .tag = SETTINGS_TAG,
    .input_queue_size = 8,
    .event_queue_size = 8,
    .scenes = settings_scenes,
    .scene_count = SettingsAppSceneIdCount,
    .back_rule = SceneAppBackBelowFirstSceneOnly,
    .about_to_exit_event = SETTINGS_CUSTOM_EVENT_ABOUT_TO_EXIT,
};

static SettingsApp* settings_alloc(void) {
    SettingsApp* app = (SettingsApp*)calloc(1, sizeof(SettingsApp));
    scene_app_init(&app->scene_app, &settings_config, app);
    app->gui = (Gui*)ruvo_record_open(RECORD_GUI);
    app->audio = (Audio*)ruvo_record_open(RECORD_AUDIO);
    app->front_display = (FrontDisplaySrv*)ruvo_record_open(RECORD_FRONT_DISPLAY);
    app->back_display = (BackDisplaySrv*)ruvo_record_open(RECORD_BACK_DISPLAY);

    gui_lock(app->gui);
    scene_app_add_input_callback(&app->scene_app, app->gui);
    system_screen_alloc(&app->screen, app->gui, SETTINGS_NAV_IMAGE, "SETTINGS");
    gui_unlock(app->gui);

    scene_app_subscribe(&app->scene_app);
    scene_manager_next_scene(app->scene_app.scene_manager, SettingsAppSceneIdStart);
    return app;
}

static void settings_free(SettingsApp* app) {
    // The scene manager goes first, while the windows and services that its scenes use still
    // exist.
    scene_app_free_scene_manager(&app->scene_app);
    gui_lock(app->gui);
    scene_app_remove_input_callback(&app->scene_app);
    system_screen_free(&app->screen);
    gui_unlock(app->gui);
    ruvo_record_close(RECORD_BACK_DISPLAY);
    ruvo_record_close(RECORD_FRONT_DISPLAY);
    ruvo_record_close(RECORD_AUDIO);
    ruvo_record_close(RECORD_GUI);
    scene_app_deinit(&app->scene_app);
    free(app);
}

int32_t settings_app(void* args) {
    (void)args;
    SettingsApp* app = settings_alloc();
    scene_app_run(&app->scene_app);
    settings_free(app);
    return 0;
}
