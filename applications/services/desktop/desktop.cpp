/*
 * Keeps an application running to match the device's switch, and swaps it on request, on a switch
 * move or when it ends. Other threads only post to two queues or take the exit semaphore; the
 * event loop on the desktop's thread does the work. A swap shows the overlay, warns the running
 * application, stops it, waits for its end and then starts current_request. After a start,
 * current_request goes back to the switch position's default, so a requested application runs once
 * and the default follows it. The pin flag and switch direction are atomic because other threads
 * use them.
 */
#include "desktop_i.h"

#include <stdlib.h>
#include <string.h>

#include "core/check.h"
#include "core/log.h"
#include "core/pubsub.h"
#include "core/record.h"
#include "core/thread.h"

#define TAG "Desktop"

/* The application that cannot itself be shown when it fails to start. */
#define DESKTOP_MESSAGE_APP "message"

// Indexed by switch position, so the rows must keep the order of the switch keys from InputKeyZolt
// to InputKeySettings.
const DesktopDefaultApp desktop_default_apps[5] = {
    {"zolt", NULL},      /* Zolt */
    {"custom", NULL},    /* Status */
    {"soft_off", NULL},  /* Off */
    {"apps_menu", NULL}, /* Apps */
    {"settings", NULL},  /* Settings */
};

static DesktopStartRequest* desktop_request_alloc(const char* name, const char* args) {
    DesktopStartRequest* request = (DesktopStartRequest*)malloc(sizeof(DesktopStartRequest));
    request->name = ruvo_string_alloc_set_str(name);
    // NULL args are stored as an empty string, so both strings can be used and freed without a
    // test; desktop_start_current turns empty back into NULL.
    request->args = ruvo_string_alloc_set_str(args ? args : "");
    return request;
}

static void desktop_request_free(DesktopStartRequest* request) {
    ruvo_string_free(request->name);
    ruvo_string_free(request->args);
    free(request);
}

// Rewrites current_request in place from the row for the current switch position, so what runs
// next follows the switch unless a new request arrives.
static void desktop_request_set_default(Desktop* desktop) {
    const DesktopDefaultApp* app = &desktop_default_apps[desktop->switch_pos];
    ruvo_string_set_str(desktop->current_request->name, app->name);
    ruvo_string_set_str(desktop->current_request->args, app->args ? app->args : "");
}

/* ---- any thread ---- */

bool desktop_replace_current_app(Desktop* desktop, const char* name, const char* args) {
    ruvo_check(desktop);
    ruvo_check(name);
    DesktopStartRequest* request = desktop_request_alloc(name, args);
    // The queue holds just the pointer. Once it is put, the request belongs to
    // desktop_start_queue_callback, which frees it; if the queue is full it is freed here and the
    // caller gets false without waiting.
    if (ruvo_message_queue_put(desktop->start_queue, &request, 0) != RuvoStatusOk) {
        desktop_request_free(request);
        return false;
    }
    return true;
}

// While pinned, switch moves are ignored in the input callback; desktop_replace_current_app does
// not look at the flag and still works.
void desktop_pin_current_app(Desktop* desktop, bool pin) {
    ruvo_check(desktop);
    __atomic_store_n(&desktop->pin_current_app, pin, __ATOMIC_RELAXED);
}

DesktopSwitchDirection desktop_get_switch_direction(Desktop* desktop) {
    ruvo_check(desktop);
    /* Asked from the application's thread while the desktop's thread may note a move. */
    return (DesktopSwitchDirection)__atomic_load_n(&desktop->switch_direction, __ATOMIC_RELAXED);
}

