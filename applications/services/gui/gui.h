#pragma once

/* The GUI service: the one host of LVGL for both displays. It drives LVGL's timers from its
 * thread, hands every finished frame to the display's service, offers four layers per display
 * for widgets and dispatches key events through them. Every other thread brackets widget and
 * LVGL calls with gui_lock/gui_unlock. */

#include <input.h>

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_GUI "gui"

typedef struct Gui Gui;
typedef struct GuiLayer GuiLayer;
typedef struct Widget Widget;

typedef enum {
    GuiDisplayIdFront = 0,
    GuiDisplayIdBack = 1,
    GuiDisplayIdMax = 2,
} GuiDisplayId;

/* Also the order of input dispatch. */
typedef enum {
    GuiLayerIdSystem = 0,
    GuiLayerIdTop = 1,
    GuiLayerIdMain = 2,
    GuiLayerIdBottom = 3,
    GuiLayerIdMax = 4,
} GuiLayerId;

/* True when the event was consumed. */
typedef bool (*GuiInputCallback)(const InputEvent* event, void* context);

/* Service entry (thread "Gui"). */
int32_t gui_srv(void* context);

/* LVGL's global lock; not recursive. */
void gui_lock(Gui* gui);
void gui_unlock(Gui* gui);

GuiLayer* gui_get_layer(Gui* gui, GuiLayerId layer_id);
/* The layer's root object on that display: the parent of the widgets a caller places. */
Widget* gui_layer_get_root_widget(GuiLayer* layer, GuiDisplayId display_id);
/* Asked before every callback registered earlier on the layer. */
void gui_layer_add_input_callback(GuiLayer* layer, GuiInputCallback callback, void* context);
/* Removes the first registration of the function; an unknown one is ignored. Once it returns,
 * the callback is not running (unless it is the caller) and is not called again. */
void gui_layer_remove_input_callback(GuiLayer* layer, GuiInputCallback callback);

/* The display's frame as LVGL last rendered it: front 72x16 RGB888, back 160x80 L8. */
const uint8_t* gui_display_get_frame_buffer(Gui* gui, GuiDisplayId display_id);

#ifdef __cplusplus
}
#endif
