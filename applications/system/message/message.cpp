#include "message.h"

#include <gui.h>
#include <modules/label.h>

#include <check.h>
#include <event_loop.h>
#include <record.h>

#include <stdlib.h>

typedef struct {
    RuvoEventLoop* event_loop;
    Gui* gui;
    Label* label;
} MessageApp;

/* GUI thread: stopping a loop is allowed from any thread. */
static bool message_input_callback(const InputEvent* event, void* context) {
    MessageApp* app = (MessageApp*)context;
    if (event->key == InputKeyBack && event->type == InputTypeShort) {
        ruvo_event_loop_stop(app->event_loop);
        return true;
    }
    return false;
}

int32_t message_app(void* args) {
    const char* text = args ? (const char*)args : MESSAGE_APP_DEFAULT_TEXT;
    MessageApp* app = (MessageApp*)calloc(1, sizeof(MessageApp));
    app->event_loop = ruvo_event_loop_alloc();
    app->gui = (Gui*)ruvo_record_open(RECORD_GUI);

    GuiLayer* layer = gui_get_layer(app->gui, GuiLayerIdMain);
    gui_lock(app->gui);
    gui_layer_add_input_callback(layer, message_input_callback, app);
    app->label = label_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdFront));
    label_set_text(app->label, text);
    gui_unlock(app->gui);

    /* No signal callback of its own: the running loop answers Exit. */
    ruvo_event_loop_run(app->event_loop);

    gui_lock(app->gui);
    gui_layer_remove_input_callback(layer, message_input_callback);
    label_free(app->label);
    gui_unlock(app->gui);
    ruvo_record_close(RECORD_GUI);
    ruvo_event_loop_free(app->event_loop);
    free(app);
    return 0;
}
