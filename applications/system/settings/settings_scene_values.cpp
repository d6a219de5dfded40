/* The Sound, Brightness and DebugApps scenes. */

#include "settings_i.h"

#include <applications.h>

#include <check.h>
#include <log.h>
#include <record.h>

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#define SETTINGS_IMAGES       "/ext/apps_assets/settings/images/"
#define SETTINGS_VOLUME_SOUND "/ext/apps_assets/settings/sounds/volume_change.snd"

// The numbers are local to a scene, whose handler compares events with its own set, so 1 can occur
// in all three. 0 is left out because it is SETTINGS_CUSTOM_EVENT_ABOUT_TO_EXIT.
#define SETTINGS_SCENE_SOUND_EVENT_VOLUME_CHANGED 1
#define SETTINGS_SCENE_SOUND_EVENT_BACK_PRESSED   2
#define SETTINGS_SCENE_BRIGHTNESS_EVENT_MODE      1
#define SETTINGS_SCENE_BRIGHTNESS_EVENT_LEVEL     2
#define SETTINGS_SCENE_DEBUG_APPS_EVENT_CHOSEN    1

// Gives the data of the scene that is current at the moment of the call, so a handler may use it
// for its own scene only. The cast is unchecked: T must be the type whose size stands in that
// scene's Scene entry.
template <typename T> static T* settings_scene_data(SettingsApp* app) {
    return (T*)scene_manager_get_current_scene_data(app->scene_app.scene_manager);
}

/* Each sub-scene took its location on the way in. */
static void settings_scene_pop_location(SettingsApp* app) {
    gui_lock(app->gui);
    nav_bar_pop_location(app->screen.back_nav_bar);
    gui_unlock(app->gui);
}

/* ---- Sound ---- */

static bool settings_scene_sound_input_callback(const InputEvent* event, void* context) {
    // OK and Start leave the scene just as Back does. The callback only posts an event, since
    // leaving runs the exit handler, which takes the GUI lock and removes this very callback.
    SettingsSceneSound* scene = (SettingsSceneSound*)context;
    if (event->type == InputTypeShort &&
        (event->key == InputKeyOk || event->key == InputKeyStart)) {
        scene_app_post_custom_event(
            &scene->app->scene_app, SETTINGS_SCENE_SOUND_EVENT_BACK_PRESSED
        );
        return true;
    }
    return false;
}

/* GUI thread (the front slider's change). */
static void settings_scene_sound_slider_view_callback(int32_t value, void* context) {
    SettingsSceneSound* scene = (SettingsSceneSound*)context;
    // The value is stored before the event is posted, so the handler finds it there. The event
    // carries no value: after two quick changes both events may read the newer one. The slider's
    // range of 0 to 100 fits the byte.
    scene->volume = (uint8_t)value;
    scene_app_post_custom_event(&scene->app->scene_app, SETTINGS_SCENE_SOUND_EVENT_VOLUME_CHANGED);
}

// Shared by both displays so that their range and step agree. The step of 5 matches what
// settings_volume_to_model returns, so the starting volume lies on a step.
static SliderView* settings_scene_sound_slider(Widget* parent, uint8_t volume) {
    SliderView* slider = slider_view_alloc(parent);
    slider_view_set_range(slider, 0, 100);
    slider_view_set_step(slider, 5);
    slider_view_set_value(slider, volume);
    slider_view_set_suffix(slider, "%");
    return slider;
}

