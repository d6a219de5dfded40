/*
 * Covers both displays with a warning when the battery, the storage partitions or the intercom
 * link are in trouble, and runs the formatting or power-off that follows. Callbacks from the
 * power, intercom and GUI threads turn what they see into events on one message queue, and the
 * service thread's event loop handles them. That thread is the sole writer of the warning bits,
 * and it takes the GUI lock to change them because the input callback reads the resulting state.
 * Start-up creates the queue before subscribing to anything, and checks battery and storage
 * directly before the loop runs.
 */
#include "supervisor.h"

#include <gui.h>
#include <intercom.h>
#include <modules/label.h>
#include <power.h>
#include <storage.h>
#include <widget.h>

#include <ruvo_hal_nvm.h>

#include <core/check.h>
#include <core/event_loop.h>
#include <core/event_loop_timer.h>
#include <core/kernel.h>
#include <core/log.h>
#include <core/message_queue.h>
#include <core/record.h>
#include <core/string.h>

#include <stdlib.h>

#define TAG "Supervisor"

#define SUPERVISOR_QUEUE_SIZE           8U
#define SUPERVISOR_BATTERY_LOW_MS       5000U
#define SUPERVISOR_BATTERY_CRITICAL_MS  1000U
// Counted in ticks of SUPERVISOR_BATTERY_CRITICAL_MS: 30 ticks of 1000 ms make 30 seconds. The
// warning table spells out the same 30 in its text, so change both together.
#define SUPERVISOR_POWER_OFF_COUNTDOWN  30U
#define SUPERVISOR_REBOOT_DELAY_MS      100U
#define SUPERVISOR_BACK_LINE_SPACING    4

// Declared ahead of the struct because the callback type, and through it SupervisorGui, refer to
// it.
typedef struct Supervisor Supervisor;
typedef void (*SupervisorOkCallback)(Supervisor* supervisor);

// TickToDie comes from the loop's own timer and OKPressed from the input callback; BatteryLowStop
// has two sources, the power service and the low-battery timer.
typedef enum : uint8_t {
    SupervisorEventTypeBatteryCriticalStart = 0,
    SupervisorEventTypeBatteryCriticalStop = 1,
    SupervisorEventTypeBatteryLowStart = 2,
    SupervisorEventTypeBatteryLowStop = 3,
    SupervisorEventTypeBatteryNotPresent = 4,
    SupervisorEventTypeBatteryPresent = 5,
    SupervisorEventTypeTickToDie = 6,
    SupervisorEventTypeIntercomError = 7,
    SupervisorEventTypeOKPressed = 8,
} SupervisorEventType;

// Queued by value, so the message pointer travels with the copy and ownership passes to whoever
// takes the event out. Other event types leave it NULL.
typedef struct {
    SupervisorEventType type;
    RuvoString* message; /* IntercomError only; freed by its handler */
} SupervisorEvent;

// What one warning shows and permits. A NULL ok_callback means that OK has no action while it is
// shown.
typedef struct {
    const char* front_text;
    const char* back_text;
    bool input_locked;
    SupervisorOkCallback ok_callback;
} SupervisorWarning;

// State of the one warning on screen plus the set of those pending. The labels exist only while
// some warning is set and are NULL otherwise; input_locked and ok_callback are copies from the
// table entry being shown.
typedef struct {
    Gui* gui;
    Label* front_label;
    Label* back_label;
    /* Read by the input callback on the GUI thread: written under the GUI lock. */
    bool input_locked;
    SupervisorOkCallback ok_callback;
    // Bit n stands for warning type n, so several can be pending at once and a hidden one
    // reappears when those before it are cleared.
    uint32_t current_warnings; /* bit set of SupervisorWarningType */
} SupervisorGui;

struct Supervisor {
    RuvoEventLoop* event_loop;
    RuvoMessageQueue* message_queue;
    RuvoEventLoopTimer* battery_low_timer;
    RuvoEventLoopTimer* battery_critical_timer;
    // Ticks counted since the last BatteryCriticalStart event, compared with
    // SUPERVISOR_POWER_OFF_COUNTDOWN.
    size_t battery_critical_counter;
    Power* power;
    Storage* storage;
    Intercom* intercom;
    SupervisorGui gui;
};

