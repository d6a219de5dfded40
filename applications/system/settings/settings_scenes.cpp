/* The Start and Main scenes and the scene table. */

#include "settings_i.h"

#include <check.h>

#include <stdio.h>

#define SETTINGS_TITLE      "SETTINGS"
#define SETTINGS_FRONT_ICON "/ext/apps_assets/settings/animations/settings_front_13x13.anim"
#define SETTINGS_BACK_ICON  "/ext/apps_assets/settings/images/settings_back_18x18.bin"
#define SETTINGS_IMAGES     "/ext/apps_assets/settings/images/"

// Both scenes can use 1 because each handler knows its own events only; 0 already means that the
// application is about to exit.
#define SETTINGS_SCENE_START_EVENT_NEXT  1
#define SETTINGS_SCENE_MAIN_EVENT_CHOSEN 1

/* By SettingsSceneStartInOutAnimType. */
static const SettingsSceneStartInOutAnimInfo settings_scene_start_anims[3] = {
    {-8, 0, 165, 0, 59},
    {0, -8, 135, 60, 67},
    {0, 0, 0, 59, 59},
};

// Indexed by the number each item gets in settings_scene_main_enter: 0 sound, 1 brightness, 2
// debug. A new or moved item needs the same change here, in both menus and in the array's size.
static const NextSceneParameters next_scenes_parameters[3] = {
    {"SOUND", SettingsAppSceneIdSound},
    {"BRIGHTNESS", SettingsAppSceneIdBrightness},
    {"DEBUG", SettingsAppSceneIdDebugApps},
};

// Valid for the current scene only, so the Start handlers must ask for SettingsSceneStart and the
// Main handlers for SettingsSceneMain. Nothing checks the type.
template <typename T> static T* settings_scene_data(SettingsApp* app) {
    return (T*)scene_manager_get_current_scene_data(app->scene_app.scene_manager);
}

/* ---- Start ---- */

/* GUI thread. */
static bool settings_scene_start_input_callback(const InputEvent* event, void* context) {
    SettingsApp* app = (SettingsApp*)context;
    if (event->type == InputTypeShort &&
        (event->key == InputKeyOk || event->key == InputKeyStart)) {
        // Switching scenes takes the GUI lock and removes this callback, so it is left to the
        // event handler.
        scene_app_post_custom_event(&app->scene_app, SETTINGS_SCENE_START_EVENT_NEXT);
        return true;
    }
    return false;
}

void settings_scene_start_enter(void* context) {
    SettingsApp* app = (SettingsApp*)context;
    gui_lock(app->gui);
    gui_layer_add_input_callback(
        gui_get_layer(app->gui, GuiLayerIdMain), settings_scene_start_input_callback, app
    );
    // The lock is released first because title_scene_enter takes it by itself.
    gui_unlock(app->gui);
    const TitleSceneContent content = {SETTINGS_TITLE, SETTINGS_FRONT_ICON, SETTINGS_BACK_ICON};
    // On the first entry the title slides from -8 to 0 in 165 while the icon plays frames 0 to 59.
    // Later entries, such as coming back from Main, use the zero duration: no title moves and the
    // icon stands at frame 59, where the first animation ended.
    title_scene_enter(
        settings_scene_data<SettingsSceneStart>(app),
        app->gui,
        app->scene_app.event_loop,
        &app->screen,
        &content,
        &settings_scene_start_anims[SettingsSceneStartInOutAnimTypeEnter],
        &settings_scene_start_anims[SettingsSceneStartInOutAnimTypeNone]
    );
}