void settings_scene_sound_enter(void* context) {
    SettingsApp* app = (SettingsApp*)context;
    SettingsSceneSound* scene = settings_scene_data<SettingsSceneSound>(app);
    scene->app = app;
    const uint8_t volume = settings_volume_get(app);
    scene->volume = volume;

    gui_lock(app->gui);
    // The scene is the context here, so scene->app has to be set before the callback is added.
    gui_layer_add_input_callback(
        gui_get_layer(app->gui, GuiLayerIdMain), settings_scene_sound_input_callback, scene
    );
    scene->front_slider = settings_scene_sound_slider(app->screen.front_scene_window, volume);
    slider_view_set_bar_gradient(
        scene->front_slider, color_hex_to_rgb(0x104224), color_hex_to_rgb(0x16A34A)
    );
    // The number is the level from which a picture applies: "on" from 1 upwards, "off" at 0. With
    // steps of 5 the lowest volume that shows "on" is 5.
    slider_view_add_level_image(scene->front_slider, 1, SETTINGS_IMAGES "sound_on_front_7x7.bin");
    slider_view_add_level_image(scene->front_slider, 0, SETTINGS_IMAGES "sound_off_front_7x7.bin");
    slider_view_set_callback(scene->front_slider, settings_scene_sound_slider_view_callback, scene);

    scene->back_slider = settings_scene_sound_slider(app->screen.back_scene_window, volume);
    slider_view_add_level_image(scene->back_slider, 1, SETTINGS_IMAGES "sound_on_back_12x12.bin");
    slider_view_add_level_image(scene->back_slider, 0, SETTINGS_IMAGES "sound_off_back_12x12.bin");
    gui_unlock(app->gui);
}

bool settings_scene_sound_event(const SceneManagerEvent* event, void* context) {
    SettingsApp* app = (SettingsApp*)context;
    SettingsSceneSound* scene = settings_scene_data<SettingsSceneSound>(app);
    // Takes back the location that the Main scene pushed before it switched here. Returning false
    // leaves the event unconsumed, so that the scene manager can go back.
    if (event->type == SceneManagerEventTypeBack) {
        settings_scene_pop_location(app);
        return false;
    }
    if (event->type != SceneManagerEventTypeCustom)
        return false;
    if (event->event == SETTINGS_SCENE_SOUND_EVENT_VOLUME_CHANGED) {
        // The volume is set before the sound is requested, so that the user hears the new level
        // and not the previous one.
        settings_volume_set(app, scene->volume);
        audio_play_file(app->audio, SETTINGS_VOLUME_SOUND);
        return true;
    }
    if (event->event == SETTINGS_SCENE_SOUND_EVENT_BACK_PRESSED) {
        // No location is popped here; that is left to the Back branch above.
        scene_manager_handle_back_event(app->scene_app.scene_manager);
        return true;
    }
    return false;
}

void settings_scene_sound_exit(void* context) {
    SettingsApp* app = (SettingsApp*)context;
    SettingsSceneSound* scene = settings_scene_data<SettingsSceneSound>(app);
    gui_lock(app->gui);
    // The input callback is removed and the sliders are freed under one lock, so the GUI thread
    // cannot run a callback of a half-dismantled scene in between.
    gui_layer_remove_input_callback(
        gui_get_layer(app->gui, GuiLayerIdMain), settings_scene_sound_input_callback
    );
    slider_view_free(scene->front_slider);
    slider_view_free(scene->back_slider);
    gui_unlock(app->gui);
    scene->front_slider = NULL;
    scene->back_slider = NULL;
}

/* ---- Brightness ---- */

static void settings_scene_brightness_show_level(SettingsSceneBrightness* scene) {
    // Shows the level rows in manual mode and hides them in automatic mode, on both displays. The
    // caller must be on the GUI thread or hold the GUI lock, and both lists must already be
    // filled.
    const bool manual = scene->mode == SettingsBrightnessModeManual;
    for (VarItemListContainer* container : {&scene->front_container, &scene->back_container}) {
        lv_obj_t* row = (lv_obj_t*)container->level; /* a row is an LVGL object */
        if (manual)
            lv_obj_remove_flag(row, LV_OBJ_FLAG_HIDDEN);
        else
            lv_obj_add_flag(row, LV_OBJ_FLAG_HIDDEN);
    }
}

/* GUI thread (the front list's changes). */
static void settings_scene_brightness_mode_callback(VarItem* item, void* context) {
    SettingsSceneBrightness* scene = (SettingsSceneBrightness*)context;
    // The selector's value is an index into brightness_mode_names, and the cast holds only while
    // those names stand in the order of SettingsBrightnessMode. The rows are changed right here on
    // the GUI thread; the display services are left to the event handler.
    scene->mode = (SettingsBrightnessMode)var_item_get_value(item);
    settings_scene_brightness_show_level(scene);
    scene_app_post_custom_event(&scene->app->scene_app, SETTINGS_SCENE_BRIGHTNESS_EVENT_MODE);
}