// Declared here because the table below stores their addresses.
static void supervisor_make_filesystem(Supervisor* supervisor);
static void supervisor_format_backup(Supervisor* supervisor);
static void supervisor_format_external(Supervisor* supervisor);

// Indexed by warning type, and the type's value is also its precedence: a lower value hides a
// higher one. Entries with an OK action also lock input.
static const SupervisorWarning supervisor_warnings[SupervisorWarningTypeMax] = {
    [SupervisorWarningTypeBatteryNotReady] =
        {"Battery not present\nConnect battery",
         "Battery not present\nPlease connect battery\n>_<",
         true,
         NULL},
    [SupervisorWarningTypeBatteryCritical] =
        {"Connect charger\nPower off in 30 sec.",
         "Battery critical\nPlease connect charger\nPower off in 30 sec.",
         false,
         NULL},
    [SupervisorWarningTypeStorageNoPartitions] =
        {"No partitions\nPress OK to format",
         "Incorrect partitions\nPress OK to format\nDevice will reboot",
         true,
         supervisor_make_filesystem},
    [SupervisorWarningTypeStorageNoBackup] =
        {"Backup corrupted\nPress OK to format",
         "Backup partition corrupted\nPress OK to format\nDevice will reboot",
         true,
         supervisor_format_backup},
    [SupervisorWarningTypeStorageNoExternal] =
        {"Partition corrupted\nPress OK to format",
         "Main partition corrupted\nPress OK to format\nDevice will reboot",
         true,
         supervisor_format_external},
    [SupervisorWarningTypeBatteryLow] = {"Battery low", "Battery low", false, NULL},
    [SupervisorWarningTypeIntercomError] =
        {"Intercom error\nUpdate firmware", "Intercom error\nPlease update firmware", true, NULL},
};

/* ---- warnings (service thread, under the GUI lock) ---- */

/* The shown warning: the lowest set bit, or SupervisorWarningTypeMax when none. */
static uint32_t supervisor_shown_warning(const SupervisorGui* gui) {
    // Needed before the bit scan, as __builtin_ctz is undefined for zero.
    if (!gui->current_warnings)
        return SupervisorWarningTypeMax;
    // With bits 1 and 3 set the mask is binary 1010, which has one trailing zero, so warning 1 is
    // shown and 3 waits.
    return (uint32_t)__builtin_ctz(gui->current_warnings);
}

/* Both labels above whatever else the System layer holds (status column, overlays). */
static void supervisor_raise_labels(SupervisorGui* gui) {
    if (gui->back_label)
        lv_obj_move_foreground(&label_get_base(gui->back_label)->base);
    if (gui->front_label)
        lv_obj_move_foreground(&label_get_base(gui->front_label)->base);
}

// Builds an empty, centred label on the System layer of one display; the caller sets the text.
// Call it with the GUI lock held.
static Label* supervisor_label_create(SupervisorGui* gui, GuiDisplayId display) {
    Widget* root = gui_layer_get_root_widget(gui_get_layer(gui->gui, GuiLayerIdSystem), display);
    Label* label = label_alloc(root);
    Widget* base = label_get_base(label);
    /* Half the display on every side of the text: the black box covers the whole display. */
    const int32_t width = display == GuiDisplayIdFront ? 72 : 160;
    // On the front display this gives padding of 36 and 8, on the back 80 and 40, so even an empty
    // text leaves a box of 72 by 16 or 160 by 80.
    const int32_t height = display == GuiDisplayIdFront ? 16 : 80;
    widget_set_padding(base, width / 2, width / 2, height / 2, height / 2);
    widget_set_align(base, AlignCenter);
    widget_set_background_color(base, (Color){0, 0, 0}, 0.9f);
    label_set_text_align(label, TextAlignCenter);
    /* Nothing above the System layer's root carries a font: the display's normal one. */
    lv_obj_set_style_text_font(&base->base, lv_theme_get_font_normal(&base->base), LV_PART_MAIN);
    if (display == GuiDisplayIdBack)
        label_set_line_spacing(label, SUPERVISOR_BACK_LINE_SPACING);
    return label;
}

