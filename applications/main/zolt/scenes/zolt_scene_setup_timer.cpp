/*
 * Edits a working copy of the timer configuration through two matching lists, one per window.
 * Enter copies the application's settings into the scene's data block, builds both lists from that
 * copy and hides the rows the mode does not use. The front list's callbacks then change the copy
 * on the GUI thread. Exit passes the result to the timer engine, puts it back in the settings and
 * saves it, so edits have no effect on the engine until the scene is left.
 */
#include "../zolt_i.h"

#include <modules/var_item_list_i.h>

#include <check.h>

// The minute limits are all multiples of the step, so stepping from either end stays on the grid:
// 5, 10, 15 and so on up to 1440. The settings tests expect loaded values to keep to the same
// bounds and step, so change them together.
#define SETUP_TIME_MIN 5
#define SETUP_TIME_MAX 1440
#define SETUP_INTERVAL_MIN 5
#define SETUP_INTERVAL_MAX 480
#define SETUP_MINUTES_STEP 5
#define SETUP_CYCLES_MIN 2
#define SETUP_CYCLES_MAX 35

enum {
    ZoltSetupTimerFront = 0,
    ZoltSetupTimerBack = 1,
};

/* Which of the mode-dependent rows each mode shows. */
static const bool is_shown_table[ZOLT_TIMER_MODE_COUNT][VarItemListIdCount] = {
    {false, false, false, false, false}, /* Infinite */
    {true, false, false, false, false},  /* Simple */
    {false, true, true, true, true},     /* Interval */
};

