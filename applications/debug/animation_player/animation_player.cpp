/*
 * Plays one animation file on the front display while the back display tells whether it loaded. A
 * short Back press puts an exit item in a queue from the GUI thread, and the event loop takes it
 * out and stops itself. The path and the queue are set before debug_app_init, since init builds
 * the screen from the path and registers the callback that fills the queue.
 */
#include "animation_player.h"

#include <debug_app.h>
#include <modules/anim_image.h>
#include <modules/label.h>

#include <log.h>

#include <stdlib.h>

#define ANIMATION_PLAYER_TAG        "AnimationPlayer"
#define ANIMATION_PLAYER_QUEUE_SIZE 16

typedef enum : uint8_t {
    AnimationPlayerAppEventExit = 0,
} AnimationPlayerAppEvent;

typedef struct {
    DebugApp base; /* event loop and gui */
    RuvoMessageQueue* event_queue;
    AnimImage* anim_image;
    Label* label;
    const char* path;
} AnimationPlayerApp;

/* GUI thread. */
static bool animation_player_input_callback(const InputEvent* event, void* context) {
    AnimationPlayerApp* app = (AnimationPlayerApp*)context;
    if (!debug_app_is_input(event, InputKeyBack, InputTypeShort))
        return false;
    const AnimationPlayerAppEvent item = AnimationPlayerAppEventExit;
    debug_app_queue_put(&app->base, app->event_queue, &item);
    return true;
}

static void animation_player_queue_callback(void* object, void* context) {
    AnimationPlayerApp* app = (AnimationPlayerApp*)context;
    AnimationPlayerAppEvent item;
    // The zero timeout ends the loop as soon as the queue is empty, so one call takes out all
    // waiting items.
    while (ruvo_message_queue_get((RuvoMessageQueue*)object, &item, 0) == RuvoStatusOk)
        if (item == AnimationPlayerAppEventExit)
            ruvo_event_loop_stop(app->base.event_loop);
}

static void animation_player_build(void* context) {
    AnimationPlayerApp* app = (AnimationPlayerApp*)context;
    app->anim_image = anim_image_alloc(debug_app_get_root(&app->base, GuiDisplayIdFront));
    app->label = label_alloc(debug_app_get_root(&app->base, GuiDisplayIdBack));
    widget_set_align(label_get_base(app->label), AlignCenter);
    // A failed load doesn't end the application: the message stays on the back display until Back
    // is pressed.
    if (anim_image_set_source(app->anim_image, app->path)) {
        label_set_text(app->label, "Running animation");
        anim_image_start(app->anim_image);
    } else {
        RUVO_LOG_E(ANIMATION_PLAYER_TAG, "Failed to load animation");
        label_set_text(app->label, "Failed to load animation");
    }
}

static void animation_player_teardown(void* context) {
    AnimationPlayerApp* app = (AnimationPlayerApp*)context;
    anim_image_stop(app->anim_image);
    anim_image_free(app->anim_image);
    label_free(app->label);
}

int32_t animation_player_app(void* args) {
    AnimationPlayerApp* app = (AnimationPlayerApp*)calloc(1, sizeof(AnimationPlayerApp));
    // Only the pointer is kept, so the caller's string must stay valid at least until the build
    // has read it.
    app->path = args ? (const char*)args : ANIMATION_PLAYER_DEFAULT_PATH;
    app->event_queue =
        ruvo_message_queue_alloc(ANIMATION_PLAYER_QUEUE_SIZE, sizeof(AnimationPlayerAppEvent));
    debug_app_init(
        &app->base, ANIMATION_PLAYER_TAG, animation_player_input_callback, animation_player_build, app
    );
    ruvo_event_loop_subscribe_message_queue(
        app->base.event_loop,
        app->event_queue,
        RuvoEventLoopEventIn,
        animation_player_queue_callback,
        app
    );

    debug_app_run(&app->base);

    ruvo_event_loop_unsubscribe(app->base.event_loop, app->event_queue);
    debug_app_deinit(&app->base, animation_player_teardown, app);
    // Freed after debug_app_deinit has removed the input callback, which puts items in it from the
    // GUI thread.
    ruvo_message_queue_free(app->event_queue);
    free(app);
    return 0;
}