/* Sets or clears one warning and shows the one that now takes precedence. */
static void supervisor_update_warning(SupervisorGui* gui, uint32_t type, bool set) {
    // Guards both the shift and the table lookup: SupervisorWarningTypeMax means "none" and has no
    // table entry.
    ruvo_check(type < SupervisorWarningTypeMax);
    if (set)
        gui->current_warnings |= 1U << type;
    else
        gui->current_warnings &= ~(1U << type);
    // Worked out from the whole set and not from the type passed in: setting a warning of lower
    // precedence leaves the current one on screen, and clearing the current one uncovers the next.
    const uint32_t shown = supervisor_shown_warning(gui);
    if (shown == SupervisorWarningTypeMax) {
        if (gui->front_label)
            label_free(gui->front_label);
        if (gui->back_label)
            label_free(gui->back_label);
        // Later calls test these pointers to decide whether to create labels or write to them, so
        // they must not outlive the freed labels.
        gui->front_label = NULL;
        gui->back_label = NULL;
        // Without this reset the input callback would go on blocking keys or queueing OK presses
        // with no warning on screen.
        gui->input_locked = false;
        gui->ok_callback = NULL;
        return;
    }
    const SupervisorWarning* warning = &supervisor_warnings[shown];
    gui->input_locked = warning->input_locked;
    gui->ok_callback = warning->ok_callback;
    if (!gui->back_label)
        gui->back_label = supervisor_label_create(gui, GuiDisplayIdBack);
    // The table text is written on each call, even for a warning already showing. Text that a
    // caller has customised, such as the intercom message, therefore has to be written after this
    // function.
    label_set_text(gui->back_label, warning->back_text);
    if (!gui->front_label)
        gui->front_label = supervisor_label_create(gui, GuiDisplayIdFront);
    label_set_text(gui->front_label, warning->front_text);
    supervisor_raise_labels(gui);
}

// Takes the GUI lock itself. Code that already holds it, and wants to do more in the same locked
// section, calls supervisor_update_warning directly.
static void supervisor_warning(Supervisor* supervisor, uint32_t type, bool set) {
    gui_lock(supervisor->gui.gui);
    supervisor_update_warning(&supervisor->gui, type, set);
    gui_unlock(supervisor->gui.gui);
}

/* Both labels' texts while a warning shows. */
static void supervisor_set_texts(Supervisor* supervisor, const char* front, const char* back) {
    // Changes the words only: the warning bits, the input lock and the OK action stay as they are.
    // A NULL text leaves that label alone.
    SupervisorGui* gui = &supervisor->gui;
    gui_lock(gui->gui);
    if (gui->front_label && front)
        label_set_text(gui->front_label, front);
    if (gui->back_label && back)
        label_set_text(gui->back_label, back);
    supervisor_raise_labels(gui);
    gui_unlock(gui->gui);
}

/* ---- OK actions (service thread; each ends in a reboot) ---- */

static void supervisor_reboot(Supervisor* supervisor) {
    // Reached after a failed format as well as a successful one. The next start checks the
    // partitions again, so a failure brings its warning back.
    ruvo_hal_nvm_reset();
    RUVO_LOG_I(TAG, "Rebooting...");
    ruvo_delay_ms(SUPERVISOR_REBOOT_DELAY_MS);
    power_reboot(supervisor->power, PowerRebootNormal);
}

// Runs on the service thread until the reboot, so neither queued events nor timers are served
// meanwhile. The progress text must be set first, since nothing else will update the labels.
static void supervisor_make_filesystem(Supervisor* supervisor) {
    supervisor_set_texts(
        supervisor, "Creating filesystem...\nPlease wait", "Creating filesystem...\nPlease wait"
    );
    RUVO_LOG_I(TAG, "Creating filesystem...");
    /* The owner asked for it on the device itself: the restart afterwards locks again. */
    storage_backup_set_readonly(false);
    // The root path stands for the whole card, where the two functions below name a single
    // partition.
    const FS_Error error = storage_sd_make_filesystem("/");
    if (error == FSE_OK)
        RUVO_LOG_I(TAG, "Filesystem was successfully created");
    else
        RUVO_LOG_E(TAG, "Failed to make filesystem: %s", storage_error_get_desc(error));
    supervisor_reboot(supervisor);
}

