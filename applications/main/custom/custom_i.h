/*
 * Holds what the application's scenes share: the CustomApp state, the ids that select presets, and
 * the calls for events, transitions, lights and locations. Each scene receives the CustomApp
 * pointer as its context and works through it. Widget members are touched under the GUI lock,
 * which the transition and location calls take for themselves.
 */
#pragma once

#include "custom.h"

#include "scenes/custom_scene.h"

#include <timer_card.h>
#include <timer_indicator.h>
#include <transition_overlay.h>

#include <audio.h>
#include <desktop.h>
#include <gui.h>
#include <modules/flex_layout.h>
#include <modules/nav_bar.h>
#include <scene_app.h>
#include <status_lights.h>

#define CUSTOM_TAG "Custom"
#define CUSTOM_ASSETS "/ext/apps_assets/custom"

/* Starts at 100 because menu callbacks post plain item indices (0 and 1) as custom events through
   the same queue; menu indices must stay below it. */
typedef enum {
    CustomCustomEventAboutToExit = 100,
} CustomCustomEvent;

typedef enum {
    CustomTransitionTypeDefault = 0,
    CustomTransitionTypeSelect = 1,
    CustomTransitionTypeCount = 2,
} CustomTransitionType;

/* Indexes custom_status_lights, so values and table rows must keep the same order. */
typedef enum {
    CustomStatusLightsTypeOff = 0,
    CustomStatusLightsTypeWork = 1,
    CustomStatusLightsTypeCount = 2,
} CustomStatusLightsType;

extern const TransitionOverlayPreset custom_transitions[CustomTransitionTypeCount];
extern const StatusLightsCommand custom_status_lights[CustomStatusLightsTypeCount];
extern const TimerIndicatorAnimSources custom_indicator_anim_sources;

/* The four record pointers are borrowed between opening and closing the records; the widgets are
   created in custom_alloc and last until custom_free. */
typedef struct CustomApp {
    SceneApp scene_app; /* event loop, both queues, scene manager */
    StatusLights* status_lights;
    Audio* audio;
    Desktop* desktop;
    Gui* gui;
    Widget* front_window;
    FlexLayout* back_container;
    Widget* back_window;
    TransitionOverlay* transition_overlay;
    TimerCard* timer_card;
    NavBar* nav_bar;
} CustomApp;

CustomApp* custom_alloc(void);
void custom_free(CustomApp* app);

/* Waits for room: the application thread. */
void custom_send_custom_event(CustomApp* app, uint32_t id);
/* Never waits (the GUI thread's menu callbacks): dropped when the queue is near full. */
void custom_post_custom_event(CustomApp* app, uint32_t id);
void custom_prepare_transition(CustomApp* app, CustomTransitionType type);
void custom_start_transition(CustomApp* app);
void custom_set_status_lights(CustomApp* app, CustomStatusLightsType type);
void custom_push_location(CustomApp* app, const char* name);
void custom_pop_location(CustomApp* app);

static inline SceneManager* custom_scene_manager(CustomApp* app) {
    return app->scene_app.scene_manager;
}

/* Roots differ by display but share the Main layer, so front and back content belong to one layer
   for input. */
static inline Widget* custom_main_root(CustomApp* app, GuiDisplayId display) {
    return gui_layer_get_root_widget(gui_get_layer(app->gui, GuiLayerIdMain), display);
}