/* Input service thread: only queues the position. */
static void desktop_input_callback(const void* message, void* context) {
    Desktop* desktop = (Desktop*)context;
    const InputEvent* event = (const InputEvent*)message;
    if (event->type != InputTypePress || event->key < InputKeyZolt || event->key > InputKeySettings)
        return;
    if (__atomic_load_n(&desktop->pin_current_app, __ATOMIC_RELAXED))
        return;
    // Turns the key into a table index: InputKeyZolt gives 0, the "zolt" row. The range test above
    // keeps the difference from going negative.
    uint8_t position = (uint8_t)(event->key - InputKeyZolt);
    // Waits for room instead of giving up, because a lost move would leave the desktop on a
    // position the switch has already left.
    ruvo_check(
        ruvo_message_queue_put(desktop->input_queue, &position, RuvoWaitForever) == RuvoStatusOk
    );
}

/* Loader thread: the end is handled on the desktop's thread, which gives the semaphore back. */
static void desktop_loader_callback(const void* message, void* context) {
    Desktop* desktop = (Desktop*)context;
    const LoaderEvent* event = (const LoaderEvent*)message;
    if (event->type != LoaderEventTypeApplicationStopped)
        return;
    // Takes the semaphore's single token, which makes the event loop run desktop_exit_callback. If
    // a second application stops before the first end is handled, this waits until the token is
    // back.
    ruvo_check(ruvo_semaphore_acquire(desktop->exit_semaphore, RuvoWaitForever) == RuvoStatusOk);
}

/* ---- desktop thread ---- */

static void desktop_start_interaction(Desktop* desktop) {
    ruvo_log_print_format(RuvoLogLevelDebug, TAG, "Switch interaction started");
    // Uses switch_direction as the transition, so a caller reacting to a move must store the new
    // direction first.
    desktop_overlay_show(desktop->overlay, (DesktopOverlayTransitionType)desktop->switch_direction);
    // Only a warning to the running application; the stop itself comes later, from
    // desktop_replace.
    loader_send_signal(desktop->loader, RuvoSignalAboutToExit, NULL);
}

static DesktopOverlayTransitionType desktop_hide_type(Desktop* desktop) {
    if (desktop->switch_pos == InputSwitchPositionOff)
        return DesktopOverlayTransitionTypeNone;
    return (DesktopOverlayTransitionType)desktop->switch_direction;
}

static void desktop_start_current(Desktop* desktop) {
    DesktopStartRequest* request = desktop->current_request;
    ruvo_check(!ruvo_string_empty(request->name));
    const char* name = ruvo_string_get_cstr(request->name);
    // An empty string means no arguments, which the loader is given as NULL.
    const char* args = ruvo_string_empty(request->args) ? NULL : ruvo_string_get_cstr(request->args);
    if (args) {
        ruvo_log_print_format(
            RuvoLogLevelDebug, TAG, "Starting application '%s' with args '%s'", name, args
        );
    } else {
        ruvo_log_print_format(RuvoLogLevelDebug, TAG, "Starting application '%s' with no args", name);
    }

    LoaderStatus status = loader_start(desktop->loader, name, args, desktop->error_message);
    if (status == LoaderStatusOk) {
        ruvo_log_print_format(RuvoLogLevelDebug, TAG, "Switch interaction finished");
        // The overlay goes away only once the new application has started. On an error it stays
        // up, and desktop_start_queue_callback then takes its branch without the start delay for
        // the queued message.
        desktop_overlay_hide(desktop->overlay, desktop_hide_type(desktop));
        return;
    }

    const char* error = ruvo_string_get_cstr(desktop->error_message);
    ruvo_log_print_format(RuvoLogLevelDebug, TAG, "Error starting app: %s", error);
    if (strcmp(name, DESKTOP_MESSAGE_APP) == 0) {
        /* Queuing "message" again would fail the same way for ever under the overlay. */
        ruvo_log_print_format(RuvoLogLevelError, TAG, "Cannot show the start error: %s", error);
        desktop_overlay_hide(desktop->overlay, DesktopOverlayTransitionTypeNone);
        // name points into the string that this overwrites, so it must not be used afterwards.
        // Nothing is started here; the default waits for the next request, switch move or
        // application end.
        desktop_request_set_default(desktop);
        return;
    }
    desktop_replace_current_app(desktop, DESKTOP_MESSAGE_APP, error);
}

