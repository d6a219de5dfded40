/*
 * Shows the same centred placeholder text on both windows. Enter builds one label per window and
 * keeps the two pointers in the scene's data block; exit frees those two, so the calls must stay
 * paired. The widget work in both is done under the GUI lock.
 */
#include "../zolt_i.h"

#include <check.h>

namespace {

Label* zolt_scene_setup_theme_label(Widget* window) {
    Label* label = label_alloc(window);
    label_set_text(label, "Not Implemented");
    Widget* base = label_get_base(label);
    // The base shrinks to its text, so the centring below applies to the words themselves.
    widget_set_size(base, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
    widget_set_align(base, AlignCenter);
    return label;
}

void zolt_scene_setup_theme_enter(void* context) {
    ZoltApp* app = (ZoltApp*)context;
    ZoltSceneSetupTheme* scene = ZOLT_SCENE_DATA(app, ZoltSceneSetupTheme);
    gui_lock(app->gui);
    scene->front_label = zolt_scene_setup_theme_label(app->front_window);
    scene->back_label = zolt_scene_setup_theme_label(app->back_window);
    gui_unlock(app->gui);
}

bool zolt_scene_setup_theme_event(const SceneManagerEvent* event, void* context) {
    ZoltApp* app = (ZoltApp*)context;
    ruvo_assert(event);
    // Back pops the location but is still reported as not handled.
    if (event->type == SceneManagerEventTypeBack)
        zolt_pop_location(app);
    return false;
}

void zolt_scene_setup_theme_exit(void* context) {
    ZoltApp* app = (ZoltApp*)context;
    ZoltSceneSetupTheme* scene = ZOLT_SCENE_DATA(app, ZoltSceneSetupTheme);
    gui_lock(app->gui);
    label_free(scene->front_label);
    label_free(scene->back_label);
    gui_unlock(app->gui);
}

} // namespace

const Scene zolt_scene_setup_theme = {
    zolt_scene_setup_theme_enter,
    zolt_scene_setup_theme_exit,
    zolt_scene_setup_theme_event,
    sizeof(ZoltSceneSetupTheme),
};
