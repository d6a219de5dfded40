/*
 * Hosts LVGL for two displays and routes input events to widgets and callbacks. gui_alloc builds
 * everything, then the event loop drives two paths: a periodic tick runs LVGL's timers, which
 * render into a full-size buffer and flush it to the display's driver, and queued input events go
 * through the layers until one consumes them. Both paths run under LVGL's global lock, which other
 * threads take through gui_lock. The callback lists have a lock of their own, taken inside the
 * LVGL lock during dispatch, so other threads can register callbacks.
 */
#include "gui_i.h"
#include "widget_i.h"

#include <back_display.h>
#include <front_display.h>
#include <lv_storage_bind.h>
#include <lv_storage_fs.h>
#include <lv_themes.h>

#include <check.h>
#include <kernel.h>
#include <log.h>
#include <mutex.h>
#include <pubsub.h>
#include <record.h>

#include <stdlib.h>
#include <string.h>

#define TAG "Gui"

/* The whole frame goes to the display's service, whatever area LVGL redrew. */
static void gui_front_flush(lv_display_t* display, const lv_area_t* area, uint8_t* px_map) {
    (void)area;
    GuiDisplay* gui_display = (GuiDisplay*)lv_display_get_user_data(display);
    // In direct mode with one full-size buffer LVGL passes the start of that buffer; another
    // pointer would mean the display was set up differently.
    ruvo_check(gui_display && px_map == gui_display->draw_buffer);
    front_display_draw((FrontDisplaySrv*)gui_display->driver, gui_display->draw_buffer);
    // Until this call LVGL treats the buffer as busy and will not render the next frame into it.
    lv_display_flush_ready(display);
}

static void gui_back_flush(lv_display_t* display, const lv_area_t* area, uint8_t* px_map) {
    (void)area;
    GuiDisplay* gui_display = (GuiDisplay*)lv_display_get_user_data(display);
    ruvo_check(gui_display && px_map == gui_display->draw_buffer);
    back_display_draw((BackDisplaySrv*)gui_display->driver, gui_display->draw_buffer);
    lv_display_flush_ready(display);
}

/* LVGL ends its lines with a line feed; the core log adds its own. */
static void gui_log_bridge(lv_log_level_t level, const char* buf) {
    RuvoLogLevel ruvo_level;
    switch (level) {
    case LV_LOG_LEVEL_INFO:
        ruvo_level = RuvoLogLevelInfo;
        break;
    case LV_LOG_LEVEL_WARN:
        ruvo_level = RuvoLogLevelWarn;
        break;
    case LV_LOG_LEVEL_ERROR:
        ruvo_level = RuvoLogLevelError;
        break;
    // LVGL's trace and user levels land here too.
    default:
        ruvo_level = RuvoLogLevelDebug;
        break;
    }
    char line[400];
    size_t length = strlen(buf);
    // Drops the last character, the line feed: 4 characters become 3. The test keeps an empty text
    // from wrapping the unsigned length to a huge value.
    if (length > 0)
        length--;
    // Longer text is cut to 399 characters, which leaves room for the terminator.
    if (length >= sizeof(line))
        length = sizeof(line) - 1;
    memcpy(line, buf, length);
    line[length] = '\0';
    // The text is passed as an argument, because a percent sign in it would otherwise be read as a
    // format.
    ruvo_log_print_format(ruvo_level, TAG, "%s", line);
}