// Works in up to two passes. If an application is running, the first pass only stops it; its end
// comes back through desktop_exit_callback, which calls this again, and the loader then reports
// that nothing is running and current_request is started.
static void desktop_replace(Desktop* desktop) {
    /* A replace that comes before the pending start's timer does that start's work: left
     * running, the timer would stop the application this one starts. */
    ruvo_event_loop_timer_stop(desktop->start_timer);
    switch (loader_stop(desktop->loader)) {
    case LoaderStatusOk:
        /* The end arrives through the exit semaphore. */
        break;
    case LoaderStatusErrorAppNotRunning:
        desktop_start_current(desktop);
        // Must follow the start, which still needs the requested name. If "message" was started
        // with the switch on Apps, current_request now holds "apps_menu", which runs when the
        // message ends.
        desktop_request_set_default(desktop);
        break;
    case LoaderStatusErrorInternal:
        ruvo_crash("Update app to support signals");
    default:
        ruvo_crash("Unexpected loader status");
    }
}

static void desktop_input_queue_callback(void* object, void* context) {
    Desktop* desktop = (Desktop*)context;
    uint8_t position;
    while (ruvo_message_queue_get((RuvoMessageQueue*)object, &position, 0) == RuvoStatusOk) {
        // Compared with the old position, so this has to come before switch_pos is updated: 1 to 3
        // is Down, 3 to 1 is Up, and an unchanged position counts as Up.
        __atomic_store_n(
            &desktop->switch_direction,
            position > desktop->switch_pos ? DesktopSwitchDirectionDown : DesktopSwitchDirectionUp,
            __ATOMIC_RELAXED
        );
        // With several moves in a row, the first shows the overlay and warns the application; the
        // rest only update direction and position.
        if (!desktop_overlay_show_requested(desktop->overlay))
            desktop_start_interaction(desktop);
        desktop->switch_pos = (InputSwitchPosition)position;
        ruvo_log_print_format(RuvoLogLevelDebug, TAG, "Switch position updated");
    }
    // Started after each batch of moves, so the application is chosen from where the switch comes
    // to rest, not from the positions it passes.
    ruvo_event_loop_timer_start(desktop->switch_timer, DESKTOP_SWITCH_DELAY_MS);
}

static void desktop_switch_timer_callback(void* context) {
    Desktop* desktop = (Desktop*)context;
    // Guards the table index below.
    ruvo_check(desktop->switch_pos <= InputSwitchPositionSettings);
    const DesktopDefaultApp* app = &desktop_default_apps[desktop->switch_pos];
    // Goes through the start queue like a request from any other thread, so both kinds follow the
    // same path.
    desktop_replace_current_app(desktop, app->name, app->args);
}

static void desktop_start_queue_callback(void* object, void* context) {
    Desktop* desktop = (Desktop*)context;
    DesktopStartRequest* request;
    // Empties the queue and keeps the newest request: of three waiting, the first two are freed
    // and the third becomes current_request.
    while (ruvo_message_queue_get((RuvoMessageQueue*)object, &request, 0) == RuvoStatusOk) {
        desktop_request_free(desktop->current_request);
        desktop->current_request = request;
    }
    if (!desktop_overlay_show_requested(desktop->overlay)) {
        desktop_start_interaction(desktop);
        // Gives the application DESKTOP_START_DELAY_MS between the exit signal and the stop. With
        // the overlay already up, that signal has been sent, and the replacement goes ahead at
        // once.
        ruvo_event_loop_timer_start(desktop->start_timer, DESKTOP_START_DELAY_MS);
    } else {
        desktop_replace(desktop);
    }
}

static void desktop_start_timer_callback(void* context) {
    desktop_replace((Desktop*)context);
}

static void desktop_exit_callback(void* object, void* context) {
    Desktop* desktop = (Desktop*)context;
    if (!desktop_overlay_show_requested(desktop->overlay)) {
        /* It ended by itself. */
        desktop_start_interaction(desktop);
        ruvo_event_loop_timer_start(desktop->start_timer, DESKTOP_START_DELAY_MS);
    } else {
        desktop_replace(desktop);
    }
    // Gives the token back only after the end has been handled; the loader's callback needs it to
    // report the next one.
    ruvo_check(ruvo_semaphore_release((RuvoSemaphore*)object) == RuvoStatusOk);
}