static void supervisor_format_backup(Supervisor* supervisor) {
    supervisor_set_texts(
        supervisor,
        "Formatting backup...\nPlease wait",
        "Formatting backup partition...\nPlease wait"
    );
    RUVO_LOG_I(TAG, "Formatting backup partition...");
    // Must come before the format, which writes to the partition this call unlocks.
    storage_backup_set_readonly(false); /* as for the repartition */
    const FS_Error error = storage_sd_format(STORAGE_BKP_PATH_PREFIX);
    if (error == FSE_OK)
        RUVO_LOG_I(TAG, "Backup partition formatted successfully");
    else
        RUVO_LOG_E(TAG, "Failed to format backup partition: %s", storage_error_get_desc(error));
    supervisor_reboot(supervisor);
}

static void supervisor_format_external(Supervisor* supervisor) {
    supervisor_set_texts(
        supervisor,
        "Formatting external...\nPlease wait",
        "Formatting external partition...\nPlease wait"
    );
    RUVO_LOG_I(TAG, "Formatting external partition...");
    // No read-only switch to lift here: that lock concerns the backup partition only.
    const FS_Error error = storage_sd_format(STORAGE_EXT_PATH_PREFIX);
    if (error == FSE_OK)
        RUVO_LOG_I(TAG, "External partition formatted successfully");
    else
        RUVO_LOG_E(TAG, "Failed to format external partition: %s", storage_error_get_desc(error));
    supervisor_reboot(supervisor);
}

/* ---- events ---- */

static void supervisor_tick_to_die(Supervisor* supervisor) {
    // Ticks that arrive while a warning of higher precedence is shown are not counted, so the
    // countdown pauses. This also discards a tick still queued after the critical state ended.
    // Reading the bits without the GUI lock works because only this thread writes them.
    if (supervisor_shown_warning(&supervisor->gui) != SupervisorWarningTypeBatteryCritical)
        return;
    supervisor->battery_critical_counter++;
    const size_t counter = supervisor->battery_critical_counter;
    // The first tick makes the counter 1 and shows 29; the thirtieth shows 0. The comparison keeps
    // the unsigned subtraction from wrapping if ticks go on past 30.
    const size_t left =
        counter < SUPERVISOR_POWER_OFF_COUNTDOWN ? SUPERVISOR_POWER_OFF_COUNTDOWN - counter : 0;
    SupervisorGui* gui = &supervisor->gui;
    gui_lock(gui->gui);
    if (gui->front_label && gui->back_label) {
        label_set_text_fmt(gui->front_label, "Connect charger\nPower off in %zu sec.", left);
        label_set_text_fmt(
            gui->back_label, "Battery critical\nPlease connect charger\nPower off in %zu sec.", left
        );
        supervisor_raise_labels(gui);
    }
    gui_unlock(gui->gui);
    // At or above, not equal: the periodic timer keeps running, so if power_off fails the next
    // tick, with counter 31, tries again.
    if (counter >= SUPERVISOR_POWER_OFF_COUNTDOWN) {
        RUVO_LOG_I(TAG, "Battery critical timeout reached");
        if (!power_off(supervisor->power))
            RUVO_LOG_E(TAG, "Power off failed");
    }
}

// Takes ownership of message and frees it. NULL is accepted and treated as an empty text.
static void supervisor_intercom_error(Supervisor* supervisor, RuvoString* message) {
    const char* text = message ? ruvo_string_get_cstr(message) : "";
    RUVO_LOG_E(TAG, "Intercom error received: %s", text);
    SupervisorGui* gui = &supervisor->gui;
    // One locked section covers both the table text and its replacement, so the GUI does not get
    // in between the two.
    gui_lock(gui->gui);
    supervisor_update_warning(gui, SupervisorWarningTypeIntercomError, true);
    // If a warning of higher precedence is showing, the back label carries its text and must not
    // be overwritten.
    if (supervisor_shown_warning(gui) == SupervisorWarningTypeIntercomError && gui->back_label) {
        label_set_text_fmt(gui->back_label, "Intercom error\nPlease update firmware\n\"%s\"", text);
        supervisor_raise_labels(gui);
    }
    gui_unlock(gui->gui);
    // Freed last, because text points into this string until the label has been formatted.
    if (message)
        ruvo_string_free(message);
}

