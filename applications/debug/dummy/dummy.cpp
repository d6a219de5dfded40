/*
 * Shows one text centred on both displays and plays a sound on a short Start press. The input
 * callback only raises event bits on the GUI thread; dummy_event_callback acts on them from the
 * event loop. The audio record is opened before debug_app_init and closed after debug_app_deinit,
 * so it is open for as long as the loop can ask for a sound.
 */
#include "dummy.h"

#include <audio.h>
#include <debug_app.h>
#include <modules/label.h>

#include <record.h>

#include <stdlib.h>

#define DUMMY_TAG         "Dummy"
// Bit 1, because DEBUG_APP_EVENT_EXIT already takes bit 0 of the same event word.
#define DUMMY_EVENT_SOUND (1U << 1)

typedef struct {
    DebugApp base; /* event loop and gui */
    Audio* audio;
    Label* labels[GuiDisplayIdMax];
    bool exit_on_back;
    const char* text;
} Dummy;

/* GUI thread. */
static bool dummy_input_callback(const InputEvent* event, void* context) {
    Dummy* app = (Dummy*)context;
    if (debug_app_is_input(event, InputKeyBack, InputTypeShort)) {
        ruvo_event_loop_set_custom_event(app->base.event_loop, DEBUG_APP_EVENT_EXIT);
        return true;
    }
    if (debug_app_is_input(event, InputKeyStart, InputTypeShort)) {
        ruvo_event_loop_set_custom_event(app->base.event_loop, DUMMY_EVENT_SOUND);
        return true;
    }
    return false;
}

static void dummy_event_callback(uint32_t events, void* context) {
    Dummy* app = (Dummy*)context;
    if (events & DUMMY_EVENT_SOUND)
        audio_play_file(app->audio, DUMMY_SOUND_PATH);
    // Back raises the exit bit in both modes, and the choice is made here: with an argument the
    // bit is ignored and the loop goes on.
    if ((events & DEBUG_APP_EVENT_EXIT) && app->exit_on_back)
        ruvo_event_loop_stop(app->base.event_loop);
}

static void dummy_build(void* context) {
    Dummy* app = (Dummy*)context;
    for (uint32_t d = 0; d < GuiDisplayIdMax; d++) {
        app->labels[d] = label_alloc(debug_app_get_root(&app->base, (GuiDisplayId)d));
        label_set_text(app->labels[d], app->text);
        widget_set_align(label_get_base(app->labels[d]), AlignCenter);
    }
}

static void dummy_teardown(void* context) {
    Dummy* app = (Dummy*)context;
    for (uint32_t d = 0; d < GuiDisplayIdMax; d++)
        label_free(app->labels[d]);
}

int32_t dummy_app(void* args) {
    Dummy* app = (Dummy*)calloc(1, sizeof(Dummy));
    app->exit_on_back = args == NULL;
    // Only the pointer is kept, so the argument must stay valid at least until dummy_build has set
    // the labels.
    app->text = args ? (const char*)args : DUMMY_DEFAULT_TEXT;
    app->audio = (Audio*)ruvo_record_open(RECORD_AUDIO);
    debug_app_init(&app->base, DUMMY_TAG, dummy_input_callback, dummy_build, app);
    ruvo_event_loop_set_custom_event_callback(app->base.event_loop, dummy_event_callback, app);
    debug_app_run(&app->base);
    debug_app_deinit(&app->base, dummy_teardown, app);
    ruvo_record_close(RECORD_AUDIO);
    free(app);
    return 0;
}