static Desktop* desktop_alloc(void) {
    Desktop* desktop = (Desktop*)malloc(sizeof(Desktop));
    desktop->event_loop = ruvo_event_loop_alloc();
    // Starts with its token available, so the Out event subscribed below stays quiet until the
    // loader's callback takes it.
    desktop->exit_semaphore = ruvo_semaphore_alloc(1, 1);
    desktop->input_queue = ruvo_message_queue_alloc(DESKTOP_INPUT_QUEUE_SIZE, sizeof(uint8_t));
    desktop->start_queue =
        ruvo_message_queue_alloc(DESKTOP_START_QUEUE_SIZE, sizeof(DesktopStartRequest*));
    desktop->switch_timer = ruvo_event_loop_timer_alloc(
        desktop->event_loop, desktop_switch_timer_callback, RuvoEventLoopTimerTypeOnce, desktop
    );
    desktop->start_timer = ruvo_event_loop_timer_alloc(
        desktop->event_loop, desktop_start_timer_callback, RuvoEventLoopTimerTypeOnce, desktop
    );
    desktop->error_message = ruvo_string_alloc();
    desktop->loader = (Loader*)ruvo_record_open(RECORD_LOADER);
    desktop->overlay = desktop_overlay_alloc();
    Input* input = (Input*)ruvo_record_open(RECORD_INPUT);
    // An empty placeholder: desktop_request_set_default writes into this request and
    // desktop_start_queue_callback frees it, so it must exist before either runs.
    desktop->current_request = desktop_request_alloc("", NULL);
    // Both flags are set before the input subscription, since the input callback may read the pin
    // flag from its own thread right away.
    __atomic_store_n(&desktop->switch_direction, DesktopSwitchDirectionUp, __ATOMIC_RELAXED);
    __atomic_store_n(&desktop->pin_current_app, false, __ATOMIC_RELAXED);
    /* Listening before reading: a move published between the read and the subscription would
     * be lost, and the switch's application never started. A move published before the read
     * is seen twice, which at worst starts the same application again. */
    ruvo_pubsub_subscribe(
        (RuvoPubSub*)ruvo_record_open(RECORD_INPUT_EVENTS), desktop_input_callback, desktop
    );
    desktop->switch_pos = input_get_absolute_state(input).switch_position;

    ruvo_event_loop_subscribe_message_queue(
        desktop->event_loop,
        desktop->input_queue,
        RuvoEventLoopEventIn,
        desktop_input_queue_callback,
        desktop
    );
    ruvo_event_loop_subscribe_message_queue(
        desktop->event_loop,
        desktop->start_queue,
        RuvoEventLoopEventIn,
        desktop_start_queue_callback,
        desktop
    );
    ruvo_event_loop_subscribe_semaphore(
        desktop->event_loop,
        desktop->exit_semaphore,
        RuvoEventLoopEventOut,
        desktop_exit_callback,
        desktop
    );
    // Subscribed before the first start, so the end of even a very short-lived application is
    // noticed.
    ruvo_pubsub_subscribe(loader_get_pubsub(desktop->loader), desktop_loader_callback, desktop);

    desktop_request_set_default(desktop);
    // If the loader is already locked, nothing is started here; current_request keeps the default
    // for the next replacement.
    if (!loader_is_locked(desktop->loader))
        desktop_start_current(desktop);
    return desktop;
}

int32_t desktop_srv(void* context) {
    (void)context;
    Desktop* desktop = desktop_alloc();
    // Published once desktop_alloc has finished, so other threads get a complete Desktop. Requests
    // made before the loop runs wait in the queue.
    ruvo_record_create(RECORD_DESKTOP, desktop);
    ruvo_event_loop_run(desktop->event_loop);
    return 0;
}
