/*
 * Gathers the application around one ZoltApp object, which holds the timer engine, the audio and
 * status light handles, the widgets and the settings. Custom event numbers carry what happens in
 * the GUI or the engine into the application's queue, through a sending function that waits for
 * room or a posting one that gives up. The type enums double as row numbers of the preset tables,
 * so enum order and table order have to agree.
 */
#pragma once

#include "zolt.h"

#include "run_later.h"
#include "scenes/zolt_scene.h"
#include "zolt_settings.h"

#include <progress_bar.h>
#include <timer_card.h>
#include <timer_indicator.h>
#include <transition_overlay.h>
#include <zolt_timer.h>

#include <audio.h>
#include <gui.h>
#include <modules/flex_layout.h>
#include <modules/nav_bar.h>
#include <scene_app.h>
#include <status_lights.h>

#define ZOLT_TAG "Zolt"
#define ZOLT_ASSETS "/ext/apps_assets/zolt"

typedef enum {
    ZoltCustomEventTimerTick = 100,
    ZoltCustomEventTimerModeChanged = 101,
    ZoltCustomEventTimerStateChanged = 102,
    ZoltCustomEventTimerIntervalEnded = 103,
    ZoltCustomEventTimerSequenceEnded = 104,
    ZoltCustomEventTimerToggle = 105,
    ZoltCustomEventTimerSkip = 106,
    ZoltCustomEventTimeIncrement = 107,
    ZoltCustomEventTimeDecrement = 108,
    ZoltCustomEventStartPressed = 109,
    ZoltCustomEventStartReleased = 110,
    ZoltCustomEventStartShortPressed = 111,
    ZoltCustomEventAboutToExit = 112,
} ZoltCustomEvent;

/* Each value before the count is a row number in zolt_transitions: Skip is 2 and selects the third
   row, an additive mask with 250 ms each way. A type added at the end without its row would select
   a zero-filled preset, with no compile error. */
typedef enum {
    ZoltTransitionTypeDefault = 0,
    ZoltTransitionTypeAutomatic = 1,
    ZoltTransitionTypeSkip = 2,
    ZoltTransitionTypeSelect = 3,
    ZoltTransitionTypeWork = 4,
    ZoltTransitionTypeRest = 5,
    ZoltTransitionTypeWorkDone = 6,
    ZoltTransitionTypeRestDone = 7,
    ZoltTransitionTypeCount = 8,
} ZoltTransitionType;

/* Row numbers of zolt_status_lights, under the same rule. */
typedef enum {
    ZoltStatusLightsTypeOff = 0,
    ZoltStatusLightsTypeWork = 1,
    ZoltStatusLightsTypeRest = 2,
    ZoltStatusLightsTypeCount = 3,
} ZoltStatusLightsType;

/* In C++ a const object at namespace scope is private to its file unless first declared extern, so
   the file defining these tables has to include this header. */
extern const TransitionOverlayPreset zolt_transitions[ZoltTransitionTypeCount];
extern const StatusLightsCommand zolt_status_lights[ZoltStatusLightsTypeCount];
extern const ProgressBarPreset zolt_progress_bar[2];
extern const TimerIndicatorAnimSources zolt_indicator_anim_sources;

typedef struct ZoltApp {
    SceneApp scene_app; /* event loop, both queues, scene manager */
    ZoltTimer* zolt_timer;
    StatusLights* status_lights;
    Audio* audio;
    Gui* gui;
    Widget* front_window;
    FlexLayout* back_container;
    Widget* back_window;
    TransitionOverlay* transition_overlay;
    TimerCard* timer_card;
    NavBar* nav_bar;
    ZoltSettings settings;
    /* The Timer scene's data block while that scene is current, for the engine callback. */
    ZoltSceneTimer* timer_scene;
} ZoltApp;

ZoltApp* zolt_alloc(void);
void zolt_free(ZoltApp* app);

/* Waits for room: the application thread and the engine thread. */
void zolt_send_custom_event(ZoltApp* app, uint32_t id);
/* Never waits (the GUI thread's input and menu callbacks): dropped when the queue is near full. */
void zolt_post_custom_event(ZoltApp* app, uint32_t id);
void zolt_prepare_transition(ZoltApp* app, ZoltTransitionType type);
void zolt_start_transition(ZoltApp* app);
void zolt_set_status_lights(ZoltApp* app, ZoltStatusLightsType type);
void zolt_push_location(ZoltApp* app, const char* name);
void zolt_pop_location(ZoltApp* app);
void zolt_play_sound(ZoltApp* app, const char* name);

bool zolt_gui_input_callback(const InputEvent* event, void* context);
void zolt_input_queue_callback(void* object, void* context);
void zolt_event_queue_callback(void* object, void* context);
bool zolt_thread_signal_callback(uint32_t signal, void* arg, void* context);

static inline SceneManager* zolt_scene_manager(ZoltApp* app) {
    return app->scene_app.scene_manager;
}

/* Looks the root widget up at each call instead of keeping it in ZoltApp. */
static inline Widget* zolt_main_root(ZoltApp* app, GuiDisplayId display) {
    return gui_layer_get_root_widget(gui_get_layer(app->gui, GuiLayerIdMain), display);
}
