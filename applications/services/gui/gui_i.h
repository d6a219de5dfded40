#pragma once

#include "gui.h"

#include <event_loop.h>
#include <message_queue.h>

#include <lvgl.h>

/* The power service's record, held so the GUI starts after it. */
#define GUI_RECORD_POWER "power"

#define GUI_INPUT_QUEUE_SIZE 16
#define GUI_TICK_MS          8
#define GUI_FRONT_WIDTH      72
#define GUI_FRONT_HEIGHT     16
/* The right columns of the back display belong to the status bar. */
#define GUI_BACK_STATUS_BAR_WIDTH 12

typedef struct GuiInputItem {
    GuiInputCallback callback;
    void* context;
    /* Removed while the layer's callbacks were being called: skipped, freed once the call ends. */
    bool removed;
    struct GuiInputItem* next;
} GuiInputItem;

/* The input lists of all layers are guarded by one recursive lock, taken after the LVGL lock
 * when both are held: registrations come from the applications' threads while the GUI thread
 * calls the callbacks with it held. */
struct GuiLayer {
    GuiInputItem* input_list; /* newest registration first */
    uint32_t input_calls;     /* calls of the list under way (nested on the GUI thread) */
    lv_obj_t* root_objs[GuiDisplayIdMax];
};

typedef struct {
    lv_display_t* lv_display;
    uint8_t* draw_buffer;
    uint32_t draw_buffer_size;
    void* driver; /* the display service's record data */
} GuiDisplay;

struct Gui {
    void* power;
    RuvoEventLoop* event_loop;
    RuvoMessageQueue* input_queue;
    GuiDisplay displays[GuiDisplayIdMax];
    GuiLayer layers[GuiLayerIdMax];
};

/* Builds the service state, LVGL and both displays, and creates the record "gui". */
Gui* gui_alloc(void);
/* Dispatches one event through the layers (GUI thread, under the LVGL lock). */
void gui_input_dispatch(Gui* gui, const InputEvent* event);