// Runs on the service thread, normally from the queue callback, or straight from a timer callback
// when the queue is full.
static void supervisor_handle_event(Supervisor* supervisor, SupervisorEvent* event) {
    switch (event->type) {
    case SupervisorEventTypeBatteryCriticalStart:
        RUVO_LOG_I(TAG, "Battery critical warning received");
        supervisor_warning(supervisor, SupervisorWarningTypeBatteryCritical, true);
        ruvo_event_loop_timer_start(
            supervisor->battery_critical_timer, SUPERVISOR_BATTERY_CRITICAL_MS
        );
        // Each start event begins a full countdown again. Ticks are delivered by this same thread,
        // so none can slip in between starting the timer and this reset.
        supervisor->battery_critical_counter = 0;
        break;
    case SupervisorEventTypeBatteryCriticalStop:
        RUVO_LOG_I(TAG, "Clearing battery critical warning");
        // A tick may already be queued at this point; supervisor_tick_to_die drops it once the
        // warning bit is cleared.
        ruvo_event_loop_timer_stop(supervisor->battery_critical_timer);
        supervisor_warning(supervisor, SupervisorWarningTypeBatteryCritical, false);
        break;
    case SupervisorEventTypeBatteryLowStart:
        RUVO_LOG_I(TAG, "Battery low warning received");
        supervisor_warning(supervisor, SupervisorWarningTypeBatteryLow, true);
        // The banner removes itself: the one-shot timer posts BatteryLowStop after 5000 ms, unless
        // the power service does so earlier.
        ruvo_event_loop_timer_start(supervisor->battery_low_timer, SUPERVISOR_BATTERY_LOW_MS);
        break;
    case SupervisorEventTypeBatteryLowStop:
        RUVO_LOG_I(TAG, "Clearing battery low warning");
        ruvo_event_loop_timer_stop(supervisor->battery_low_timer);
        supervisor_warning(supervisor, SupervisorWarningTypeBatteryLow, false);
        break;
    case SupervisorEventTypeBatteryNotPresent:
        RUVO_LOG_I(TAG, "Battery not present warning received");
        supervisor_warning(supervisor, SupervisorWarningTypeBatteryNotReady, true);
        break;
    case SupervisorEventTypeBatteryPresent:
        RUVO_LOG_I(TAG, "Battery present event received");
        supervisor_warning(supervisor, SupervisorWarningTypeBatteryNotReady, false);
        break;
    case SupervisorEventTypeTickToDie:
        supervisor_tick_to_die(supervisor);
        break;
    case SupervisorEventTypeIntercomError:
        supervisor_intercom_error(supervisor, event->message);
        // The handler has freed the string, so the caller's event must not keep the pointer.
        event->message = NULL;
        break;
    case SupervisorEventTypeOKPressed: {
        RUVO_LOG_I(TAG, "OK pressed event received");
        gui_lock(supervisor->gui.gui);
        // Read when the event is handled, not when the key was pressed, so it belongs to the
        // warning showing now and is NULL if that one has no action.
        SupervisorOkCallback callback = supervisor->gui.ok_callback;
        // Released before the action runs, because the action takes the GUI lock itself to set its
        // progress text and then works for a long time.
        gui_unlock(supervisor->gui.gui);
        if (callback)
            callback(supervisor);
        break;
    }
    default:
        ruvo_crash("Invalid event type");
    }
}

static void supervisor_queue_callback(void* object, void* context) {
    Supervisor* supervisor = (Supervisor*)context;
    SupervisorEvent event;
    // Takes one event per call without waiting. The loop calls this when the queue has something
    // to read and nothing else reads from it, so an empty queue counts as a broken invariant.
    ruvo_check(ruvo_message_queue_get((RuvoMessageQueue*)object, &event, 0) == RuvoStatusOk);
    supervisor_handle_event(supervisor, &event);
}

