/*
 * Shows charger and battery readings on both displays, with a white test picture and commands to
 * power off or reboot. Keys and menu choices arrive on the GUI thread and pass through a one-slot
 * queue to the application thread, where power_test_handle makes the scene changes; a 500 ms tick
 * calls the same handler directly. There are three scenes, and the canvas lies on top of the info
 * scene, whose labels stay alive beneath it. Readings are fetched before the GUI lock is taken and
 * drawn under it.
 */
#include "power_test.h"

#include <debug_app.h>
#include <front_display.h>
#include <modules/canvas.h>
#include <modules/label.h>
#include <modules/submenu.h>

#include <check.h>
#include <log.h>
#include <record.h>

#include <stdlib.h>

#define POWER_TEST_TAG     "PowerTest"
#define POWER_TEST_TICK_MS 500

// The values do double duty as queue messages and as the menu items' indices, which
// power_test_menu_callback casts back.
typedef enum : uint32_t {
    PowerTestBack = 0,
    PowerTestOK = 1,
    PowerTestInfo = 2,
    PowerTestOff = 3,
    PowerTestReboot = 4,
    PowerTestTick = 5,
} PowerTestEvent;

// Menu has to be 0: calloc leaves the scene at that value until the menu is built.
typedef enum : uint8_t {
    PowerTestSceneMenu = 0,
    PowerTestSceneInfo = 1,
    PowerTestSceneCanvas = 2,
} PowerTestScene;

typedef struct {
    DebugApp base; /* event loop and gui */
    RuvoMessageQueue* queue;
    Power* power;
    FrontDisplaySrv* front_display;
    Submenu* submenu_front;
    Submenu* submenu_back;
    Canvas* canvas_front;
    Label* label_front;
    Label* label_back;
    PowerTestScene scene;
    uint8_t brightness_before; /* the front's setting when the canvas came up */
    PowerInfo info;            /* read outside the GUI lock: the power service answers it */
} PowerTest;

static const struct {
    const char* label;
    PowerTestEvent event;
} power_test_menu[] = {
    {"Off", PowerTestOff},
    {"Reboot", PowerTestReboot},
    {"Info", PowerTestInfo},
};

/* GUI thread: never waits; a key that finds the slot taken is dropped. */
static void power_test_put(PowerTest* app, PowerTestEvent event) {
    debug_app_queue_put(&app->base, app->queue, &event);
}

static void power_test_menu_callback(uint32_t index, void* context) {
    power_test_put((PowerTest*)context, (PowerTestEvent)index);
}

static bool power_test_input_callback(const InputEvent* event, void* context) {
    PowerTest* app = (PowerTest*)context;
    if (debug_app_is_input(event, InputKeyBack, InputTypeShort)) {
        power_test_put(app, PowerTestBack);
        return true;
    }
    // Unlike Back, OK is queued but still returns false. The handler acts on it only in the info
    // scene.
    if (debug_app_is_input(event, InputKeyOk, InputTypeShort))
        power_test_put(app, PowerTestOK);
    return false;
}

/* Under the GUI lock. */
static void power_test_show_readings(PowerTest* app) {
    const PowerInfo* info = &app->info;
    const Bq25798ChargerStatus* status = &info->debug.charger_status;
    // These four bits appear in neither display text, only as letters in the log. A bit that stays
    // set is logged again at each redraw, so with every tick outside the menu.
    if (status->treg_stat)
        RUVO_LOG_I(POWER_TEST_TAG, "r");
    if (status->prechg_timer_stat)
        RUVO_LOG_I(POWER_TEST_TAG, "p");
    if (status->trichg_timer_stat)
        RUVO_LOG_I(POWER_TEST_TAG, "t");
    if (status->chg_timer_stat)
        RUVO_LOG_I(POWER_TEST_TAG, "c");
    char text[128];
    power_test_format_front(info, text, sizeof(text));
    label_set_text(app->label_front, text);
    power_test_format_back(info, text, sizeof(text));
    label_set_text(app->label_back, text);
}

// The enter functions create widgets and set the scene; the leave functions free them and leave
// the scene alone, so a caller must enter another scene or set it by hand.
static void power_test_enter_menu(PowerTest* app) {
    app->submenu_front = submenu_alloc(debug_app_get_root(&app->base, GuiDisplayIdFront));
    app->submenu_back = submenu_alloc(debug_app_get_root(&app->base, GuiDisplayIdBack));
    for (size_t i = 0; i < sizeof(power_test_menu) / sizeof(power_test_menu[0]); i++) {
        submenu_add_item(
            app->submenu_front,
            power_test_menu[i].label,
            power_test_menu[i].event,
            power_test_menu_callback,
            app
        );
        // The back menu gets no callback, so a choice is reported once, by the front menu.
        submenu_add_item(app->submenu_back, power_test_menu[i].label, power_test_menu[i].event, NULL, NULL);
    }
    app->scene = PowerTestSceneMenu;
}

static void power_test_leave_menu(PowerTest* app) {
    submenu_free(app->submenu_front);
    submenu_free(app->submenu_back);
    app->submenu_front = app->submenu_back = NULL;
}

static void power_test_enter_info(PowerTest* app) {
    app->label_front = label_alloc(debug_app_get_root(&app->base, GuiDisplayIdFront));
    widget_set_align(label_get_base(app->label_front), AlignLeftMid);
    app->label_back = label_alloc(debug_app_get_root(&app->base, GuiDisplayIdBack));
    // Draws from app->info, which the handler has just read for the Info event, so the labels have
    // text before the first tick.
    power_test_show_readings(app);
    app->scene = PowerTestSceneInfo;
}