// Allocates one whole frame, for the front 72 x 16 x 3 = 3456 bytes. The flush callbacks find the
// buffer and the driver through the display's user data, so all three must be set before LVGL
// first renders.
static void gui_display_setup(
    GuiDisplay* display,
    int32_t width,
    int32_t height,
    uint32_t bytes_per_pixel,
    const char* driver_record,
    lv_display_flush_cb_t flush,
    lv_color_format_t format,
    lv_theme_t* (*theme_alloc)(lv_display_t*)
) {
    display->draw_buffer_size = (uint32_t)(width * height) * bytes_per_pixel;
    display->draw_buffer = (uint8_t*)malloc(display->draw_buffer_size);
    ruvo_check(display->draw_buffer);
    memset(display->draw_buffer, 0, display->draw_buffer_size);
    display->lv_display = lv_display_create(width, height);
    display->driver = ruvo_record_open(driver_record);
    lv_display_set_user_data(display->lv_display, display);
    lv_display_set_flush_cb(display->lv_display, flush);
    // Set before the buffers, since LVGL derives the length of a row from the format.
    lv_display_set_color_format(display->lv_display, format);
    // In direct mode LVGL redraws the changed areas in place, so the buffer holds the whole
    // current frame. The flush callbacks and gui_display_get_frame_buffer depend on that.
    lv_display_set_buffers(
        display->lv_display,
        display->draw_buffer,
        nullptr,
        display->draw_buffer_size,
        LV_DISPLAY_RENDER_MODE_DIRECT
    );
    lv_display_set_theme(display->lv_display, theme_alloc(display->lv_display));
}

static lv_obj_t* gui_layer_root(lv_display_t* display, GuiLayerId layer, GuiDisplayId id) {
    switch (layer) {
    case GuiLayerIdSystem:
        return lv_display_get_layer_sys(display);
    case GuiLayerIdTop:
        return lv_display_get_layer_top(display);
    case GuiLayerIdMain: {
        lv_obj_t* screen = lv_display_get_screen_active(display);
        if (id == GuiDisplayIdFront)
            return screen;
        /* The back display's right columns are the status bar's. */
        lv_obj_t* main = lv_obj_create(screen);
        // For a width of 160 this leaves 160 - 12 = 148 columns.
        lv_obj_set_size(
            main,
            lv_display_get_horizontal_resolution(display) - GUI_BACK_STATUS_BAR_WIDTH,
            lv_display_get_vertical_resolution(display)
        );
        lv_obj_set_pos(main, 0, 0);
        return main;
    }
    default:
        return lv_display_get_layer_bottom(display);
    }
}

// Leaves the dispatch to the GUI thread. With 16 events pending the caller blocks until a slot is
// free, so no event is dropped.
static void gui_input_hub_callback(const void* message, void* context) {
    Gui* gui = (Gui*)context;
    ruvo_check(ruvo_message_queue_put(gui->input_queue, message, RuvoWaitForever) == RuvoStatusOk);
}

static void gui_input_queue_callback(void* object, void* context) {
    (void)object;
    Gui* gui = (Gui*)context;
    // Widgets and callbacks reached from here run with this lock held. It is not recursive, so
    // they must not call gui_lock.
    lv_lock();
    InputEvent event;
    // A wait of 0 ends the loop once the queue is empty instead of blocking the event loop.
    while (ruvo_message_queue_get(gui->input_queue, &event, 0) == RuvoStatusOk)
        gui_input_dispatch(gui, &event);
    lv_unlock();
}

static void gui_tick_callback(void* context) {
    (void)context;
    // Takes the LVGL lock itself, so locking around it here would deadlock.
    lv_timer_handler();
}

/* The widgets under the layer's roots, front display first. */
static bool gui_layer_feed_widgets(GuiLayer* layer, const InputEvent* event) {
    bool consumed = false;
    // There is no early exit: the back display's widgets get the event even when the front's
    // consumed it.
    for (uint32_t d = 0; d < GuiDisplayIdMax; d++)
        consumed |= widget_input_feed_children(layer->root_objs[d], event);
    return consumed;
}

/* Recursive, so a callback may register or remove callbacks while its layer's list is being
 * called. Made before the GUI thread starts (gui_alloc), so its first use never races. */
static RuvoMutex* gui_input_lock(void) {
    static RuvoMutex* const lock = ruvo_mutex_alloc(RuvoMutexTypeRecursive);
    return lock;
}

static void gui_input_list_acquire(void) {
    ruvo_check(ruvo_mutex_acquire(gui_input_lock(), RuvoWaitForever) == RuvoStatusOk);
}