static void settings_scene_brightness_level_callback(VarItem* item, void* context) {
    SettingsSceneBrightness* scene = (SettingsSceneBrightness*)context;
    // Stored before posting, as with the volume. The spinbox keeps the value within 5 to 100,
    // which is also what settings_brightness_set demands.
    scene->brightness = (uint8_t)var_item_get_value(item);
    scene_app_post_custom_event(&scene->app->scene_app, SETTINGS_SCENE_BRIGHTNESS_EVENT_LEVEL);
}

// Builds the same two rows for either display and sets them from scene->mode and
// scene->brightness, so both must be filled in beforehand. Without callbacks the list reports no
// changes; this is how the back list is made.
static void settings_scene_brightness_fill(
    SettingsSceneBrightness* scene, VarItemListContainer* container, Widget* parent, bool callbacks
) {
    container->list = var_item_list_alloc(parent);
    VarItem* mode = var_item_list_add_selector(
        container->list,
        "Mode",
        NULL,
        brightness_mode_names,
        SettingsBrightnessModeCount,
        callbacks ? settings_scene_brightness_mode_callback : NULL,
        callbacks ? scene : NULL
    );
    var_item_set_value(mode, scene->mode);
    container->level = var_item_list_add_spinbox(
        container->list,
        "Level",
        "%",
        5,
        100,
        5,
        callbacks ? settings_scene_brightness_level_callback : NULL,
        callbacks ? scene : NULL
    );
    var_item_set_value(container->level, scene->brightness);
}

void settings_scene_brightness_enter(void* context) {
    SettingsApp* app = (SettingsApp*)context;
    SettingsSceneBrightness* scene = settings_scene_data<SettingsSceneBrightness>(app);
    scene->app = app;
    scene->mode = settings_brightness_get_mode(app);
    // In automatic mode the back display reports 255, which settings_brightness_to_model would
    // clamp to 100. The level therefore starts at 50, and a switch to Manual without touching it
    // sends 47 to the back display and 60 to the front one.
    scene->brightness =
        scene->mode == SettingsBrightnessModeAuto ? 50 : settings_brightness_get(app);

    gui_lock(app->gui);
    settings_scene_brightness_fill(
        scene, &scene->front_container, app->screen.front_scene_window, true
    );
    settings_scene_brightness_fill(
        scene, &scene->back_container, app->screen.back_scene_window, false
    );
    // Comes after both fills because it needs the level row of each container.
    settings_scene_brightness_show_level(scene);
    gui_unlock(app->gui);
}

bool settings_scene_brightness_event(const SceneManagerEvent* event, void* context) {
    SettingsApp* app = (SettingsApp*)context;
    SettingsSceneBrightness* scene = settings_scene_data<SettingsSceneBrightness>(app);
    if (event->type == SceneManagerEventTypeBack) {
        settings_scene_pop_location(app);
        return false;
    }
    if (event->type != SceneManagerEventTypeCustom)
        return false;
    if (event->event == SETTINGS_SCENE_BRIGHTNESS_EVENT_MODE) {
        // Leaving automatic mode has to send a level, since writing one is what replaces the 255
        // in the displays. The level used is the one last kept in the scene.
        if (scene->mode == SettingsBrightnessModeAuto)
            settings_brightness_set_auto_mode(app);
        else
            settings_brightness_set(app, scene->brightness);
        return true;
    }
    if (event->event == SETTINGS_SCENE_BRIGHTNESS_EVENT_LEVEL) {
        settings_brightness_set(app, scene->brightness);
        return true;
    }
    return false;
}

void settings_scene_brightness_exit(void* context) {
    SettingsApp* app = (SettingsApp*)context;
    SettingsSceneBrightness* scene = settings_scene_data<SettingsSceneBrightness>(app);
    gui_lock(app->gui);
    var_item_list_free(scene->front_container.list);
    var_item_list_free(scene->back_container.list);
    gui_unlock(app->gui);
    // Clearing the whole container drops the list pointer and the level row pointer together, so
    // that neither outlives the freed list.
    scene->front_container = VarItemListContainer{};
    scene->back_container = VarItemListContainer{};
}

