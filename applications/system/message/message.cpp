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

/* The text wraps across the front's width, centred; one that needs more rows than the front has
 * in its normal font is set in its small font with its lines a row closer (three lines then fill
 * the sixteen rows, each line's descender row shared with the next line's top). GUI lock held. */
static Label* message_label_alloc(Widget* root, const char* text) {
    lv_obj_t* root_obj = &root->base;
    const lv_font_t* font = lv_theme_get_font_normal(root_obj);
    lv_point_t size;
    lv_text_get_size(
        &size, text, font, 0, 0, lv_obj_get_content_width(root_obj), LV_TEXT_FLAG_NONE
    );
    const bool small = size.y > lv_obj_get_content_height(root_obj);
    Label* label = label_alloc(root);
    lv_obj_t* obj = &label_get_base(label)->base;
    if (small) {
        lv_obj_set_style_text_font(obj, lv_theme_get_font_small(root_obj), LV_PART_MAIN);
        label_set_line_spacing(label, -1);
    }
    lv_obj_set_width(obj, LV_PCT(100));
    label_set_text_align(label, TextAlignCenter);
    lv_obj_center(obj);
    label_set_text(label, text);
    return label;
}

int32_t message_app(void* args) {
    const char* text = args ? (const char*)args : MESSAGE_APP_DEFAULT_TEXT;
    MessageApp* app = (MessageApp*)calloc(1, sizeof(MessageApp));
    app->event_loop = ruvo_event_loop_alloc();
    app->gui = (Gui*)ruvo_record_open(RECORD_GUI);

    GuiLayer* layer = gui_get_layer(app->gui, GuiLayerIdMain);
    gui_lock(app->gui);
    gui_layer_add_input_callback(layer, message_input_callback, app);
    app->label = message_label_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdFront), text);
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
