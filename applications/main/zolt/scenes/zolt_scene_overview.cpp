/*
 * Shows the work and rest lengths over an animation, then moves on to the Timer scene, either when
 * the delay runs out or on a short press of Start. The key handler runs on the GUI thread and only
 * posts a custom event; the scene's event handler does the switch. Enter creates the widgets and
 * the delayed call, and exit undoes both, so whichever way out comes first also ends the other.
 */
#include "../zolt_i.h"

#include <check.h>

#define OVERVIEW_ANIMATION ZOLT_ASSETS "/animations/overview_72x16.anim"
#define OVERVIEW_DELAY_MS 2250U

namespace {

/* On the GUI thread. */
bool zolt_scene_overview_input(const InputEvent* event, void* context) {
    if (event->key != InputKeyStart || event->type != InputTypeShort)
        return false;
    zolt_post_custom_event((ZoltApp*)context, ZoltCustomEventStartShortPressed);
    return true;
}

void zolt_scene_overview_go_on(void* context) {
    ZoltApp* app = (ZoltApp*)context;
    zolt_prepare_transition(app, ZoltTransitionTypeAutomatic);
    scene_manager_next_scene(zolt_scene_manager(app), ZoltAppSceneIdTimer);
}

void zolt_scene_overview_enter(void* context) {
    ZoltApp* app = (ZoltApp*)context;
    ZoltSceneOverview* scene = ZOLT_SCENE_DATA(app, ZoltSceneOverview);
    ZoltTimerConfig config;
    // Asked for before the GUI lock is taken: the call waits for the engine thread, and the GUI is
    // not held up meanwhile.
    zolt_timer_get_config(app->zolt_timer, &config);
    gui_lock(app->gui);
    zolt_scene_add_input_callback(app, zolt_scene_overview_input);
    scene->front_bg_anim = anim_image_alloc(app->front_window);
    anim_image_set_source(scene->front_bg_anim, OVERVIEW_ANIMATION);
    anim_image_set_loop(scene->front_bg_anim, false);
    scene->front_overview_label = overview_label_alloc(app->front_window);
    overview_label_set_intervals(scene->front_overview_label, config.work_time_mn, config.rest_time_mn);
    gui_unlock(app->gui);
    scene->run_later =
        run_later(app->scene_app.event_loop, zolt_scene_overview_go_on, app, OVERVIEW_DELAY_MS);
    zolt_start_transition(app);
}

bool zolt_scene_overview_event(const SceneManagerEvent* event, void* context) {
    ZoltApp* app = (ZoltApp*)context;
    ruvo_assert(event);
    if (event->type == SceneManagerEventTypeBack) {
        // Only the transition is chosen here; returning false leaves the step back itself to the
        // scene manager.
        zolt_prepare_transition(app, ZoltTransitionTypeDefault);
        return false;
    }
    if (event->event == ZoltCustomEventStartShortPressed) {
        zolt_prepare_transition(app, ZoltTransitionTypeSkip);
        scene_manager_next_scene(zolt_scene_manager(app), ZoltAppSceneIdTimer);
        return true;
    }
    return false;
}

void zolt_scene_overview_exit(void* context) {
    ZoltApp* app = (ZoltApp*)context;
    ZoltSceneOverview* scene = ZOLT_SCENE_DATA(app, ZoltSceneOverview);
    // A short Start after 1000 ms leaves 1250 of the 2250 ms to run. Without the cancel the
    // delayed call would still come and enter the Timer scene a second time.
    if (scene->run_later) {
        run_later_cancel(scene->run_later);
        scene->run_later = nullptr;
    }
    gui_lock(app->gui);
    zolt_scene_remove_input_callback(app, zolt_scene_overview_input);
    anim_image_free(scene->front_bg_anim);
    overview_label_free(scene->front_overview_label);
    gui_unlock(app->gui);
}

} // namespace

const Scene zolt_scene_overview = {
    zolt_scene_overview_enter,
    zolt_scene_overview_exit,
    zolt_scene_overview_event,
    sizeof(ZoltSceneOverview),
};