/* ---- DebugApps ---- */

/* GUI thread (the back list's choice). */
static void settings_scene_debug_apps_submenu_item_callback(uint32_t index, void* context) {
    SettingsSceneDebugApps* scene = (SettingsSceneDebugApps*)context;
    // The index is the row in VELMORA_DEBUG_APPS that was given to submenu_add_item.
    scene->menu_idx = index;
    scene_app_post_custom_event(&scene->app->scene_app, SETTINGS_SCENE_DEBUG_APPS_EVENT_CHOSEN);
}

// Fills both submenus from one table with equal indices. The front shows the names as they are and
// has no callbacks; the back shows them in capitals and reports the choice.
void settings_scene_debug_apps_enter(void* context) {
    SettingsApp* app = (SettingsApp*)context;
    SettingsSceneDebugApps* scene = settings_scene_data<SettingsSceneDebugApps>(app);
    scene->app = app;
    gui_lock(app->gui);
    system_screen_show_nav_bar(&app->screen, true);
    scene->submenus[0] = submenu_alloc(app->screen.front_scene_window);
    scene->submenus[1] = submenu_alloc(app->screen.back_scene_window);
    for (size_t row = 0; row < VELMORA_DEBUG_APPS_COUNT; row++) {
        const char* name = VELMORA_DEBUG_APPS[row].name;
        submenu_add_item(scene->submenus[0], name, (uint32_t)row, NULL, NULL);
        char upper[64];
        size_t i = 0;
        // Copies at most 63 characters and leaves room for the terminator, so a longer name is cut
        // on the back display. The cast to unsigned char is needed because toupper is undefined
        // for negative values other than EOF.
        for (; name[i] && i + 1 < sizeof(upper); i++)
            upper[i] = (char)toupper((unsigned char)name[i]);
        upper[i] = '\0';
        submenu_add_item(
            scene->submenus[1],
            upper,
            (uint32_t)row,
            settings_scene_debug_apps_submenu_item_callback,
            scene
        );
    }
    gui_unlock(app->gui);
    // Held for as long as the scene is entered; the exit handler closes it again.
    scene->desktop = (Desktop*)ruvo_record_open(RECORD_DESKTOP);
}

bool settings_scene_debug_apps_event(const SceneManagerEvent* event, void* context) {
    SettingsApp* app = (SettingsApp*)context;
    SettingsSceneDebugApps* scene = settings_scene_data<SettingsSceneDebugApps>(app);
    if (event->type == SceneManagerEventTypeBack) {
        settings_scene_pop_location(app);
        return false;
    }
    if (event->type != SceneManagerEventTypeCustom ||
        event->event != SETTINGS_SCENE_DEBUG_APPS_EVENT_CHOSEN)
        return false;
    const uint32_t row = scene->menu_idx;
    // Stops the system rather than reading past the end of the table.
    ruvo_check(row < VELMORA_DEBUG_APPS_COUNT);
    const char* name = VELMORA_DEBUG_APPS[row].name;
    // The name comes from the table and not from the capitals on the display, which may be cut. A
    // refusal is logged and the scene simply stays; the event counts as handled either way.
    if (!desktop_replace_current_app(scene->desktop, name, NULL))
        RUVO_LOG_W(SETTINGS_TAG, "Cannot start %s: the desktop is busy", name);
    return true;
}

void settings_scene_debug_apps_exit(void* context) {
    SettingsApp* app = (SettingsApp*)context;
    SettingsSceneDebugApps* scene = settings_scene_data<SettingsSceneDebugApps>(app);
    // Undoes the enter handler in reverse: the record first, then the submenus under the lock.
    ruvo_record_close(RECORD_DESKTOP);
    scene->desktop = NULL;
    gui_lock(app->gui);
    submenu_free(scene->submenus[0]);
    submenu_free(scene->submenus[1]);
    gui_unlock(app->gui);
    scene->submenus[0] = NULL;
    scene->submenus[1] = NULL;
}