namespace {

ZoltSceneSetupTimer* zolt_setup_timer_of(ZoltApp* app) {
    return ZOLT_SCENE_DATA(app, ZoltSceneSetupTimer);
}

/* The front rows' context is the scene's data block itself: the GUI thread must not ask the
 * scene manager, which belongs to the application thread. */
ZoltSceneSetupTimer* zolt_setup_timer(void* context) {
    return (ZoltSceneSetupTimer*)context;
}

/* Under the GUI lock. */
void zolt_scene_setup_timer_show_by_mode(ZoltSceneSetupTimer* scene) {
    // The mode picks the table row, so it must be below ZOLT_TIMER_MODE_COUNT; the mode callback
    // checks this before it stores a new one.
    const bool* shown = is_shown_table[scene->timer_config.mode];
    // Only rows kept in items are touched. The Mode and Demo mode rows are not stored there, so
    // they stay visible in all modes.
    for (VarItemListContainer& container : scene->containers) {
        for (uint32_t i = 0; i < VarItemListIdCount; i++) {
            lv_obj_t* row = &container.items[i]->obj;
            if (shown[i])
                lv_obj_remove_flag(row, LV_OBJ_FLAG_HIDDEN);
            else
                lv_obj_add_flag(row, LV_OBJ_FLAG_HIDDEN);
        }
    }
}

/* The front list's callbacks, on the GUI thread (which holds the lock) during key dispatch. */
void zolt_setup_mode_changed(VarItem* item, void* context) {
    ZoltSceneSetupTimer* scene = zolt_setup_timer(context);
    const int32_t mode = var_item_get_value(item);
    // Checked before the cast because the value becomes a table index a moment later.
    ruvo_check(mode >= 0 && mode < ZOLT_TIMER_MODE_COUNT);
    scene->timer_config.mode = (ZoltTimerMode)mode;
    // Refreshes both windows although only the front row called back: going from Simple to
    // Interval hides one row and shows four in each list.
    zolt_scene_setup_timer_show_by_mode(scene);
}

void zolt_setup_time_changed(VarItem* item, void* context) {
    // The row is built with a minimum of 5, so a negative value is not expected to reach the
    // unsigned cast.
    zolt_setup_timer(context)->timer_config.time_mn = (uint32_t)var_item_get_value(item);
}

void zolt_setup_work_changed(VarItem* item, void* context) {
    zolt_setup_timer(context)->timer_config.work_time_mn = (uint32_t)var_item_get_value(item);
}

void zolt_setup_rest_changed(VarItem* item, void* context) {
    zolt_setup_timer(context)->timer_config.rest_time_mn = (uint32_t)var_item_get_value(item);
}

void zolt_setup_cycles_changed(VarItem* item, void* context) {
    zolt_setup_timer(context)->timer_config.cycle_count = (uint32_t)var_item_get_value(item);
}

void zolt_setup_autostart_changed(VarItem* item, void* context) {
    zolt_setup_timer(context)->timer_config.enable_autostart = var_item_get_value(item) != 0;
}

void zolt_setup_demo_changed(VarItem* item, void* context) {
    zolt_setup_timer(context)->timer_config.enable_demo_mode = var_item_get_value(item) != 0;
}

/* The back list mirrors the front one: the same keys reach both, only the front one writes. */
void zolt_scene_setup_timer_fill(
    ZoltApp* app, ZoltSceneSetupTimer* scene, VarItemListContainer* container, Widget* window, bool front
) {
    const ZoltTimerConfig* c = &scene->timer_config;
    (void)app;
    // Back rows get neither callback nor context, so moving them changes what they display and
    // leaves the configuration alone.
    void* ctx = front ? scene : nullptr;
    auto cb = [front](VarItemChangeCallback callback) { return front ? callback : nullptr; };
    VarItemList* list = var_item_list_alloc(window);
    container->list = list;

    VarItem* mode = var_item_list_add_selector(
        list, "Mode", nullptr, zolt_timer_mode_names, ZOLT_TIMER_MODE_COUNT,
        cb(zolt_setup_mode_changed), ctx
    );
    // The value is an index into the names, so zolt_timer_mode_names must follow the order of
    // ZoltTimerMode.
    var_item_set_value(mode, c->mode);
    VarItem** items = container->items;
    // The pointer is kept so that the row can be hidden later. All slots of items must be filled,
    // as the show step dereferences each one.
    items[VarItemListIdTime] = var_item_list_add_timebox(
        list, "Time", SETUP_TIME_MIN, SETUP_TIME_MAX, SETUP_MINUTES_STEP,
        cb(zolt_setup_time_changed), ctx
    );
    var_item_set_value(items[VarItemListIdTime], (int32_t)c->time_mn);
    items[VarItemListIdWork] = var_item_list_add_timebox(
        list, "Work", SETUP_INTERVAL_MIN, SETUP_INTERVAL_MAX, SETUP_MINUTES_STEP,
        cb(zolt_setup_work_changed), ctx
    );
    var_item_set_value(items[VarItemListIdWork], (int32_t)c->work_time_mn);
    items[VarItemListIdRest] = var_item_list_add_timebox(
        list, "Rest", SETUP_INTERVAL_MIN, SETUP_INTERVAL_MAX, SETUP_MINUTES_STEP,
        cb(zolt_setup_rest_changed), ctx
    );
    var_item_set_value(items[VarItemListIdRest], (int32_t)c->rest_time_mn);
    // Unlike the minute rows this one counts in ones, from 2 to 35.
    items[VarItemListIdCycles] = var_item_list_add_spinbox(
        list, "Cycles", nullptr, SETUP_CYCLES_MIN, SETUP_CYCLES_MAX, 1,
        cb(zolt_setup_cycles_changed), ctx
    );
    var_item_set_value(items[VarItemListIdCycles], (int32_t)c->cycle_count);
    items[VarItemListIdAutostart] =
        var_item_list_add_switch(list, "Autostart", cb(zolt_setup_autostart_changed), ctx);
    var_item_set_value(items[VarItemListIdAutostart], c->enable_autostart ? 1 : 0);
    VarItem* demo = var_item_list_add_switch(list, "Demo mode", cb(zolt_setup_demo_changed), ctx);
    var_item_set_value(demo, c->enable_demo_mode ? 1 : 0);
}

void zolt_scene_setup_timer_enter(void* context) {
    ZoltApp* app = (ZoltApp*)context;
    ZoltSceneSetupTimer* scene = zolt_setup_timer_of(app);
    // Copied before the lists are built, as they take their first values from it. No callback
    // exists yet, so the lock is not needed for this write.
    scene->timer_config = app->settings.timer_config;
    gui_lock(app->gui);
    zolt_scene_setup_timer_fill(
        app, scene, &scene->containers[ZoltSetupTimerFront], app->front_window, true
    );
    zolt_scene_setup_timer_fill(
        app, scene, &scene->containers[ZoltSetupTimerBack], app->back_window, false
    );
    // Has to follow both fills, since it walks the rows of both lists.
    zolt_scene_setup_timer_show_by_mode(scene);
    gui_unlock(app->gui);
}

bool zolt_scene_setup_timer_event(const SceneManagerEvent* event, void* context) {
    ZoltApp* app = (ZoltApp*)context;
    ruvo_assert(event);
    if (event->type == SceneManagerEventTypeBack)
        zolt_pop_location(app);
    return false;
}

void zolt_scene_setup_timer_exit(void* context) {
    ZoltApp* app = (ZoltApp*)context;
    ZoltSceneSetupTimer* scene = zolt_setup_timer_of(app);
    /* The GUI thread's callbacks write the copy: read it under the same lock. */
    gui_lock(app->gui);
    // A local snapshot lets the lock go before the engine call and the save, so the GUI thread is
    // not held up by them.
    const ZoltTimerConfig config = scene->timer_config;
    gui_unlock(app->gui);
    zolt_timer_set_config(app->zolt_timer, &config);
    app->settings.timer_config = config;
    zolt_settings_save(&app->settings);
    gui_lock(app->gui);
    for (VarItemListContainer& container : scene->containers) {
        // The row pointers in items are not cleared here, so they must not be used after this
        // point.
        var_item_list_free(container.list);
        container.list = nullptr;
    }
    gui_unlock(app->gui);
}

} // namespace

const Scene zolt_scene_setup_timer = {
    zolt_scene_setup_timer_enter,
    zolt_scene_setup_timer_exit,
    zolt_scene_setup_timer_event,
    sizeof(ZoltSceneSetupTimer),
};
