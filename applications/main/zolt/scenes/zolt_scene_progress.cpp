/*
 * Reports the interval that has just ended, then goes on to the Next scene after a delay or on a
 * short press of Start. What ended is worked out from the timer's state, which has already
 * advanced to what comes next. The picture, the delay and the status lights all follow from that
 * one reading. Exit cancels the delayed call, turns the lights off and frees whichever widget was
 * made.
 */
#include "../zolt_i.h"

#include <check.h>

#define PROGRESS_REST_DONE_IMAGE ZOLT_ASSETS "/images/rest_done_72x16.bin"
#define PROGRESS_WORK_DONE_MS 4000U
#define PROGRESS_REST_DONE_MS 1500U

namespace {

/* On the GUI thread. */
bool zolt_scene_progress_input(const InputEvent* event, void* context) {
    if (event->key != InputKeyStart || event->type != InputTypeShort)
        return false;
    zolt_post_custom_event((ZoltApp*)context, ZoltCustomEventStartShortPressed);
    return true;
}

void zolt_scene_progress_go_on(void* context) {
    ZoltApp* app = (ZoltApp*)context;
    zolt_prepare_transition(app, ZoltTransitionTypeAutomatic);
    scene_manager_next_scene(zolt_scene_manager(app), ZoltAppSceneIdNext);
}

void zolt_scene_progress_enter(void* context) {
    ZoltApp* app = (ZoltApp*)context;
    ZoltSceneProgress* scene = ZOLT_SCENE_DATA(app, ZoltSceneProgress);
    // State and cycles are two separate requests to the engine thread, both finished before the
    // GUI lock is taken so that the GUI does not wait on them.
    const ZoltTimerState state = zolt_timer_get_state(app->zolt_timer);
    ZoltTimerCycles cycles = {0, 0};
    zolt_timer_get_cycles(app->zolt_timer, &cycles);
    uint32_t delay_ms = 0;
    ZoltStatusLightsType lights = ZoltStatusLightsTypeOff;
    gui_lock(app->gui);
    zolt_scene_add_input_callback(app, zolt_scene_progress_input);
    // The data block outlives the visit and only one of the two widgets is made below, so both
    // pointers start as null; exit frees the one that is set.
    scene->front_progress_view = nullptr;
    scene->front_rest_image = nullptr;
    switch (state) {
    case ZoltTimerStateRest:
    case ZoltTimerStateIdle:
        /* A work interval just ended. */
        scene->front_progress_view = progress_view_alloc(app->front_window);
        progress_view_set_progress(scene->front_progress_view, cycles.done_count, cycles.total_count);
        delay_ms = PROGRESS_WORK_DONE_MS;
        lights = ZoltStatusLightsTypeWork;
        break;
    // Work is next, so a rest has just ended: a still image for 1500 ms, against 4000 ms for the
    // cycle count after work.
    case ZoltTimerStateWork:
        scene->front_rest_image = image_alloc(app->front_window);
        image_set_source(scene->front_rest_image, PROGRESS_REST_DONE_IMAGE);
        delay_ms = PROGRESS_REST_DONE_MS;
        lights = ZoltStatusLightsTypeRest;
        break;
    default:
        ruvo_crash("Unknown timer state");
    }
    gui_unlock(app->gui);
    scene->run_later =
        run_later(app->scene_app.event_loop, zolt_scene_progress_go_on, app, delay_ms);
    zolt_set_status_lights(app, lights);
    zolt_start_transition(app);
}

bool zolt_scene_progress_event(const SceneManagerEvent* event, void* context) {
    ZoltApp* app = (ZoltApp*)context;
    ruvo_assert(event);
    if (event->type == SceneManagerEventTypeBack) {
        /* The waiting interval stays: the next Start from scene Start resumes it. */
        zolt_prepare_transition(app, ZoltTransitionTypeDefault);
        // Searches back to scene Start instead of returning false, since a plain step back would
        // lead to the scene before this one.
        scene_manager_search_and_switch_to_previous_scene(zolt_scene_manager(app), ZoltAppSceneIdStart);
        return true;
    }
    if (event->event == ZoltCustomEventStartShortPressed) {
        zolt_prepare_transition(app, ZoltTransitionTypeSkip);
        scene_manager_next_scene(zolt_scene_manager(app), ZoltAppSceneIdNext);
        return true;
    }
    return false;
}

void zolt_scene_progress_exit(void* context) {
    ZoltApp* app = (ZoltApp*)context;
    ZoltSceneProgress* scene = ZOLT_SCENE_DATA(app, ZoltSceneProgress);
    // The delayed call may still be pending, for example with 3000 of 4000 ms left when Start is
    // pressed after one second. Left alone it would enter the Next scene again from wherever the
    // application is by then.
    if (scene->run_later) {
        run_later_cancel(scene->run_later);
        scene->run_later = nullptr;
    }
    zolt_set_status_lights(app, ZoltStatusLightsTypeOff);
    gui_lock(app->gui);
    zolt_scene_remove_input_callback(app, zolt_scene_progress_input);
    if (scene->front_progress_view)
        progress_view_free(scene->front_progress_view);
    if (scene->front_rest_image)
        image_free(scene->front_rest_image);
    scene->front_progress_view = nullptr;
    scene->front_rest_image = nullptr;
    gui_unlock(app->gui);
}

} // namespace

const Scene zolt_scene_progress = {
    zolt_scene_progress_enter,
    zolt_scene_progress_exit,
    zolt_scene_progress_event,
    sizeof(ZoltSceneProgress),
};
