/*
 * Shows a list of editable items on the front display and logs each change, to try out the list
 * widget. gui_test_build creates the list and gives every item its own callback, which reads the
 * new value from the item and writes a log line; no value is kept in the application. A Short Back
 * that reaches the input callback stops the event loop, after which gui_test_app tears the list
 * down and frees its state.
 */
#include "gui_test.h"

#include <debug_app.h>
#include <modules/var_item_list.h>

#include <log.h>

#include <stdlib.h>

#define TAG "GuiTest"

// A selector's value is used directly as an index into these arrays, so the count of 3 passed in
// gui_test_build must match their length.
static const char* const gui_test_mode_text[] = {"Rx", "Tx", "Hopping"};
static const char* const gui_test_channel_text[] = {"2402", "2440", "2480"};

typedef struct {
    DebugApp base; /* event loop and gui */
    VarItemList* var_list;
} GuiTestApp;

/* GUI thread: the list's callbacks. */
static void gui_test_mode_changed(VarItem* item, void* context) {
    (void)context;
    RUVO_LOG_I(TAG, "Mode set: %s", gui_test_mode_text[var_item_get_value(item)]);
}

static void gui_test_channel_changed(VarItem* item, void* context) {
    (void)context;
    RUVO_LOG_I(TAG, "Channel set: %s", gui_test_channel_text[var_item_get_value(item)]);
}

static void gui_test_power_changed(VarItem* item, void* context) {
    (void)context;
    RUVO_LOG_I(TAG, "Power set: %ld", (long)var_item_get_value(item));
}

static void gui_test_data_rate_changed(VarItem* item, void* context) {
    (void)context;
    RUVO_LOG_I(TAG, "Data rate set: %ld %s", (long)var_item_get_value(item), "Mbps");
}

static void gui_test_time_changed(VarItem* item, void* context) {
    (void)context;
    const long minutes = var_item_get_value(item);
    // The value is in minutes and the remainder is padded to two digits: 125 is logged as 2:05.
    RUVO_LOG_I(TAG, "Time set: %ld:%02ld", minutes / 60, minutes % 60);
}

static void gui_test_value_changed(VarItem* item, void* context) {
    (void)context;
    RUVO_LOG_I(TAG, "Value set: %ld", (long)var_item_get_value(item));
}

static void gui_test_switch_changed(VarItem* item, void* context) {
    (void)context;
    // Zero is OFF, and any other value counts as ON.
    RUVO_LOG_I(TAG, "Switch set: %s", var_item_get_value(item) ? "ON" : "OFF");
}

/* GUI thread: stopping the loop is allowed from any thread. The list, asked first, keeps a
 * Short Back that leaves its edit mode. */
static bool gui_test_input_callback(const InputEvent* event, void* context) {
    GuiTestApp* app = (GuiTestApp*)context;
    // Other events return false, which reports them as not handled here.
    if (!debug_app_is_input(event, InputKeyBack, InputTypeShort))
        return false;
    ruvo_event_loop_stop(app->base.event_loop);
    return true;
}

static void gui_test_build(void* context) {
    GuiTestApp* app = (GuiTestApp*)context;
    VarItemList* list = var_item_list_alloc(debug_app_get_root(&app->base, GuiDisplayIdFront));
    // Kept for the teardown, which needs nothing else: the items are not stored or freed one by
    // one.
    app->var_list = list;
    var_item_list_add_selector(
        list, "Mode", NULL, gui_test_mode_text, 3, gui_test_mode_changed, app
    );
    var_item_list_add_selector(
        list, "Channel", NULL, gui_test_channel_text, 3, gui_test_channel_changed, app
    );
    var_item_list_add_spinbox(list, "Power", NULL, 0, 6, 2, gui_test_power_changed, app);
    var_item_list_add_spinbox(list, "Data Rate", "Mbps", 1, 2, 1, gui_test_data_rate_changed, app);
    // The returned item is needed only to set its flag right after creation.
    VarItem* time = var_item_list_add_timebox(list, "Time", 0, 180, 5, gui_test_time_changed, app);
    var_item_set_flags(time, VarItemFlagMinIsInf);
    VarItem* value =
        var_item_list_add_spinbox(list, "Value", NULL, 0, 11, 1, gui_test_value_changed, app);
    var_item_set_flags(value, VarItemFlagMaxIsInf);
    var_item_list_add_switch(list, "Switch", gui_test_switch_changed, app);
}

static void gui_test_teardown(void* context) {
    GuiTestApp* app = (GuiTestApp*)context;
    var_item_list_free(app->var_list);
}

int32_t gui_test_app(void* args) {
    (void)args;
    // Zeroed heap memory that serves as context for the input callback, the build and each item,
    // so it has to outlive the list.
    GuiTestApp* app = (GuiTestApp*)calloc(1, sizeof(GuiTestApp));
    debug_app_init(&app->base, TAG, gui_test_input_callback, gui_test_build, app);
    debug_app_run(&app->base);
    // The teardown frees the list while app still exists; app itself goes last.
    debug_app_deinit(&app->base, gui_test_teardown, app);
    free(app);
    return 0;
}
