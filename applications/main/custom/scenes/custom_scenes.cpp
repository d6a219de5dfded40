/*
 * Lists the scenes for the scene manager and fetches the current scene's data block.
 */
#include "../custom_i.h"

#include <check.h>

// Indexed by CustomAppSceneId, so the order must match.
const Scene* const custom_scenes[CustomAppSceneIdCount] = {
    &custom_scene_start,
    &custom_scene_timer,
    &custom_scene_setup,
    &custom_scene_setup_theme,
};

void* custom_scene_data(CustomApp* app) {
    ruvo_assert(app);
    void* data = scene_manager_get_current_scene_data(custom_scene_manager(app));
    ruvo_assert(data);
    return data;
}
