#pragma once

/* The skeleton shared by the applications built of scenes: one event loop on the application
 * thread fed by an input queue (Short Back from the GUI's Main layer) and a custom-event queue,
 * a scene manager, a Main-layer input callback and a thread signal callback. Each application
 * embeds a SceneApp, describes its differences in a SceneAppConfig and keeps its own records,
 * widgets and the order of its start and tear-down around the calls below. */

#include <event_loop.h>
#include <gui.h>
#include <input.h>
#include <message_queue.h>
#include <scene_manager.h>

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    /* Back goes to the scene manager; when no scene is left the application ends. */
    SceneAppBackExitsWhenUnhandled = 0,
    /* Back goes to the scene manager only away from the first scene (id 0); never ends. */
    SceneAppBackBelowFirstSceneOnly = 1,
} SceneAppBackRule;

typedef struct {
    const char* tag; /* of the application's log records */
    uint32_t input_queue_size;
    uint32_t event_queue_size;
    const Scene* const* scenes;
    uint32_t scene_count;
    SceneAppBackRule back_rule;
    uint32_t about_to_exit_event; /* the custom event the AboutToExit signal becomes */
} SceneAppConfig;

typedef struct {
    const SceneAppConfig* config;
    RuvoEventLoop* event_loop;
    RuvoMessageQueue* input_queue; /* InputEvent */
    RuvoMessageQueue* event_queue; /* uint32_t custom event ids */
    SceneManager* scene_manager;
    GuiLayer* main_layer; /* while the input callback is registered */
} SceneApp;

/* The loop, both queues and the scene manager (with `scene_context` for the handlers). */
void scene_app_init(SceneApp* app, const SceneAppConfig* config, void* scene_context);
/* Under the GUI lock: the Main layer's callback that queues Short Back. */
void scene_app_add_input_callback(SceneApp* app, Gui* gui);
void scene_app_remove_input_callback(SceneApp* app);
/* The loop watches the input queue, then the event queue. */
void scene_app_subscribe(SceneApp* app);
/* Frees the scene manager, running the current scene's exit. */
void scene_app_free_scene_manager(SceneApp* app);
/* Unsubscribes and frees both queues, then the loop. */
void scene_app_deinit(SceneApp* app);
/* The entry's body: the signal callback set around the loop's run. */
void scene_app_run(SceneApp* app);

/* From the application thread or any other thread that may wait: waits for room. */
void scene_app_send_custom_event(SceneApp* app, uint32_t event);
/* From the GUI thread (input and menu callbacks) or a sender that must not wait: dropped, with
 * a Debug record, when the queue has less room than a burst of engine events needs. Answers
 * whether it was queued. */
bool scene_app_post_custom_event(SceneApp* app, uint32_t event);

/* The callbacks, for applications that name their own thin wrappers. */
bool scene_app_gui_input_callback(const InputEvent* event, void* context);
void scene_app_input_queue_callback(void* object, void* context);
void scene_app_event_queue_callback(void* object, void* context);
bool scene_app_thread_signal_callback(uint32_t signal, void* arg, void* context);

#ifdef __cplusplus
}
#endif
