/*
 * Runs a radio packet-error test application around a PerTestVariant, whose function pointers
 * supply the radio's own steps. The GUI thread turns keys into custom events; the application
 * thread receives them, calls the variant's start or stop, which may block, and swaps the settings
 * list for the status label. The atomic test_state links the two threads: it goes Stop, Loading,
 * Running, Stoping and back to Stop, while a failed start drops from Loading straight to Stop. A
 * periodic timer on the same loop ends a test whose reports dry up.
 */
#include "per_test_app.h"

#include <check.h>
#include <log.h>

#define PER_TEST_IMAGE "/ext/apps_assets/debug/images/lab_test_front_display_72x16.bin"
#define PER_TEST_WATCH_MS 1000

/* GUI thread. */
static bool per_test_input_callback(const InputEvent* event, void* context) {
    PerTestApp* app = (PerTestApp*)context;
    // One snapshot decides the whole call, since the application thread may change test_state
    // meanwhile.
    const uint8_t state = app->test_state;
    bool acted = false;
    if (debug_app_is_input(event, InputKeyStart, InputTypeLong)) {
        if (state == PerTestStateRunning) {
            ruvo_event_loop_set_custom_event(app->base.event_loop, PerTestCustomEventStopTest);
            acted = true;
        } else if (state == PerTestStateStop) {
            // Loading is set before the event is posted: a second long Start then finds neither
            // Running nor Stop and posts nothing, and the handler accepts a start only in this
            // state.
            app->test_state = PerTestStateLoading;
            ruvo_event_loop_set_custom_event(app->base.event_loop, PerTestCustomEventStartTest);
            acted = true;
        }
    } else if (debug_app_is_input(event, InputKeyBack, InputTypeShort)) {
        if (state == PerTestStateRunning) {
            ruvo_event_loop_set_custom_event(app->base.event_loop, PerTestCustomEventStopTest);
        } else {
            // Set before the event, because the handler ignores an Exit without it. Back during
            // Loading or Stoping also lands here; the exit is then handled once the blocking start
            // or stop has returned.
            app->exit_on_back = true;
            ruvo_event_loop_set_custom_event(app->base.event_loop, PerTestCustomEventExit);
        }
        acted = true;
    }
    // Outside Stop the result is true even for a key that did nothing; in Stop it is true only for
    // the two keys above.
    return acted || state != PerTestStateStop;
}

// Takes the GUI lock itself, so callers must not hold it.
static void per_test_show_list(PerTestApp* app, bool list) {
    gui_lock(app->base.gui);
    widget_set_visible(var_item_list_get_base(app->var_list), list);
    widget_set_visible(label_get_base(app->label_status), !list);
    gui_unlock(app->base.gui);
}

static void per_test_event_callback(uint32_t events, void* context) {
    PerTestApp* app = (PerTestApp*)context;
    const PerTestVariant* variant = app->variant;
    // events is a bit mask that may carry several requests, hence separate tests in place of a
    // switch.
    if ((events & PerTestCustomEventStartTest) && app->test_state == PerTestStateLoading) {
        if (variant->start(app)) {
            per_test_show_list(app, false);
            // Running is set only after start has returned, so no Stop event is posted while it
            // still blocks.
            app->test_state = PerTestStateRunning;
            ruvo_event_loop_timer_start(app->watch, PER_TEST_WATCH_MS);
        } else {
            RUVO_LOG_E(variant->tag, "%s", variant->start_failed);
            // The cleanup is optional. The state stays Loading until it is over, which keeps a new
            // start out.
            if (variant->start_failed_cleanup)
                variant->start_failed_cleanup(app);
            app->test_state = PerTestStateStop;
        }
    }
    if ((events & PerTestCustomEventStopTest) && app->test_state == PerTestStateRunning) {
        // Leaving Running first keeps more Stop events from being posted while the variant's stop
        // blocks.
        app->test_state = PerTestStateStoping;
        ruvo_event_loop_timer_stop(app->watch);
        RUVO_LOG_I(variant->tag, "Stop test");
        variant->stop(app);
        per_test_show_list(app, true);
        app->test_state = PerTestStateStop;
    }
    if ((events & PerTestCustomEventExit) && app->exit_on_back)
        ruvo_event_loop_stop(app->base.event_loop);
}