static void gui_input_list_release(void) {
    ruvo_check(ruvo_mutex_release(gui_input_lock()) == RuvoStatusOk);
}

/* Frees what was removed during a call of the list; only once no call is under way. */
static void gui_layer_sweep_removed(GuiLayer* layer) {
    // Holding the address of the link lets the head and inner items be unlinked the same way.
    // After a removal the link already points to the next item, so it is not advanced.
    GuiInputItem** link = &layer->input_list;
    while (*link) {
        GuiInputItem* item = *link;
        if (item->removed) {
            *link = item->next;
            free(item);
        } else {
            link = &item->next;
        }
    }
}

/* The list lock is held throughout, so a removal from another thread returns only once the
 * callback it removes is no longer running; a removal from a callback marks the item. */
static bool gui_layer_call_callbacks(GuiLayer* layer, const InputEvent* event) {
    bool consumed = false;
    gui_input_list_acquire();
    // Counts nested calls: if a callback dispatches to this layer again, the count goes 1, 2, 1,
    // and the inner call frees nothing because the outer loop still stands on an item.
    layer->input_calls++;
    // Each live callback is asked even after one consumed the event; consumption only stops the
    // lower layers. A callback added meanwhile goes in at the head, which this walk has already
    // passed.
    for (GuiInputItem* item = layer->input_list; item; item = item->next)
        if (!item->removed)
            consumed |= item->callback(event, item->context);
    if (--layer->input_calls == 0)
        gui_layer_sweep_removed(layer);
    gui_input_list_release();
    return consumed;
}

// Within a layer the widgets come before the callbacks. An event consumed by a widget of the top
// layer reaches neither that layer's callbacks nor the main and bottom layers.
void gui_input_dispatch(Gui* gui, const InputEvent* event) {
    for (uint32_t l = 0; l < GuiLayerIdMax; l++) {
        GuiLayer* layer = &gui->layers[l];
        if (gui_layer_feed_widgets(layer, event))
            return;
        if (gui_layer_call_callbacks(layer, event))
            return;
    }
}

Gui* gui_alloc(void) {
    // The memory must be zeroed, because the layer loop below checks that each root starts as
    // null.
    Gui* gui = (Gui*)calloc(1, sizeof(Gui));
    ruvo_check(gui);
    gui_input_lock();
    gui->power = ruvo_record_open(GUI_RECORD_POWER);

    gui->event_loop = ruvo_event_loop_alloc();
    gui->input_queue = ruvo_message_queue_alloc(GUI_INPUT_QUEUE_SIZE, sizeof(InputEvent));
    ruvo_event_loop_subscribe_message_queue(
        gui->event_loop, gui->input_queue, RuvoEventLoopEventIn, gui_input_queue_callback, gui
    );
    ruvo_event_loop_tick_set(gui->event_loop, GUI_TICK_MS, gui_tick_callback, gui);

    // LVGL must be initialised before any display, theme or layer is created.
    lv_init();
    lv_storage_bind_storage_api();
    lv_storage_driver_init();
    lv_tick_set_cb(ruvo_get_tick);
    lv_delay_set_cb(ruvo_delay_ms);
    lv_log_register_print_cb(gui_log_bridge);

    gui_display_setup(
        &gui->displays[GuiDisplayIdFront],
        GUI_FRONT_WIDTH,
        GUI_FRONT_HEIGHT,
        3,
        RECORD_FRONT_DISPLAY,
        gui_front_flush,
        LV_COLOR_FORMAT_RGB888,
        lv_theme_front_alloc
    );
    gui_display_setup(
        &gui->displays[GuiDisplayIdBack],
        (int32_t)back_display_get_width(),
        (int32_t)back_display_get_height(),
        1,
        RECORD_BACK_DISPLAY,
        gui_back_flush,
        LV_COLOR_FORMAT_L8,
        lv_theme_back_alloc
    );

    for (uint32_t l = 0; l < GuiLayerIdMax; l++) {
        for (uint32_t d = 0; d < GuiDisplayIdMax; d++) {
            ruvo_check(gui->layers[l].root_objs[d] == nullptr);
            lv_obj_t* root =
                gui_layer_root(gui->displays[d].lv_display, (GuiLayerId)l, (GuiDisplayId)d);
            // LVGL objects scroll by default, which would let a widget reaching past the edge move
            // the whole layer.
            lv_obj_remove_flag(root, LV_OBJ_FLAG_SCROLLABLE);
            gui->layers[l].root_objs[d] = root;
        }
        gui->layers[l].input_list = nullptr;
        gui->layers[l].input_calls = 0;
    }

    // Subscribed once the layers are complete. Events that arrive before the loop runs wait in the
    // queue.
    RuvoPubSub* input_events = (RuvoPubSub*)ruvo_record_open(RECORD_INPUT_EVENTS);
    ruvo_pubsub_subscribe(input_events, gui_input_hub_callback, gui);

    // Published last, so whoever opens the record finds displays and layers ready.
    ruvo_record_create(RECORD_GUI, gui);
    return gui;
}