// For other threads only: it waits as long as needed for a free slot, so no battery change is
// lost. On the service thread, which empties the queue, that wait would never end.
static void supervisor_post(Supervisor* supervisor, SupervisorEventType type) {
    SupervisorEvent event = {.type = type, .message = NULL};
    ruvo_check(
        ruvo_message_queue_put(supervisor->message_queue, &event, RuvoWaitForever) == RuvoStatusOk
    );
}

/* From the loop's own timers: the thread must not wait on its own full queue, so an event it
 * cannot queue is handled at once. */
static void supervisor_post_from_loop(Supervisor* supervisor, SupervisorEventType type) {
    SupervisorEvent event = {.type = type, .message = NULL};
    if (ruvo_message_queue_put(supervisor->message_queue, &event, 0) != RuvoStatusOk)
        supervisor_handle_event(supervisor, &event);
}

// Ends the banner through the same event as the power service, so both paths clear the warning in
// one place.
static void supervisor_battery_low_timer_callback(void* context) {
    supervisor_post_from_loop((Supervisor*)context, SupervisorEventTypeBatteryLowStop);
}

static void supervisor_battery_critical_timer_callback(void* context) {
    supervisor_post_from_loop((Supervisor*)context, SupervisorEventTypeTickToDie);
}

/* Power service thread: battery states become queued events, everything else is ignored. */
static void supervisor_power_callback(const void* message, void* context) {
    Supervisor* supervisor = (Supervisor*)context;
    const PowerEvent* event = (const PowerEvent*)message;
    switch (event->type) {
    case PowerEventBatteryLowStart:
        supervisor_post(supervisor, SupervisorEventTypeBatteryLowStart);
        break;
    case PowerEventBatteryLowStop:
        supervisor_post(supervisor, SupervisorEventTypeBatteryLowStop);
        break;
    case PowerEventBatteryCriticalStart:
        supervisor_post(supervisor, SupervisorEventTypeBatteryCriticalStart);
        break;
    case PowerEventBatteryCriticalStop:
        supervisor_post(supervisor, SupervisorEventTypeBatteryCriticalStop);
        break;
    case PowerEventBatteryNotPresent:
        supervisor_post(supervisor, SupervisorEventTypeBatteryNotPresent);
        break;
    case PowerEventBatteryPresent:
        supervisor_post(supervisor, SupervisorEventTypeBatteryPresent);
        break;
    default:
        break;
    }
}

/* Intercom thread: a given-up link republishes its error every few seconds, so one that finds
 * the queue full is dropped rather than holding that thread. */
static void supervisor_intercom_callback(const void* message, void* context) {
    Supervisor* supervisor = (Supervisor*)context;
    const IntercomEvent* event = (const IntercomEvent*)message;
    if (event->type != IntercomEventTypeError)
        return;
    // The queued event owns this string. The handler frees it after a successful put; if the put
    // fails, it is still ours and is freed below.
    SupervisorEvent queued = {
        .type = SupervisorEventTypeIntercomError,
        .message = ruvo_string_alloc_set_str(event->message ? event->message : ""),
    };
    if (ruvo_message_queue_put(supervisor->message_queue, &queued, 0) != RuvoStatusOk)
        ruvo_string_free(queued.message);
}

/* GUI thread, System layer. */
static bool supervisor_input_callback(const InputEvent* event, void* context) {
    Supervisor* supervisor = (Supervisor*)context;
    // Only the press is turned into an event, so holding and releasing OK cannot trigger the
    // action a second time.
    if (supervisor->gui.ok_callback && event->key == InputKeyOk && event->type == InputTypePress) {
        SupervisorEvent queued = {.type = SupervisorEventTypeOKPressed, .message = NULL};
        // Does not wait, so a press that finds the queue full is dropped. Waiting with the GUI
        // lock held could deadlock, since the thread that empties the queue needs that lock.
        ruvo_message_queue_put(supervisor->message_queue, &queued, 0);
        return true;
    }
    // Covers other keys and other OK events: true under the format prompts, false under the
    // battery low and battery critical warnings.
    return supervisor->gui.input_locked;
}