bool settings_scene_start_event(const SceneManagerEvent* event, void* context) {
    SettingsApp* app = (SettingsApp*)context;
    if (event->type != SceneManagerEventTypeCustom)
        return false;
    if (event->event == SETTINGS_CUSTOM_EVENT_ABOUT_TO_EXIT) {
        // Plays the way out: the title slides from 0 back to -8 in 135 and the icon goes on with
        // frames 60 to 67.
        title_scene_run_anim(
            settings_scene_data<SettingsSceneStart>(app),
            app->gui,
            &settings_scene_start_anims[SettingsSceneStartInOutAnimTypeExit]
        );
        return true;
    }
    if (event->event == SETTINGS_SCENE_START_EVENT_NEXT) {
        scene_manager_next_scene(app->scene_app.scene_manager, SettingsAppSceneIdMain);
        return true;
    }
    return false;
}

void settings_scene_start_exit(void* context) {
    SettingsApp* app = (SettingsApp*)context;
    gui_lock(app->gui);
    gui_layer_remove_input_callback(
        gui_get_layer(app->gui, GuiLayerIdMain), settings_scene_start_input_callback
    );
    // Released before title_scene_exit, which frees the timer without the lock and then takes the
    // lock for the cards.
    gui_unlock(app->gui);
    title_scene_exit(settings_scene_data<SettingsSceneStart>(app), app->gui);
}

/* ---- Main ---- */

/* GUI thread (the front menu's choice). */
static void settings_scene_setup_menu_callback(uint32_t index, void* context) {
    SettingsSceneMain* scene = (SettingsSceneMain*)context;
    // Kept in the scene data, where it serves twice: the event handler reads the choice from it,
    // and the next entry selects the same item again.
    scene->menu_idx = (uint8_t)index;
    scene_app_post_custom_event(&scene->app->scene_app, SETTINGS_SCENE_MAIN_EVENT_CHOSEN);
}

void settings_scene_main_enter(void* context) {
    SettingsApp* app = (SettingsApp*)context;
    SettingsSceneMain* scene = settings_scene_data<SettingsSceneMain>(app);
    // Read anew on every entry, so the menu shows the values just changed in the Sound or
    // Brightness scene.
    const uint8_t volume = settings_volume_get(app);
    const bool automatic = settings_brightness_get_mode(app) == SettingsBrightnessModeAuto;
    // In automatic mode this yields 100, clamped from 255, and is not shown; the text becomes
    // "Auto" instead.
    const uint8_t brightness = settings_brightness_get(app);
    // Eight bytes are ample: the longest text, "100%", takes five with its terminator.
    char volume_text[8];
    char brightness_text[8];
    snprintf(volume_text, sizeof(volume_text), "%u%%", (unsigned)volume);
    if (automatic)
        snprintf(brightness_text, sizeof(brightness_text), "%s", "Auto");
    else
        snprintf(brightness_text, sizeof(brightness_text), "%u%%", (unsigned)brightness);

    scene->app = app;
    gui_lock(app->gui);
    // The front menu's items carry the callback, with the scene as its context, so scene->app must
    // be set by now.
    scene->front_menu = menu_alloc(app->screen.front_scene_window);
    menu_add_item(
        scene->front_menu,
        "Sound",
        volume_text,
        SETTINGS_IMAGES "sound_front_7x7.bin",
        0,
        settings_scene_setup_menu_callback,
        scene
    );
    menu_add_item(
        scene->front_menu,
        "Brightness",
        brightness_text,
        SETTINGS_IMAGES "brightness_front_7x7.bin",
        1,
        settings_scene_setup_menu_callback,
        scene
    );
    menu_add_item(
        scene->front_menu,
        "Debug apps",
        "",
        SETTINGS_IMAGES "debug_front_7x7.bin",
        2,
        settings_scene_setup_menu_callback,
        scene
    );

    // The back menu mirrors the front one under the same indices but has no callbacks, so a choice
    // is reported once.
    scene->back_menu = menu_alloc(app->screen.back_scene_window);
    menu_add_item(
        scene->back_menu,
        "SOUND",
        volume_text,
        SETTINGS_IMAGES "sound_on_back_12x12.bin",
        0,
        NULL,
        NULL
    );
    menu_add_item(
        scene->back_menu,
        "BRIGHTNESS",
        brightness_text,
        SETTINGS_IMAGES "brightness_back_12x12.bin",
        1,
        NULL,
        NULL
    );
    menu_add_item(
        scene->back_menu, "DEBUG APPS", NULL, SETTINGS_IMAGES "debug_back_12x12.bin", 2, NULL, NULL
    );

    // After Brightness, for example, menu_idx is still 1 and both menus open on that item.
    menu_set_selected_item_index(scene->front_menu, scene->menu_idx);
    menu_set_selected_item_index(scene->back_menu, scene->menu_idx);
    // The Start scene hides the navigation bar, so it has to be shown again here.
    system_screen_show_nav_bar(&app->screen, true);
    gui_unlock(app->gui);
}

