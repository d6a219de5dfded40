#include "../zolt_i.h"

#include <check.h>

#define NEXT_SOUND_COMPLETED ZOLT_ASSETS "/sounds/session_completed.snd"
#define NEXT_WAIT_LAST_FRAME 179U
#define NEXT_PRESS_FIRST_FRAME 180U
#define NEXT_PRESS_LAST_FRAME 185U

static const char* const zolt_next_animations[ZOLT_TIMER_STATE_COUNT] = {
    ZOLT_ASSETS "/animations/finish_waiting_72x16.anim",
    ZOLT_ASSETS "/animations/zolt_waiting_72x16.anim",
    ZOLT_ASSETS "/animations/rest_waiting_72x16.anim",
};

namespace {

/* The press of Start the scene saw begin: a release acts only for it, never for the press that
 * made the scene before change to this one (the Short Start that leaves Progress comes just
 * before its release). Touched under the GUI lock only: by the input callback, which the GUI
 * calls with it held, and by the scene's enter before it registers the callback. */
struct {
    bool seen;
    uint32_t sequence;
} next_press;

/* On the GUI thread: only the Start key's press and release; the release of a press that began
 * before the scene is taken and dropped. */
bool zolt_scene_next_input(const InputEvent* event, void* context) {
    if (event->key != InputKeyStart)
        return false;
    ZoltApp* app = (ZoltApp*)context;
    if (event->type == InputTypePress) {
        next_press.seen = true;
        next_press.sequence = event->sequence_number;
        zolt_post_custom_event(app, ZoltCustomEventStartPressed);
        return true;
    }
    if (event->type == InputTypeRelease) {
        if (next_press.seen && next_press.sequence == event->sequence_number)
            zolt_post_custom_event(app, ZoltCustomEventStartReleased);
        return true;
    }
    return false;
}

void zolt_scene_next_enter(void* context) {
    ZoltApp* app = (ZoltApp*)context;
    ZoltSceneNext* scene = ZOLT_SCENE_DATA(app, ZoltSceneNext);
    scene->timer_state = zolt_timer_get_state(app->zolt_timer);
    ruvo_check(scene->timer_state < ZOLT_TIMER_STATE_COUNT);
    gui_lock(app->gui);
    next_press.seen = false;
    zolt_scene_add_input_callback(app, zolt_scene_next_input);
    scene->front_anim = anim_image_alloc(app->front_window);
    anim_image_set_source(scene->front_anim, zolt_next_animations[scene->timer_state]);
    anim_image_set_range(scene->front_anim, 0, NEXT_WAIT_LAST_FRAME, true, false);
    gui_unlock(app->gui);
    if (scene->timer_state == ZoltTimerStateIdle)
        zolt_play_sound(app, NEXT_SOUND_COMPLETED);
    zolt_start_transition(app);
}

bool zolt_scene_next_event(const SceneManagerEvent* event, void* context) {
    ZoltApp* app = (ZoltApp*)context;
    ruvo_assert(event);
    ZoltSceneNext* scene = ZOLT_SCENE_DATA(app, ZoltSceneNext);
    SceneManager* manager = zolt_scene_manager(app);
    if (event->type == SceneManagerEventTypeBack) {
        zolt_timer_stop(app->zolt_timer);
        zolt_prepare_transition(app, ZoltTransitionTypeDefault);
        scene_manager_search_and_switch_to_previous_scene(manager, ZoltAppSceneIdStart);
        return true;
    }
    switch (event->event) {
    case ZoltCustomEventStartPressed:
        gui_lock(app->gui);
        anim_image_set_range(scene->front_anim, NEXT_PRESS_FIRST_FRAME, NEXT_PRESS_LAST_FRAME, false, false);
        anim_image_start(scene->front_anim);
        gui_unlock(app->gui);
        return true;
    case ZoltCustomEventStartReleased:
        switch (scene->timer_state) {
        case ZoltTimerStateWork:
            zolt_prepare_transition(app, ZoltTransitionTypeWork);
            scene_manager_search_and_switch_to_previous_scene(manager, ZoltAppSceneIdTimer);
            break;
        case ZoltTimerStateRest:
            zolt_prepare_transition(app, ZoltTransitionTypeRest);
            scene_manager_search_and_switch_to_previous_scene(manager, ZoltAppSceneIdTimer);
            break;
        default:
            zolt_prepare_transition(app, ZoltTransitionTypeDefault);
            scene_manager_search_and_switch_to_previous_scene(manager, ZoltAppSceneIdStart);
            break;
        }
        return true;
    default:
        return false;
    }
}

void zolt_scene_next_exit(void* context) {
    ZoltApp* app = (ZoltApp*)context;
    ZoltSceneNext* scene = ZOLT_SCENE_DATA(app, ZoltSceneNext);
    gui_lock(app->gui);
    zolt_scene_remove_input_callback(app, zolt_scene_next_input);
    anim_image_free(scene->front_anim);
    gui_unlock(app->gui);
}

} // namespace

const Scene zolt_scene_next = {
    zolt_scene_next_enter, zolt_scene_next_exit, zolt_scene_next_event, sizeof(ZoltSceneNext)
};
