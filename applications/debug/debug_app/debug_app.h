#pragma once

/* The skeleton of the diagnostic applications: the event loop runs on the application thread
 * and no signal callback of its own is installed, so the loop's own answers the loader's Exit;
 * one input callback on the GUI's Main layer, which only raises a custom-event bit or queues an
 * item; widgets under the roots of both displays, built and freed under the GUI lock. */

#include <gui.h>
#include <input.h>
#include <widget.h>

#include <event_loop.h>
#include <message_queue.h>

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The custom-event bit that most applications stop on (their exit key). */
#define DEBUG_APP_EVENT_EXIT (1U << 0)

typedef struct {
    RuvoEventLoop* event_loop;
    Gui* gui;
    GuiInputCallback input_callback;
    const char* tag;
} DebugApp;

/* Called under the GUI lock with the application's context. */
typedef void (*DebugAppScreenCallback)(void* context);

/* The loop and "gui"; then under the GUI lock the Main-layer callback and `build`. */
void debug_app_init(
    DebugApp* app,
    const char* tag,
    GuiInputCallback input_callback,
    DebugAppScreenCallback build,
    void* context
);
/* Under the GUI lock `teardown` and the callback's removal; then closes "gui", frees the loop. */
void debug_app_deinit(DebugApp* app, DebugAppScreenCallback teardown, void* context);

/* The Main layer's root of a display: the parent of the application's widgets. */
Widget* debug_app_get_root(DebugApp* app, GuiDisplayId display);

void debug_app_run(DebugApp* app);

bool debug_app_is_input(const InputEvent* event, InputKey key, InputType type);

/* A custom-event callback that stops the loop on DEBUG_APP_EVENT_EXIT; context is the DebugApp. */
void debug_app_exit_event_callback(uint32_t events, void* context);

/* From the GUI thread: never waits on the application; a full queue drops the item with a
 * Debug record. Answers whether it was queued. */
bool debug_app_queue_put(DebugApp* app, RuvoMessageQueue* queue, const void* item);

/* A uniform pseudo-random number for test patterns (any thread; no particular sequence). */
uint32_t debug_app_random(void);

#ifdef __cplusplus
}
#endif
