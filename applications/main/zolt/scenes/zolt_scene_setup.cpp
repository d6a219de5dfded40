/*
 * Offers the Timer and Theme settings as two menus, one for each window, and opens the scene of
 * the chosen item. The front menu's callback posts the item's index as a custom event, which the
 * event handler turns into a location and a scene change. The selected index is kept in the data
 * block, so coming back from a settings scene finds the same item selected.
 */
#include "../zolt_i.h"

#include <check.h>

// Each value is at once the item's index, the custom event posted for it and the index to select
// on return, so the order has to match the order in which enter adds the items.
enum {
    ZoltSceneSetupEventTimer = 0,
    ZoltSceneSetupEventTheme = 1,
};

namespace {

/* On the GUI thread. */
void zolt_scene_setup_menu_callback(uint32_t index, void* context) {
    zolt_post_custom_event((ZoltApp*)context, index);
}

void zolt_scene_setup_enter(void* context) {
    ZoltApp* app = (ZoltApp*)context;
    ZoltSceneSetup* scene = ZOLT_SCENE_DATA(app, ZoltSceneSetup);
    ZoltTimerConfig config;
    // Read anew on each entry, so a mode changed since the last visit shows up beside the Timer
    // item.
    zolt_timer_get_config(app->zolt_timer, &config);
    // The mode indexes the name table, so a value of 3 or more has to stop here.
    ruvo_check(config.mode < ZOLT_TIMER_MODE_COUNT);
    const char* mode = zolt_timer_mode_names[config.mode];
    gui_lock(app->gui);
    scene->front_menu = menu_alloc(app->front_window);
    menu_add_item(
        scene->front_menu, "Timer", mode, ZOLT_ASSETS "/images/timer_8x8.bin",
        ZoltSceneSetupEventTimer, zolt_scene_setup_menu_callback, app
    );
    menu_add_item(
        scene->front_menu, "Theme", "", ZOLT_ASSETS "/images/theme_8x8.bin",
        ZoltSceneSetupEventTheme, zolt_scene_setup_menu_callback, app
    );
    // The items of the back menu have no callback: it mirrors the front one, and choices come from
    // the front menu alone.
    scene->back_menu = menu_alloc(app->back_window);
    menu_add_item(
        scene->back_menu, "TIMER", mode, ZOLT_ASSETS "/images/timer_12x12.bin",
        ZoltSceneSetupEventTimer, nullptr, nullptr
    );
    menu_add_item(
        scene->back_menu, "THEME", "", ZOLT_ASSETS "/images/theme_12x12.bin",
        ZoltSceneSetupEventTheme, nullptr, nullptr
    );
    menu_set_selected_item_index(scene->front_menu, scene->menu_idx);
    menu_set_selected_item_index(scene->back_menu, scene->menu_idx);
    gui_unlock(app->gui);
}

bool zolt_scene_setup_event(const SceneManagerEvent* event, void* context) {
    ZoltApp* app = (ZoltApp*)context;
    ruvo_assert(event);
    ZoltSceneSetup* scene = ZOLT_SCENE_DATA(app, ZoltSceneSetup);
    if (event->type == SceneManagerEventTypeBack) {
        // Back forgets the selection, so the next visit starts at Timer. Opening Theme stores 1
        // instead, and the return from it selects Theme again.
        scene->menu_idx = 0;
        zolt_pop_location(app);
        return false;
    }
    switch (event->event) {
    case ZoltSceneSetupEventTimer:
        scene->menu_idx = ZoltSceneSetupEventTimer;
        zolt_push_location(app, "TIMER");
        scene_manager_next_scene(zolt_scene_manager(app), ZoltAppSceneIdSetupTimer);
        return true;
    case ZoltSceneSetupEventTheme:
        scene->menu_idx = ZoltSceneSetupEventTheme;
        zolt_push_location(app, "THEME");
        scene_manager_next_scene(zolt_scene_manager(app), ZoltAppSceneIdSetupTheme);
        return true;
    default:
        return false;
    }
}

void zolt_scene_setup_exit(void* context) {
    ZoltApp* app = (ZoltApp*)context;
    ZoltSceneSetup* scene = ZOLT_SCENE_DATA(app, ZoltSceneSetup);
    gui_lock(app->gui);
    menu_free(scene->front_menu);
    menu_free(scene->back_menu);
    gui_unlock(app->gui);
}

} // namespace

const Scene zolt_scene_setup = {
    zolt_scene_setup_enter, zolt_scene_setup_exit, zolt_scene_setup_event, sizeof(ZoltSceneSetup)
};
