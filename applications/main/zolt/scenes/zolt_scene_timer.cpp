/*
 * Shows a running timer and turns engine reports and key presses into events for the application
 * thread. The engine callback stores a value in the scene's data block before it signals; the
 * event handler then reads it and updates widgets, sounds and lights. Enter must publish the scene
 * pointer before it registers the callback and starts the engine, and exit undoes this in reverse.
 * When an interval ends the scene moves on at once if it was forced, and after a one-second delay
 * if not.
 */
#include "../zolt_i.h"

#include <check.h>

#define TIMER_SOUND_TICK ZOLT_ASSETS "/sounds/countdown_tick.snd"
#define TIMER_SOUND_FINISH ZOLT_ASSETS "/sounds/countdown_finish.snd"
#define TIMER_ENDED_DELAY_MS 1000U
#define TIMER_ADD_TIME_MN 5
#define TIMER_BAR_X 1
#define TIMER_BAR_Y 15
#define TIMER_TICK_SOUND_FROM_S 3U

namespace {

/* On the engine thread: stores what the event carries, then tells the application thread. The
 * tick does not wait for room, as a newer one follows within the second. */
void zolt_scene_timer_event_callback(const ZoltTimerEvent* event, void* context) {
    ZoltApp* app = (ZoltApp*)context;
    // Taken from the application object, as the current scene's data belongs to the application
    // thread's scene manager.
    ZoltSceneTimer* scene = app->timer_scene;
    switch (event->type) {
    case ZoltTimerEventTypeTick:
        // Stored before the event is posted, so the handler finds this time or a newer one.
        scene->timer_time = event->time;
        zolt_post_custom_event(app, ZoltCustomEventTimerTick);
        break;
    case ZoltTimerEventTypeModeChanged:
        scene->timer_mode = event->mode;
        // A mode change is not repeated every second as the tick is, so it must not be lost when
        // there is no room.
        zolt_send_custom_event(app, ZoltCustomEventTimerModeChanged);
        break;
    case ZoltTimerEventTypeStateChanged:
        scene->timer_state = event->state;
        zolt_send_custom_event(app, ZoltCustomEventTimerStateChanged);
        break;
    case ZoltTimerEventTypeIntervalEnded:
        // The handler uses this flag to choose between leaving at once and waiting, so it has to
        // be in place before the event.
        scene->is_force_ended = event->is_force_ended;
        zolt_send_custom_event(app, ZoltCustomEventTimerIntervalEnded);
        break;
    }
}

/* On the GUI thread. */
bool zolt_scene_timer_input(const InputEvent* event, void* context) {
    // Long presses and other input types are left for other handlers, and so are keys not listed
    // below.
    if (event->type != InputTypeShort)
        return false;
    uint32_t id;
    switch (event->key) {
    case InputKeyUp:
        id = ZoltCustomEventTimeIncrement;
        break;
    case InputKeyDown:
        id = ZoltCustomEventTimeDecrement;
        break;
    case InputKeyOk:
        id = ZoltCustomEventTimerSkip;
        break;
    case InputKeyStart:
        id = ZoltCustomEventTimerToggle;
        break;
    default:
        return false;
    }
    zolt_post_custom_event((ZoltApp*)context, id);
    return true;
}

// Pause wins over the state. Any state other than rest, idle included, gives the work lights.
ZoltStatusLightsType zolt_scene_timer_lights(const ZoltSceneTimer* scene) {
    if (scene->is_paused)
        return ZoltStatusLightsTypeOff;
    return scene->timer_state == ZoltTimerStateRest ? ZoltStatusLightsTypeRest
                                                    : ZoltStatusLightsTypeWork;
}

void zolt_scene_timer_on_tick(ZoltApp* app, ZoltSceneTimer* scene) {
    const uint32_t e = scene->timer_time.elapsed_s;
    const uint32_t r = scene->timer_time.remain_s;
    gui_lock(app->gui);
    // The bar is hidden in infinite mode and is then left alone. Otherwise 60 s elapsed with 180 s
    // left gives 60 / 240 = 0.25; the divisor is summed in 64 bits so that it cannot wrap.
    if (widget_is_visible(progress_bar_get_base(scene->progress_bar))) {
        /* No length at all counts as done. */
        const float value = e + r == 0 ? 1.0f : (float)e / (float)((uint64_t)e + r);
        progress_bar_set_value(scene->progress_bar, value);
    }
    timer_label_set_time(scene->timer_label, r);
    timer_card_set_time(app->timer_card, r);
    gui_unlock(app->gui);
    // With 4 s left nothing is played, 3, 2 and 1 give the tick, and 0 gives the finish sound.
    // This runs after the GUI lock is released.
    if (r == 0)
        zolt_play_sound(app, TIMER_SOUND_FINISH);
    else if (r <= TIMER_TICK_SOUND_FROM_S)
        zolt_play_sound(app, TIMER_SOUND_TICK);
}

void zolt_scene_timer_on_mode(ZoltApp* app, ZoltSceneTimer* scene) {
    const ZoltTimerMode mode = scene->timer_mode;
    const bool numbers = mode != ZoltTimerModeInfinite;
    gui_lock(app->gui);
    Widget* row = flex_layout_get_base(scene->front_flex);
    // The row's place depends on what shares the window: (1, 1) for infinite, (0, 1) for simple
    // and (0, 0) for interval.
    widget_set_pos(row, mode == ZoltTimerModeInfinite ? 1 : 0, mode == ZoltTimerModeInterval ? 0 : 1);
    widget_set_visible(timer_label_get_base(scene->timer_label), numbers);
    // The tick handler tests this visibility to decide whether to move the bar.
    widget_set_visible(progress_bar_get_base(scene->progress_bar), numbers);
    timer_card_show_time(app->timer_card, numbers);
    gui_unlock(app->gui);
}

void zolt_scene_timer_on_state(ZoltApp* app, ZoltSceneTimer* scene) {
    const ZoltTimerState state = scene->timer_state;
    // Idle keeps the indicator, the bar and the lights as they were.
    if (state == ZoltTimerStateIdle)
        return;
    gui_lock(app->gui);
    if (state == ZoltTimerStateWork) {
        switch (scene->timer_mode) {
        case ZoltTimerModeInfinite:
            timer_indicator_set_state(scene->timer_indicator, TimerIndicatorStateWorkBig);
            break;
        case ZoltTimerModeSimple:
            timer_indicator_set_state(scene->timer_indicator, TimerIndicatorStateWork);
            break;
        case ZoltTimerModeInterval:
            timer_indicator_set_state(scene->timer_indicator, TimerIndicatorStateWork);
            // Preset 0 is for work and preset 1 for rest. Only interval mode alternates between
            // them, so simple mode leaves the preset alone.
            progress_bar_set_preset(scene->progress_bar, &zolt_progress_bar[0]);
            break;
        }
    } else {
        // Rest exists in interval mode alone, so another mode here means the stored mode and state
        // do not belong together.
        ruvo_assert(scene->timer_mode == ZoltTimerModeInterval);
        timer_indicator_set_state(scene->timer_indicator, TimerIndicatorStateRest);
        progress_bar_set_preset(scene->progress_bar, &zolt_progress_bar[1]);
    }
    gui_unlock(app->gui);
    zolt_set_status_lights(app, zolt_scene_timer_lights(scene));
}

// Reached directly after a forced end, or from the event loop once the delay has run out. The
// forced flag is tested first, so a skipped rest shows the skip transition and not the rest-done
// one.
void zolt_scene_timer_go_on(void* context) {
    ZoltApp* app = (ZoltApp*)context;
    ZoltSceneTimer* scene = ZOLT_SCENE_DATA(app, ZoltSceneTimer);
    ZoltTransitionType transition = ZoltTransitionTypeWorkDone;
    if (scene->is_force_ended)
        transition = ZoltTransitionTypeSkip;
    else if (scene->timer_state == ZoltTimerStateRest)
        transition = ZoltTransitionTypeRestDone;
    zolt_prepare_transition(app, transition);
    scene_manager_next_scene(
        zolt_scene_manager(app),
        scene->timer_mode == ZoltTimerModeInterval ? ZoltAppSceneIdProgress : ZoltAppSceneIdNext
    );
}

void zolt_scene_timer_on_ended(ZoltApp* app, ZoltSceneTimer* scene) {
    // Set before anything else, so keys that arrive during the delay no longer reach the engine.
    scene->is_ended = true;
    if (scene->is_force_ended) {
        zolt_scene_timer_go_on(app);
        return;
    }
    // One end may have only one pending departure; a second would overwrite the handle that exit
    // needs for cancelling.
    ruvo_check(scene->run_later == nullptr);
    scene->run_later =
        run_later(app->scene_app.event_loop, zolt_scene_timer_go_on, app, TIMER_ENDED_DELAY_MS);
}

void zolt_scene_timer_toggle(ZoltApp* app, ZoltSceneTimer* scene) {
    // This flag is the scene's own record of the pause and is flipped along with the engine at the
    // end. Anything else that toggled the engine would leave the overlay and lights showing the
    // opposite.
    scene->is_paused = !scene->is_paused;
    gui_lock(app->gui);
    pause_overlay_show(scene->pause_overlay, scene->is_paused);
    // The header gives way while the pause is shown and returns on resume.
    timer_card_show_header(app->timer_card, !scene->is_paused);
    AnimImage* indicator = timer_indicator_get_anim_image(scene->timer_indicator);
    if (scene->is_paused)
        anim_image_stop(indicator);
    else
        anim_image_start(indicator);
    gui_unlock(app->gui);
    zolt_set_status_lights(app, zolt_scene_timer_lights(scene));
    zolt_timer_toggle(app->zolt_timer);
}

void zolt_scene_timer_enter(void* context) {
    ZoltApp* app = (ZoltApp*)context;
    ZoltSceneTimer* scene = ZOLT_SCENE_DATA(app, ZoltSceneTimer);
    scene->is_ended = false;
    gui_lock(app->gui);
    zolt_scene_add_input_callback(app, zolt_scene_timer_input);
    scene->front_flex = flex_layout_alloc(app->front_window, FlexLayoutTypeRow);
    flex_layout_set_spacing(scene->front_flex, 2);
    Widget* row = flex_layout_get_base(scene->front_flex);
    widget_set_size(row, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
    scene->timer_indicator = timer_indicator_alloc(row);
    timer_indicator_set_anim_sources(scene->timer_indicator, &zolt_indicator_anim_sources);
    widget_set_height(anim_image_get_base(timer_indicator_get_anim_image(scene->timer_indicator)), LV_SIZE_CONTENT);
    scene->timer_label = timer_label_alloc(row);
    widget_set_height(timer_label_get_base(scene->timer_label), LV_SIZE_CONTENT);
    scene->progress_bar = progress_bar_alloc(app->front_window);
    widget_set_pos(progress_bar_get_base(scene->progress_bar), TIMER_BAR_X, TIMER_BAR_Y);
    // Built last, because LVGL draws later children of a window above earlier ones and this must
    // cover the row and the bar.
    scene->pause_overlay = pause_overlay_alloc(app->front_window);
    timer_card_show_header(app->timer_card, true);
    gui_unlock(app->gui);

    // The callback reads this pointer, so it must be set before the callback is registered, and
    // the callback before the start, or the first events would be missed.
    app->timer_scene = scene;
    zolt_timer_set_callback(app->zolt_timer, zolt_scene_timer_event_callback, app);
    zolt_timer_start(app->zolt_timer);
    zolt_start_transition(app);
}

bool zolt_scene_timer_event(const SceneManagerEvent* event, void* context) {
    ZoltApp* app = (ZoltApp*)context;
    ruvo_assert(event);
    ZoltSceneTimer* scene = ZOLT_SCENE_DATA(app, ZoltSceneTimer);
    if (event->type == SceneManagerEventTypeBack) {
        // While paused, Back resumes the timer; a second Back is needed to leave. When running, it
        // stops the engine and returns to the start scene.
        if (scene->is_paused) {
            zolt_scene_timer_toggle(app, scene);
        } else {
            zolt_timer_stop(app->zolt_timer);
            zolt_prepare_transition(app, ZoltTransitionTypeDefault);
            scene_manager_search_and_switch_to_previous_scene(
                zolt_scene_manager(app), ZoltAppSceneIdStart
            );
        }
        return true;
    }
    // The range test below relies on the toggle, skip, increment and decrement events having
    // consecutive values, with toggle first and decrement last. Engine events must stay outside
    // that range, or they would be dropped after the end.
    if (event->type != SceneManagerEventTypeCustom)
        return false;
    /* Once the interval ended the scene only waits to leave: a key acting on the engine now
     * would run the next interval unseen. */
    if (scene->is_ended && event->event >= ZoltCustomEventTimerToggle &&
        event->event <= ZoltCustomEventTimeDecrement)
        return true;
    switch (event->event) {
    case ZoltCustomEventTimerTick:
        zolt_scene_timer_on_tick(app, scene);
        return true;
    case ZoltCustomEventTimerModeChanged:
        zolt_scene_timer_on_mode(app, scene);
        return true;
    case ZoltCustomEventTimerStateChanged:
        zolt_scene_timer_on_state(app, scene);
        return true;
    case ZoltCustomEventTimerIntervalEnded:
        zolt_scene_timer_on_ended(app, scene);
        return true;
    case ZoltCustomEventTimerToggle:
        zolt_scene_timer_toggle(app, scene);
        return true;
    case ZoltCustomEventTimerSkip:
        // Skipping applies to a running interval timer; in other modes or while paused the key is
        // used up without effect.
        if (scene->timer_mode == ZoltTimerModeInterval && !scene->is_paused) {
            zolt_prepare_transition(app, ZoltTransitionTypeSkip);
            zolt_start_transition(app);
            zolt_timer_skip(app->zolt_timer);
        }
        return true;
    case ZoltCustomEventTimeIncrement:
        zolt_timer_add_time(app->zolt_timer, TIMER_ADD_TIME_MN);
        return true;
    case ZoltCustomEventTimeDecrement:
        // The same call shortens the time: Down passes -5 minutes where Up passes 5.
        zolt_timer_add_time(app->zolt_timer, -TIMER_ADD_TIME_MN);
        return true;
    default:
        return false;
    }
}

void zolt_scene_timer_exit(void* context) {
    ZoltApp* app = (ZoltApp*)context;
    ZoltSceneTimer* scene = ZOLT_SCENE_DATA(app, ZoltSceneTimer);
    zolt_set_status_lights(app, ZoltStatusLightsTypeOff);
    /* Synchronous: once it returns no engine event touches the scene. */
    zolt_timer_set_callback(app->zolt_timer, nullptr, nullptr);
    // Cleared only after the callback is gone, as the engine thread would otherwise follow a null
    // pointer.
    app->timer_scene = nullptr;
    // Back can leave during the one-second delay; cancelling keeps the delayed step from changing
    // scene again afterwards.
    if (scene->run_later) {
        run_later_cancel(scene->run_later);
        scene->run_later = nullptr;
    }
    // Enter resets only is_ended, so the other two flags must be false before this data block is
    // used again.
    scene->is_force_ended = false;
    scene->is_paused = false;
    scene->is_ended = false;
    gui_lock(app->gui);
    zolt_scene_remove_input_callback(app, zolt_scene_timer_input);
    timer_card_show_header(app->timer_card, false);
    timer_card_show_time(app->timer_card, false);
    // Takes care of the row on which the indicator and the time label were built; neither has a
    // free call here.
    flex_layout_free(scene->front_flex);
    progress_bar_free(scene->progress_bar);
    pause_overlay_free(scene->pause_overlay);
    gui_unlock(app->gui);
}

} // namespace

const Scene zolt_scene_timer = {
    zolt_scene_timer_enter, zolt_scene_timer_exit, zolt_scene_timer_event, sizeof(ZoltSceneTimer)
};