/* ---- start ---- */

static void supervisor_check_storage(Supervisor* supervisor) {
    // Any status other than FSE_OK counts as a bad partition. At most one of the three storage
    // warnings is set, and no event clears it; with both partitions bad, the single repartition
    // prompt replaces two separate ones.
    const bool backup = storage_sd_status(STORAGE_BKP_PATH_PREFIX) == FSE_OK;
    const bool external = storage_sd_status(STORAGE_EXT_PATH_PREFIX) == FSE_OK;
    if (!backup && !external) {
        RUVO_LOG_E(TAG, "No partitions found");
        supervisor_warning(supervisor, SupervisorWarningTypeStorageNoPartitions, true);
    } else if (!backup) {
        RUVO_LOG_E(TAG, "Backup partition not found");
        supervisor_warning(supervisor, SupervisorWarningTypeStorageNoBackup, true);
    } else if (!external) {
        RUVO_LOG_E(TAG, "External partition not found");
        supervisor_warning(supervisor, SupervisorWarningTypeStorageNoExternal, true);
    } else {
        RUVO_LOG_I(TAG, "All partitions are OK");
    }
}

extern "C" int32_t supervisor_start(void* context) {
    (void)context;
    // Zeroed memory is the valid starting state: no warning bits, no labels, input unlocked and no
    // OK action.
    Supervisor* supervisor = (Supervisor*)calloc(1, sizeof(Supervisor));
    ruvo_check(supervisor);
    supervisor->event_loop = ruvo_event_loop_alloc();
    supervisor->message_queue =
        ruvo_message_queue_alloc(SUPERVISOR_QUEUE_SIZE, sizeof(SupervisorEvent));
    supervisor->battery_low_timer = ruvo_event_loop_timer_alloc(
        supervisor->event_loop,
        supervisor_battery_low_timer_callback,
        RuvoEventLoopTimerTypeOnce,
        supervisor
    );
    // Periodic, because each expiry is one step of the countdown; the low-battery timer above
    // fires once per start.
    supervisor->battery_critical_timer = ruvo_event_loop_timer_alloc(
        supervisor->event_loop,
        supervisor_battery_critical_timer_callback,
        RuvoEventLoopTimerTypePeriodic,
        supervisor
    );
    ruvo_event_loop_subscribe_message_queue(
        supervisor->event_loop,
        supervisor->message_queue,
        RuvoEventLoopEventIn,
        supervisor_queue_callback,
        supervisor
    );

    /* The power hub first: the GUI starts much later, and a battery state published meanwhile
     * then waits in the queue instead of being lost. */
    supervisor->power = (Power*)ruvo_record_open(RECORD_POWER);
    ruvo_pubsub_subscribe(power_get_pubsub(supervisor->power), supervisor_power_callback, supervisor);
    supervisor->gui.gui = (Gui*)ruvo_record_open(RECORD_GUI);
    supervisor->storage = (Storage*)ruvo_record_open(RECORD_STORAGE);
    supervisor->intercom = (Intercom*)ruvo_record_open("intercom");
    ruvo_pubsub_subscribe(
        intercom_get_pubsub(supervisor->intercom), supervisor_intercom_callback, supervisor
    );
    // Input can arrive from here on, before the loop runs. With no warning set yet, the callback
    // returns false and queues nothing.
    gui_layer_add_input_callback(
        gui_get_layer(supervisor->gui.gui, GuiLayerIdSystem), supervisor_input_callback, supervisor
    );

    // Asks for the present state, since the subscription reports only what is published after it.
    // Later present and not-present events change the same warning bit.
    if (!power_is_battery_ready(supervisor->power))
        supervisor_warning(supervisor, SupervisorWarningTypeBatteryNotReady, true);
    supervisor_check_storage(supervisor);

    // Events queued during start-up are handled only from here, when the GUI and power handles
    // that the handlers use have been filled in.
    ruvo_event_loop_run(supervisor->event_loop);
    return 0;
}
