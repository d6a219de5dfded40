/*
 * Shows a one-item menu on both displays and opens the theme scene when that item is chosen. The
 * front menu's callback runs on the GUI thread and only posts the item index; the scene change
 * happens later, when the event handler receives it. Each step forward pushes a location on the
 * navigation bar and each Back pops one, so the two must stay paired.
 */
#include "../custom_i.h"

#include <check.h>

enum {
    CustomSceneSetupEventTheme = 0,
};

namespace {

/* On the GUI thread. */
void custom_scene_setup_menu_callback(uint32_t index, void* context) {
    custom_post_custom_event((CustomApp*)context, index);
}

void custom_scene_setup_enter(void* context) {
    CustomApp* app = (CustomApp*)context;
    CustomSceneSetup* scene = CUSTOM_SCENE_DATA(app, CustomSceneSetup);
    gui_lock(app->gui);
    scene->front_menu = menu_alloc(app->front_window);
    menu_add_item(
        scene->front_menu, "Theme", "", CUSTOM_ASSETS "/images/theme_8x8.bin",
        CustomSceneSetupEventTheme, custom_scene_setup_menu_callback, app
    );
    scene->back_menu = menu_alloc(app->back_window);
    // The back menu only mirrors the front one: without a callback it posts nothing, so one choice
    // gives one event.
    menu_add_item(
        scene->back_menu, "THEME", "", CUSTOM_ASSETS "/images/theme_12x12.bin",
        CustomSceneSetupEventTheme, nullptr, nullptr
    );
    gui_unlock(app->gui);
}

bool custom_scene_setup_event(const SceneManagerEvent* event, void* context) {
    CustomApp* app = (CustomApp*)context;
    ruvo_assert(event);
    if (event->type == SceneManagerEventTypeBack) {
        custom_pop_location(app);
        // Returning false leaves the actual step back to the scene manager; only the location is
        // handled here.
        return false;
    }
    if (event->type != SceneManagerEventTypeCustom)
        return false;
    if (event->event == CustomSceneSetupEventTheme) {
        custom_push_location(app, "THEME");
        scene_manager_next_scene(custom_scene_manager(app), CustomAppSceneIdSetupTheme);
    }
    return true;
}

void custom_scene_setup_exit(void* context) {
    CustomApp* app = (CustomApp*)context;
    CustomSceneSetup* scene = CUSTOM_SCENE_DATA(app, CustomSceneSetup);
    gui_lock(app->gui);
    menu_free(scene->front_menu);
    menu_free(scene->back_menu);
    gui_unlock(app->gui);
}

} // namespace

const Scene custom_scene_setup = {
    custom_scene_setup_enter, custom_scene_setup_exit, custom_scene_setup_event, sizeof(CustomSceneSetup)
};
