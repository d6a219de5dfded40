/*
 * Sets up, runs and takes down what the diagnostic applications share. Between debug_app_init and
 * debug_app_run an application attaches its own event callbacks to the loop; debug_app_deinit
 * follows once the loop has stopped.
 */
#include "debug_app.h"

#include <check.h>
#include <log.h>
#include <record.h>

#include <atomic>

void debug_app_init(
    DebugApp* app,
    const char* tag,
    GuiInputCallback input_callback,
    DebugAppScreenCallback build,
    void* context
) {
    ruvo_check(app && tag && input_callback && build);
    app->tag = tag;
    // The loop and the GUI handle are stored before the callback is registered, because build
    // needs the handle and the input callback may use the loop as soon as the lock is released.
    app->event_loop = ruvo_event_loop_alloc();
    app->gui = (Gui*)ruvo_record_open(RECORD_GUI);
    app->input_callback = input_callback;
    gui_lock(app->gui);
    gui_layer_add_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), input_callback, context);
    build(context);
    gui_unlock(app->gui);
}

void debug_app_deinit(DebugApp* app, DebugAppScreenCallback teardown, void* context) {
    ruvo_check(app && teardown);
    gui_lock(app->gui);
    teardown(context);
    gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), app->input_callback);
    gui_unlock(app->gui);
    ruvo_record_close(RECORD_GUI);
    // Freed only after the input callback is removed, since that callback may raise events on this
    // loop.
    ruvo_event_loop_free(app->event_loop);
    app->event_loop = NULL;
    app->gui = NULL;
}

Widget* debug_app_get_root(DebugApp* app, GuiDisplayId display) {
    ruvo_check(app);
    return gui_layer_get_root_widget(gui_get_layer(app->gui, GuiLayerIdMain), display);
}

void debug_app_run(DebugApp* app) {
    ruvo_check(app);
    ruvo_event_loop_run(app->event_loop);
}

bool debug_app_is_input(const InputEvent* event, InputKey key, InputType type) {
    return event->key == key && event->type == type;
}

void debug_app_exit_event_callback(uint32_t events, void* context) {
    DebugApp* app = (DebugApp*)context;
    // Tested as a bit, because one call may carry several events.
    if (events & DEBUG_APP_EVENT_EXIT)
        ruvo_event_loop_stop(app->event_loop);
}

bool debug_app_queue_put(DebugApp* app, RuvoMessageQueue* queue, const void* item) {
    ruvo_check(app && queue && item);
    if (ruvo_message_queue_put(queue, item, 0) == RuvoStatusOk)
        return true;
    RUVO_LOG_D(app->tag, "Queue full, event dropped");
    return false;
}

uint32_t debug_app_random(void) {
    /* xorshift32: the patterns only need numbers spread evenly, not a secret. */
    static std::atomic<uint32_t> state{0x2545F491U};
    // The state must never be 0, which xorshift maps to itself; from a nonzero seed it can't get
    // there. If another thread changes the state first, the failed exchange reloads old and the
    // step is worked out again, so two callers don't take the same step.
    uint32_t old = state.load(std::memory_order_relaxed);
    uint32_t next;
    do {
        next = old;
        next ^= next << 13;
        next ^= next >> 17;
        next ^= next << 5;
    } while (!state.compare_exchange_weak(old, next, std::memory_order_relaxed));
    return next;
}
