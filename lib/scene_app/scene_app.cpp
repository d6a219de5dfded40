/*
 * Runs an application built of scenes on one event loop fed by two queues. The GUI's input
 * callback puts Short Back into the input queue, senders put event ids into the event queue, and
 * the loop's callbacks drain both into the scene manager. The loop runs until Back finds no scene
 * left, where the back rule allows that, or until the Exit signal. Senders that must not wait
 * leave some places of a queue free for those that do.
 */
#include "scene_app.h"

#include <check.h>
#include <log.h>
#include <thread.h>

/* A put that must not wait needs this much room, so that it leaves one place fewer for the
 * senders that do wait (the focus timer's engine posts up to three events per request). */
#define SCENE_APP_RESERVE_MAX 4U

// Half the queue rounded up, at most 4: a queue of 8 gives 4, one of 5 gives 3 and one of 1 gives
// 1.
static uint32_t scene_app_reserve(uint32_t queue_size) {
    const uint32_t half = (queue_size + 1) / 2;
    return half < SCENE_APP_RESERVE_MAX ? half : SCENE_APP_RESERVE_MAX;
}

void scene_app_init(SceneApp* app, const SceneAppConfig* config, void* scene_context) {
    ruvo_assert(app && config && config->scenes);
    // Only the pointer is kept, so the config must outlive the SceneApp.
    app->config = config;
    app->event_loop = ruvo_event_loop_alloc();
    app->input_queue = ruvo_message_queue_alloc(config->input_queue_size, sizeof(InputEvent));
    app->event_queue = ruvo_message_queue_alloc(config->event_queue_size, sizeof(uint32_t));
    app->scene_manager = scene_manager_alloc(config->scenes, config->scene_count, scene_context);
}

void scene_app_add_input_callback(SceneApp* app, Gui* gui) {
    ruvo_assert(app && gui);
    app->main_layer = gui_get_layer(gui, GuiLayerIdMain);
    gui_layer_add_input_callback(app->main_layer, scene_app_gui_input_callback, app);
}

void scene_app_remove_input_callback(SceneApp* app) {
    ruvo_assert(app);
    if (app->main_layer) {
        gui_layer_remove_input_callback(app->main_layer, scene_app_gui_input_callback);
        // NULL marks that no callback is registered, so a second removal does nothing.
        app->main_layer = NULL;
    }
}

void scene_app_subscribe(SceneApp* app) {
    ruvo_assert(app);
    ruvo_event_loop_subscribe_message_queue(
        app->event_loop, app->input_queue, RuvoEventLoopEventIn, scene_app_input_queue_callback, app
    );
    ruvo_event_loop_subscribe_message_queue(
        app->event_loop, app->event_queue, RuvoEventLoopEventIn, scene_app_event_queue_callback, app
    );
}

void scene_app_free_scene_manager(SceneApp* app) {
    ruvo_assert(app);
    if (app->scene_manager) {
        scene_manager_free(app->scene_manager);
        // Cleared so that a repeated call does not free the manager twice.
        app->scene_manager = NULL;
    }
}

void scene_app_deinit(SceneApp* app) {
    ruvo_assert(app);
    // The loop watches the queues, so they are taken off it before they are freed, and the loop
    // goes last.
    ruvo_event_loop_maybe_unsubscribe(app->event_loop, app->input_queue);
    ruvo_event_loop_maybe_unsubscribe(app->event_loop, app->event_queue);
    ruvo_message_queue_free(app->input_queue);
    ruvo_message_queue_free(app->event_queue);
    ruvo_event_loop_free(app->event_loop);
    app->input_queue = NULL;
    app->event_queue = NULL;
    app->event_loop = NULL;
}

void scene_app_run(SceneApp* app) {
    ruvo_assert(app);
    RuvoThread* thread = ruvo_thread_get_current();
    ruvo_thread_set_signal_callback(thread, scene_app_thread_signal_callback, app);
    // Blocks here until a callback stops the loop.
    ruvo_event_loop_run(app->event_loop);
    ruvo_thread_set_signal_callback(thread, NULL, NULL);
}