int32_t gui_srv(void* context) {
    (void)context;
    Gui* gui = gui_alloc();
    ruvo_event_loop_run(gui->event_loop);
    return 0;
}

// The lock is global to LVGL and gui is only checked. Rendering and input dispatch both stand
// still while it is held, so keep it short.
void gui_lock(Gui* gui) {
    ruvo_check(gui);
    lv_lock();
}

void gui_unlock(Gui* gui) {
    ruvo_check(gui);
    lv_unlock();
}

// The layer is part of the Gui, so the caller must not free it.
GuiLayer* gui_get_layer(Gui* gui, GuiLayerId layer_id) {
    ruvo_check(gui);
    ruvo_check(layer_id < GuiLayerIdMax);
    return &gui->layers[layer_id];
}

// The root is an LVGL object that no widget constructor made; the cast lets it serve as a parent,
// as in anim_image_alloc, which uses only its base.
Widget* gui_layer_get_root_widget(GuiLayer* layer, GuiDisplayId display_id) {
    ruvo_check(layer);
    ruvo_check(display_id < GuiDisplayIdMax);
    return (Widget*)layer->root_objs[display_id];
}

void gui_layer_add_input_callback(GuiLayer* layer, GuiInputCallback callback, void* context) {
    ruvo_check(layer);
    ruvo_check(callback);
    gui_input_list_acquire();
    // The context is not compared, because removal finds an item by its function alone. Items
    // marked as removed do not count, so a callback can remove itself and register again within
    // one call.
    for (GuiInputItem* item = layer->input_list; item; item = item->next)
        if (!item->removed && item->callback == callback)
            ruvo_crash("Gui: Callback already registered");
    GuiInputItem* item = (GuiInputItem*)malloc(sizeof(GuiInputItem));
    ruvo_check(item);
    item->callback = callback;
    item->context = context;
    item->removed = false;
    item->next = layer->input_list;
    layer->input_list = item;
    gui_input_list_release();
}

void gui_layer_remove_input_callback(GuiLayer* layer, GuiInputCallback callback) {
    ruvo_check(layer);
    ruvo_check(callback);
    gui_input_list_acquire();
    for (GuiInputItem** link = &layer->input_list; *link; link = &(*link)->next) {
        GuiInputItem* item = *link;
        if (item->removed || item->callback != callback)
            continue;
        // A non-zero count means this thread is inside one of the layer's callbacks, as another
        // thread would still be waiting for the lock. The running loop needs the item's next
        // pointer, so the sweep frees it later.
        if (layer->input_calls) {
            item->removed = true;
        } else {
            *link = item->next;
            free(item);
        }
        break;
    }
    gui_input_list_release();
}

// This is the live buffer, not a snapshot: LVGL renders into it on the GUI thread, so hold
// gui_lock while reading to get a complete frame.
const uint8_t* gui_display_get_frame_buffer(Gui* gui, GuiDisplayId display_id) {
    ruvo_check(gui);
    ruvo_check(display_id < GuiDisplayIdMax);
    return gui->displays[display_id].draw_buffer;
}
