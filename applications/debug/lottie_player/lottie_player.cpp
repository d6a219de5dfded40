/*
 * Plays one Lottie animation on the front display and moves one slot of it with the keys. Key
 * events arrive on the GUI thread, become small queue items and are handled on the event loop, so
 * the offset and the text buffer are changed by that loop alone. Each new offset is written out as
 * JSON and applied to the animation under the GUI lock. The queue is subscribed after the base is
 * set up and unsubscribed before it is torn down, because the event loop is part of the base.
 */
#include "lottie_player.h"

#include <debug_app.h>
#include <modules/label.h>
#include <modules/lottie_animation.h>

#include <log.h>

#include <stdlib.h>

#define LOTTIE_PLAYER_TAG        "LottiePlayer"
#define LOTTIE_PLAYER_QUEUE_SIZE 16

typedef enum : uint8_t {
    LottiePlayerEventExit = 0,
    LottiePlayerEventIncOffset = 1,
    LottiePlayerEventDecOffset = 2,
} LottiePlayerEvent;

typedef struct {
    DebugApp base; /* event loop and gui */
    // Carries key events from the GUI thread to the event loop. It is allocated and freed by
    // lottie_player_app, not by the base.
    RuvoMessageQueue* event_queue;
    RuvoString* text_store;
    LottieAnimation* lottie;
    Label* back_label;
    float offset;
    // Borrowed, never freed here: either the launch argument or the default path.
    const char* path;
} LottiePlayer;

// Two steps up from zero give the pair 0.000000, 0.400000; the first number stays zero, so only
// the second one moves.
void lottie_player_format_override(RuvoString* text, float offset) {
    ruvo_string_printf(
        text,
        "{ \"%s\": {  \"p\": {   \"a\": 0,   \"k\": [     %f,     %f   ]}}}",
        LOTTIE_PLAYER_SLOT,
        0.0,
        (double)offset
    );
}

/* GUI thread. */
static bool lottie_player_input_callback(const InputEvent* event, void* context) {
    LottiePlayer* app = (LottiePlayer*)context;
    LottiePlayerEvent item;
    if (debug_app_is_input(event, InputKeyUp, InputTypeShort))
        item = LottiePlayerEventIncOffset;
    else if (debug_app_is_input(event, InputKeyDown, InputTypeShort))
        item = LottiePlayerEventDecOffset;
    else if (debug_app_is_input(event, InputKeyBack, InputTypeShort))
        item = LottiePlayerEventExit;
    else
        return false;
    // The offset is not touched on this thread; the event loop changes it when it takes the item.
    debug_app_queue_put(&app->base, app->event_queue, &item);
    return true;
}

static void lottie_player_apply_offset(LottiePlayer* app) {
    lottie_player_format_override(app->text_store, app->offset);
    // Only the call into the animation needs the lock: the JSON is ready before it, and the log
    // line waits until after it.
    gui_lock(app->base.gui);
    const bool applied =
        lottie_animation_override_slot(app->lottie, ruvo_string_get_cstr(app->text_store));
    gui_unlock(app->base.gui);
    if (!applied)
        RUVO_LOG_E(LOTTIE_PLAYER_TAG, "Failed to override slot");
}

static void lottie_player_queue_callback(void* object, void* context) {
    LottiePlayer* app = (LottiePlayer*)context;
    LottiePlayerEvent item;
    // The zero timeout drains what is waiting and goes back to the loop once the queue is empty.
    while (ruvo_message_queue_get((RuvoMessageQueue*)object, &item, 0) == RuvoStatusOk) {
        switch (item) {
        case LottiePlayerEventExit:
            ruvo_event_loop_stop(app->base.event_loop);
            // Offset steps still queued behind the exit are dropped.
            return;
        case LottiePlayerEventIncOffset:
            app->offset += LOTTIE_PLAYER_STEP;
            lottie_player_apply_offset(app);
            break;
        case LottiePlayerEventDecOffset:
            app->offset -= LOTTIE_PLAYER_STEP;
            lottie_player_apply_offset(app);
            break;
        }
    }
}

static void lottie_player_build(void* context) {
    LottiePlayer* app = (LottiePlayer*)context;
    app->lottie = lottie_animation_alloc(debug_app_get_root(&app->base, GuiDisplayIdFront));
    app->back_label = label_alloc(debug_app_get_root(&app->base, GuiDisplayIdBack));
    widget_set_align(label_get_base(app->back_label), AlignCenter);
    /* Across the window, so a path longer than a line wraps (after a "/") instead of running
     * off both sides. */
    widget_set_width(label_get_base(app->back_label), LV_PCT(100));
    label_set_text_align(app->back_label, TextAlignCenter);
    label_set_line_spacing(app->back_label, 4);
    // A failed load does not end the app: the back label shows the path that failed, and Back
    // still exits.
    if (lottie_animation_set_source(app->lottie, app->path))
        label_set_text_fmt(app->back_label, "Playing animation:\n%s", app->path);
    else
        label_set_text_fmt(app->back_label, "Failed to load:\n%s", app->path);
}

static void lottie_player_teardown(void* context) {
    LottiePlayer* app = (LottiePlayer*)context;
    lottie_animation_free(app->lottie);
    label_free(app->back_label);
}

int32_t lottie_player_app(void* args) {
    LottiePlayer* app = (LottiePlayer*)calloc(1, sizeof(LottiePlayer));
    app->path = args ? (const char*)args : LOTTIE_PLAYER_DEFAULT_PATH;
    app->text_store = ruvo_string_alloc();
    app->event_queue = ruvo_message_queue_alloc(LOTTIE_PLAYER_QUEUE_SIZE, sizeof(LottiePlayerEvent));
    debug_app_init(&app->base, LOTTIE_PLAYER_TAG, lottie_player_input_callback, lottie_player_build, app);
    ruvo_event_loop_subscribe_message_queue(
        app->base.event_loop, app->event_queue, RuvoEventLoopEventIn, lottie_player_queue_callback, app
    );

    debug_app_run(&app->base);

    // Done while the loop and the queue both still exist; the queue is freed only after the base
    // is gone.
    ruvo_event_loop_unsubscribe(app->base.event_loop, app->event_queue);
    debug_app_deinit(&app->base, lottie_player_teardown, app);
    ruvo_message_queue_free(app->event_queue);
    ruvo_string_free(app->text_store);
    free(app);
    return 0;
}
