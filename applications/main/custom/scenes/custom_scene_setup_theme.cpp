/*
 * Shows the same centred text on both displays and offers nothing to select. Enter creates one
 * label in each window and exit frees both, under the GUI lock each time.
 */
#include "../custom_i.h"

#include <check.h>

namespace {

// The caller holds the GUI lock and owns the returned label. Sizing to the content lets the
// alignment centre the text itself.
Label* custom_scene_setup_theme_label(Widget* window) {
    Label* label = label_alloc(window);
    label_set_text(label, "Not Implemented");
    Widget* base = label_get_base(label);
    widget_set_size(base, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
    widget_set_align(base, AlignCenter);
    return label;
}

void custom_scene_setup_theme_enter(void* context) {
    CustomApp* app = (CustomApp*)context;
    CustomSceneSetupTheme* scene = CUSTOM_SCENE_DATA(app, CustomSceneSetupTheme);
    gui_lock(app->gui);
    scene->front_label = custom_scene_setup_theme_label(app->front_window);
    scene->back_label = custom_scene_setup_theme_label(app->back_window);
    gui_unlock(app->gui);
}

bool custom_scene_setup_theme_event(const SceneManagerEvent* event, void* context) {
    CustomApp* app = (CustomApp*)context;
    ruvo_assert(event);
    // Removes the "THEME" location pushed by the Setup scene; the false below then lets the scene
    // manager return there.
    if (event->type == SceneManagerEventTypeBack)
        custom_pop_location(app);
    return false;
}

void custom_scene_setup_theme_exit(void* context) {
    CustomApp* app = (CustomApp*)context;
    CustomSceneSetupTheme* scene = CUSTOM_SCENE_DATA(app, CustomSceneSetupTheme);
    gui_lock(app->gui);
    label_free(scene->front_label);
    label_free(scene->back_label);
    gui_unlock(app->gui);
}

} // namespace

const Scene custom_scene_setup_theme = {
    custom_scene_setup_theme_enter,
    custom_scene_setup_theme_exit,
    custom_scene_setup_theme_event,
    sizeof(CustomSceneSetupTheme),
};