/* Application thread, every second of a test: a co-processor that restarted or a silent link
 * leaves the test without reports; it is ended as a failed one and the list comes back. */
static void per_test_watch(void* context) {
    PerTestApp* app = (PerTestApp*)context;
    const PerTestVariant* variant = app->variant;
    if (app->test_state != PerTestStateRunning) {
        ruvo_event_loop_timer_stop(app->watch);
        return;
    }
    if (variant->reporting(app))
        return;
    app->test_state = PerTestStateStoping;
    ruvo_event_loop_timer_stop(app->watch);
    RUVO_LOG_W(variant->tag, "No report from the co-processor for %u ms", (unsigned)PER_TEST_REPORT_MS);
    RUVO_LOG_E(variant->tag, "%s", variant->start_failed);
    variant->lost(app);
    per_test_show_list(app, true);
    app->test_state = PerTestStateStop;
}

static void per_test_build(void* context) {
    PerTestApp* app = (PerTestApp*)context;
    app->image_front = image_alloc(debug_app_get_root(&app->base, GuiDisplayIdFront));
    image_set_source(app->image_front, PER_TEST_IMAGE);
    widget_set_align(image_get_base(app->image_front), AlignCenter);

    /* The Top layer's root carries no text style of the theme: a plain widget between them
     * gives the title the back display's text colour and font. */
    Widget* top = gui_layer_get_root_widget(gui_get_layer(app->base.gui, GuiLayerIdTop), GuiDisplayIdBack);
    app->title_box = widget_alloc(top);
    widget_set_pos(app->title_box, 10, 0);
    app->label = label_alloc(app->title_box);
    label_set_text(app->label, app->variant->title);

    Widget* back = debug_app_get_root(&app->base, GuiDisplayIdBack);
    app->var_list = var_item_list_alloc(back);
    widget_set_pos_y(var_item_list_get_base(app->var_list), 15);
    widget_set_height(var_item_list_get_base(app->var_list), 65);
    app->variant->add_items(app);

    app->label_status = label_alloc(back);
    // The label covers 20 to 70 vertically, inside the list's 15 to 80, so the two take turns
    // being visible; the list comes first.
    widget_set_pos_y(label_get_base(app->label_status), 20);
    widget_set_height(label_get_base(app->label_status), 50);
    widget_set_visible(label_get_base(app->label_status), false);
}

static void per_test_teardown(void* context) {
    PerTestApp* app = (PerTestApp*)context;
    label_free(app->label_status);
    var_item_list_free(app->var_list);
    widget_free(app->title_box); /* with the title */
    image_free(app->image_front);
}

void per_test_app_set_status(PerTestApp* app, const char* text) {
    gui_lock(app->base.gui);
    label_set_text(app->label_status, text);
    gui_unlock(app->base.gui);
}

void per_test_app_run(PerTestApp* app, const PerTestVariant* variant, void* settings) {
    ruvo_check(app && variant && settings);
    // Set before debug_app_init receives per_test_build, which reads the variant for the title and
    // the list items.
    app->variant = variant;
    app->settings = settings;
    app->test_state = PerTestStateStop;
    debug_app_init(&app->base, variant->tag, per_test_input_callback, per_test_build, app);
    ruvo_event_loop_set_custom_event_callback(app->base.event_loop, per_test_event_callback, app);
    app->watch = ruvo_event_loop_timer_alloc(app->base.event_loop, per_test_watch, RuvoEventLoopTimerTypePeriodic, app);

    debug_app_run(&app->base);

    // The timer belongs to the event loop, so it goes before debug_app_deinit.
    ruvo_event_loop_timer_free(app->watch);
    app->watch = NULL;

    /* Also after the loader's Exit, which stops the loop without the event. */
    variant->exit(app);
    debug_app_deinit(&app->base, per_test_teardown, app);
}