static void power_test_leave_info(PowerTest* app) {
    label_free(app->label_front);
    label_free(app->label_back);
    app->label_front = app->label_back = NULL;
}

static void power_test_enter_canvas(PowerTest* app) {
    // The info labels are not freed here: leaving the canvas needs only a redraw of their text.
    app->canvas_front = canvas_alloc(
        debug_app_get_root(&app->base, GuiDisplayIdFront), FRONT_DISPLAY_SRV_WIDTH, FRONT_DISPLAY_SRV_HEIGHT
    );
    canvas_set_fill_color(app->canvas_front, color_hex_to_rgb(0xFFFFFF));
    canvas_fill(app->canvas_front);
    // Must be read before the next line overwrites it with 100; power_test_leave_canvas puts it
    // back.
    app->brightness_before = front_display_get_brightness_setting(app->front_display);
    front_display_set_brightness(app->front_display, 100);
    app->scene = PowerTestSceneCanvas;
}

static void power_test_leave_canvas(PowerTest* app) {
    canvas_free(app->canvas_front);
    app->canvas_front = NULL;
    /* The owner's own setting comes back, automatic or not. */
    front_display_set_brightness(app->front_display, app->brightness_before);
}

static void power_test_handle(PowerTest* app, PowerTestEvent event) {
    // Covers the events that may end in power_test_show_readings. In the menu a tick needs no
    // reading and skips the query.
    if ((event == PowerTestTick && app->scene != PowerTestSceneMenu) || event == PowerTestInfo ||
        event == PowerTestBack)
        power_get_info(app->power, &app->info);
    gui_lock(app->base.gui);
    switch (event) {
    case PowerTestBack:
        if (app->scene == PowerTestSceneMenu) {
            // The menu stays in place here; power_test_teardown frees it after the loop has ended.
            ruvo_event_loop_stop(app->base.event_loop);
        } else if (app->scene == PowerTestSceneInfo) {
            power_test_leave_info(app);
            power_test_enter_menu(app);
        } else {
            power_test_leave_canvas(app);
            // Set by hand, since power_test_enter_info would allocate the labels a second time.
            app->scene = PowerTestSceneInfo;
            power_test_show_readings(app);
        }
        break;
    case PowerTestOK:
        if (app->scene == PowerTestSceneInfo)
            power_test_enter_canvas(app);
        break;
    case PowerTestInfo:
        if (app->scene == PowerTestSceneMenu) {
            power_test_leave_menu(app);
            power_test_enter_info(app);
        }
        break;
    case PowerTestOff:
        // The lock is released before the power service is called, and the return skips the unlock
        // at the end, which would otherwise be a second one.
        gui_unlock(app->base.gui);
        power_off(app->power); /* refused while USB power is present */
        return;
    case PowerTestReboot:
        gui_unlock(app->base.gui);
        power_reboot(app->power, PowerRebootNormal);
        return;
    case PowerTestTick:
        // Also true under the canvas, so the covered labels keep up with the readings.
        if (app->scene != PowerTestSceneMenu)
            power_test_show_readings(app);
        break;
    }
    gui_unlock(app->base.gui);
}

static void power_test_queue_callback(void* object, void* context) {
    PowerTest* app = (PowerTest*)context;
    PowerTestEvent event;
    // A zero timeout takes what is queued and returns to the loop instead of blocking it.
    while (ruvo_message_queue_get((RuvoMessageQueue*)object, &event, 0) == RuvoStatusOk)
        power_test_handle(app, event);
}

/* On the application thread itself: the tick never goes through the one-slot queue. */
static void power_test_tick_callback(void* context) {
    power_test_handle((PowerTest*)context, PowerTestTick);
}

static void power_test_build(void* context) {
    power_test_enter_menu((PowerTest*)context);
}

static void power_test_teardown(void* context) {
    PowerTest* app = (PowerTest*)context;
    if (app->scene == PowerTestSceneMenu) {
        power_test_leave_menu(app);
        return;
    }
    // From the canvas two layers have to go: this restores the brightness, and then the info
    // labels are freed as in the info scene.
    if (app->scene == PowerTestSceneCanvas)
        power_test_leave_canvas(app);
    power_test_leave_info(app);
}

int32_t power_test_app(void* args) {
    (void)args;
    PowerTest* app = (PowerTest*)calloc(1, sizeof(PowerTest));
    // One slot, so at most one key waits while the handler is busy.
    app->queue = ruvo_message_queue_alloc(1, sizeof(PowerTestEvent));
    app->power = (Power*)ruvo_record_open(RECORD_POWER);
    app->front_display = (FrontDisplaySrv*)ruvo_record_open(RECORD_FRONT_DISPLAY);
    debug_app_init(&app->base, POWER_TEST_TAG, power_test_input_callback, power_test_build, app);
    ruvo_event_loop_subscribe_message_queue(
        app->base.event_loop, app->queue, RuvoEventLoopEventIn, power_test_queue_callback, app
    );
    ruvo_event_loop_tick_set(app->base.event_loop, POWER_TEST_TICK_MS, power_test_tick_callback, app);

    debug_app_run(&app->base);

    // Tick and queue are detached while the loop still exists, and the queue is freed only after
    // it has been unsubscribed.
    ruvo_event_loop_tick_set(app->base.event_loop, 0, NULL, NULL);
    ruvo_event_loop_unsubscribe(app->base.event_loop, app->queue);
    // Comes before the records are closed, because the teardown may still set the front display's
    // brightness.
    debug_app_deinit(&app->base, power_test_teardown, app);
    ruvo_record_close(RECORD_FRONT_DISPLAY);
    ruvo_record_close(RECORD_POWER);
    ruvo_message_queue_free(app->queue);
    free(app);
    return 0;
}