void scene_app_send_custom_event(SceneApp* app, uint32_t event) {
    ruvo_assert(app);
    // The application thread is also the one that empties this queue, so its own sends count on
    // the places that the non-waiting posts leave free.
    ruvo_check(ruvo_message_queue_put(app->event_queue, &event, RuvoWaitForever) == RuvoStatusOk);
}

static bool scene_app_room_for(SceneApp* app, RuvoMessageQueue* queue, uint32_t size) {
    // With a reserve of 4 an empty queue of 8 takes five posts, which find 8, 7, 6, 5 and 4 places
    // free; the sixth finds 3 and is dropped.
    if (ruvo_message_queue_get_space(queue) >= scene_app_reserve(size))
        return true;
    RUVO_LOG_D(app->config->tag, "Queue full, event dropped");
    return false;
}

bool scene_app_post_custom_event(SceneApp* app, uint32_t event) {
    ruvo_assert(app);
    if (!scene_app_room_for(app, app->event_queue, app->config->event_queue_size))
        return false;
    return ruvo_message_queue_put(app->event_queue, &event, 0) == RuvoStatusOk;
}

bool scene_app_gui_input_callback(const InputEvent* event, void* context) {
    ruvo_assert(event && context);
    SceneApp* app = (SceneApp*)context;
    if (event->key != InputKeyBack || event->type != InputTypeShort)
        return false;
    /* On the GUI thread: a full queue drops the key rather than wait on the application. */
    if (scene_app_room_for(app, app->input_queue, app->config->input_queue_size))
        ruvo_message_queue_put(app->input_queue, event, 0);
    // Short Back counts as handled even when it was dropped; other keys and press types were
    // answered with false above.
    return true;
}

void scene_app_input_queue_callback(void* object, void* context) {
    ruvo_assert(context);
    SceneApp* app = (SceneApp*)context;
    ruvo_assert(object == app->input_queue);
    InputEvent event;
    // Takes everything queued without waiting, so one call may handle several keys.
    while (ruvo_message_queue_get(app->input_queue, &event, 0) == RuvoStatusOk) {
        if (event.key != InputKeyBack || event.type != InputTypeShort)
            continue;
        // Under this rule Back on scene 0 is taken from the queue and has no effect.
        if (app->config->back_rule == SceneAppBackBelowFirstSceneOnly) {
            if (scene_manager_get_current_scene_id(app->scene_manager) != 0)
                scene_manager_handle_back_event(app->scene_manager);
        } else if (!scene_manager_handle_back_event(app->scene_manager)) {
            /* No scene left: the application ends; later events stay unread. */
            ruvo_event_loop_stop(app->event_loop);
            return;
        }
    }
}

void scene_app_event_queue_callback(void* object, void* context) {
    ruvo_assert(context);
    SceneApp* app = (SceneApp*)context;
    ruvo_assert(object == app->event_queue);
    uint32_t event;
    while (ruvo_message_queue_get(app->event_queue, &event, 0) == RuvoStatusOk)
        scene_manager_handle_custom_event(app->scene_manager, event);
}

// Exit stops the loop directly, leaving the current scene to be exited when the scene manager is
// freed. AboutToExit becomes a custom event instead, so the scene gets it after the events already
// queued. Other signals are answered with false as not handled.
bool scene_app_thread_signal_callback(uint32_t signal, void* arg, void* context) {
    (void)arg;
    ruvo_assert(context);
    SceneApp* app = (SceneApp*)context;
    if (signal == RuvoSignalExit) {
        ruvo_event_loop_stop(app->event_loop);
        return true;
    }
    if (signal == RuvoSignalAboutToExit) {
        scene_app_send_custom_event(app, app->config->about_to_exit_event);
        return true;
    }
    return false;
}