bool settings_scene_main_event(const SceneManagerEvent* event, void* context) {
    SettingsApp* app = (SettingsApp*)context;
    SettingsSceneMain* scene = settings_scene_data<SettingsSceneMain>(app);
    if (event->type == SceneManagerEventTypeBack) {
        // Leaving for the Start scene forgets the choice, so the next visit begins at the first
        // item. False leaves the event to the scene manager.
        scene->menu_idx = 0;
        return false;
    }
    if (event->type != SceneManagerEventTypeCustom ||
        event->event != SETTINGS_SCENE_MAIN_EVENT_CHOSEN)
        return false;
    const uint8_t index = scene->menu_idx;
    ruvo_check(index < sizeof(next_scenes_parameters) / sizeof(next_scenes_parameters[0]));
    const NextSceneParameters* next = &next_scenes_parameters[index];
    gui_lock(app->gui);
    // The location is pushed before the switch; the sub-scene pops it in its Back branch, which
    // keeps pushes and pops in pairs. The lock is released before the switch, as the exit and
    // enter handlers take it themselves.
    nav_bar_push_location(app->screen.back_nav_bar, next->nav_bar_entry);
    gui_unlock(app->gui);
    scene_manager_next_scene(app->scene_app.scene_manager, next->scene_id);
    return true;
}

void settings_scene_main_exit(void* context) {
    SettingsApp* app = (SettingsApp*)context;
    SettingsSceneMain* scene = settings_scene_data<SettingsSceneMain>(app);
    gui_lock(app->gui);
    menu_free(scene->front_menu);
    menu_free(scene->back_menu);
    gui_unlock(app->gui);
    // Only the menu pointers are cleared; menu_idx is kept on purpose for the next entry.
    scene->front_menu = NULL;
    scene->back_menu = NULL;
}

// The order is enter, exit, event, then the size of the scene's data, which must belong to the
// type its handlers pass to settings_scene_data.
static const Scene settings_scene_start = {
    settings_scene_start_enter,
    settings_scene_start_exit,
    settings_scene_start_event,
    sizeof(SettingsSceneStart)};
static const Scene settings_scene_main = {
    settings_scene_main_enter,
    settings_scene_main_exit,
    settings_scene_main_event,
    sizeof(SettingsSceneMain)};
static const Scene settings_scene_sound = {
    settings_scene_sound_enter,
    settings_scene_sound_exit,
    settings_scene_sound_event,
    sizeof(SettingsSceneSound)};
static const Scene settings_scene_brightness = {
    settings_scene_brightness_enter,
    settings_scene_brightness_exit,
    settings_scene_brightness_event,
    sizeof(SettingsSceneBrightness)};
static const Scene settings_scene_debug_apps = {
    settings_scene_debug_apps_enter,
    settings_scene_debug_apps_exit,
    settings_scene_debug_apps_event,
    sizeof(SettingsSceneDebugApps)};

// Indexed by SettingsAppSceneId, so the entries must stand in the order of that enum.
const Scene* const settings_scenes[SettingsAppSceneIdCount] = {
    &settings_scene_start,
    &settings_scene_main,
    &settings_scene_sound,
    &settings_scene_brightness,
    &settings_scene_debug_apps,
};
