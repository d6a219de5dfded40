/*
 * Ties scene ids to their descriptors and gives the scenes their current data block and the main
 * GUI layer's key input.
 */
#include "../zolt_i.h"

#include <check.h>

// The position is the scene id, so the order must match the ids; an id without an entry would hold
// null.
const Scene* const zolt_scenes[ZoltAppSceneIdCount] = {
    &zolt_scene_start,
    &zolt_scene_overview,
    &zolt_scene_timer,
    &zolt_scene_next,
    &zolt_scene_progress,
    &zolt_scene_setup,
    &zolt_scene_setup_timer,
    &zolt_scene_setup_theme,
};

void* zolt_scene_data(ZoltApp* app) {
    ruvo_assert(app);
    void* data = scene_manager_get_current_scene_data(zolt_scene_manager(app));
    ruvo_assert(data);
    return data;
}

// The application is passed as the context, which is why input callbacks cast it back to ZoltApp.
void zolt_scene_add_input_callback(ZoltApp* app, GuiInputCallback callback) {
    gui_layer_add_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), callback, app);
}

void zolt_scene_remove_input_callback(ZoltApp* app, GuiInputCallback callback) {
    gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), callback);
}
