/*
 * Runs the apps menu from start to end on the thread that calls it: it opens the GUI and desktop
 * records, builds the shared screen, enters the start scene, stays in the scene application's loop
 * until that returns, then releases everything.
 */
#include "apps_menu_i.h"

#include <check.h>
#include <record.h>

#include <stdlib.h>

#define APPS_MENU_NAV_IMAGE "/ext/apps_assets/apps_menu/images/apps_menu_back_7x7.bin"

static const SceneAppConfig apps_menu_config = {
    .tag = APPS_MENU_TAG,
    .input_queue_size = 1,
    .event_queue_size = 1,
    .scenes = apps_menu_scenes,
    .scene_count = AppsMenuSceneIdCount,
    .back_rule = SceneAppBackBelowFirstSceneOnly,
    .about_to_exit_event = AppsMenuCustomEventAboutToExit,
};

static AppsMenu* apps_menu_alloc(void) {
    AppsMenu* app = (AppsMenu*)calloc(1, sizeof(AppsMenu));
    scene_app_init(&app->scene_app, &apps_menu_config, app);
    app->gui = (Gui*)ruvo_record_open(RECORD_GUI);
    app->desktop = (Desktop*)ruvo_record_open(RECORD_DESKTOP);

    gui_lock(app->gui);
    scene_app_add_input_callback(&app->scene_app, app->gui);
    system_screen_alloc(&app->screen, app->gui, APPS_MENU_NAV_IMAGE, "APPS");
    gui_unlock(app->gui);

    scene_app_subscribe(&app->scene_app);
    // Comes after the unlock and the screen's creation, because the start scene's enter handler
    // takes the GUI lock itself and builds on app->screen.
    scene_manager_next_scene(app->scene_app.scene_manager, AppsMenuSceneIdStart);
    return app;
}

static void apps_menu_free(AppsMenu* app) {
    // Goes first, while the screen and the records its scenes use still exist.
    scene_app_free_scene_manager(&app->scene_app);
    gui_lock(app->gui);
    scene_app_remove_input_callback(&app->scene_app);
    system_screen_free(&app->screen);
    gui_unlock(app->gui);
    ruvo_record_close(RECORD_DESKTOP);
    ruvo_record_close(RECORD_GUI);
    scene_app_deinit(&app->scene_app);
    free(app);
}

int32_t apps_menu_app(void* args) {
    (void)args;
    AppsMenu* app = apps_menu_alloc();
    scene_app_run(&app->scene_app);
    apps_menu_free(app);
    return 0;
}
