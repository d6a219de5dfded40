/*
 * Carries requests from other threads through a one-slot queue to the loader thread, which alone
 * changes the state of the running application, so that state needs no lock. A caller puts
 * pointers to its own result variables into a LoaderMessage, and loader_send blocks it until the
 * handler has written them. A start launches the application's thread and returns; the thread's
 * end comes back through the same queue as AppClosed, whose handler frees what the start set up.
 * The queue is served only after the start hooks and the autorun start.
 */
#include "loader_i.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <applications.h>
#include <ruvo_hal_memory.h>
#include <ruvo_hal_power.h>
#include <velmora.h>

#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/memmgr.h"
#include "core/record.h"

#define TAG "Loader"

/* Searched in this order; the first row whose name or appid matches wins. */
static const struct {
    const VelmoraInternalApplication* rows;
    const size_t* count;
} loader_tables[] = {
    {VELMORA_SETTINGS_APPS, &VELMORA_SETTINGS_APPS_COUNT},
    {VELMORA_SYSTEM_APPS, &VELMORA_SYSTEM_APPS_COUNT},
    {VELMORA_DEBUG_APPS, &VELMORA_DEBUG_APPS_COUNT},
    {VELMORA_APPS, &VELMORA_APPS_COUNT},
};

/* ---- requests, on the caller's thread ---- */

static void loader_send(Loader* loader, LoaderMessage* message) {
    ruvo_check(loader);
    message->api_lock = ruvo_api_lock_alloc();
    ruvo_check(ruvo_message_queue_put(loader->queue, message, RuvoWaitForever) == RuvoStatusOk);
    ruvo_api_lock_wait_and_free(message->api_lock);
}

LoaderStatus loader_start(
    Loader* loader, const char* name, const char* args, RuvoString* error_message
) {
    ruvo_check(name);
    LoaderStatus status = LoaderStatusErrorInternal;
    LoaderMessage message = {};
    message.type = LoaderMessageTypeStart;
    message.start.name = name;
    message.start.args = args;
    message.start.error_message = error_message;
    message.status_value = &status;
    loader_send(loader, &message);
    return status;
}

LoaderStatus loader_stop(Loader* loader) {
    LoaderStatus status = LoaderStatusErrorInternal;
    LoaderMessage message = {};
    message.type = LoaderMessageTypeStop;
    message.status_value = &status;
    loader_send(loader, &message);
    return status;
}

bool loader_is_locked(Loader* loader) {
    bool locked = false;
    LoaderMessage message = {};
    message.type = LoaderMessageTypeIsLocked;
    message.bool_value = &locked;
    loader_send(loader, &message);
    return locked;
}

bool loader_get_application_name(Loader* loader, RuvoString* name) {
    ruvo_check(name);
    bool running = false;
    LoaderMessage message = {};
    message.type = LoaderMessageTypeGetApplicationName;
    message.application_name = name;
    message.bool_value = &running;
    loader_send(loader, &message);
    return running;
}

bool loader_send_signal(Loader* loader, uint32_t signal, void* arg) {
    bool handled = false;
    LoaderMessage message = {};
    message.type = LoaderMessageTypeSendCustomSignal;
    message.custom_signal.signal = signal;
    message.custom_signal.arg = arg;
    message.bool_value = &handled;
    loader_send(loader, &message);
    return handled;
}

// Skips the queue: the hub is made before the record is created and is not replaced later, so
// other threads can read it even while the hooks run.
RuvoPubSub* loader_get_pubsub(Loader* loader) {
    ruvo_check(loader);
    return loader->pubsub;
}

/* ---- the loader thread ---- */

static void loader_publish(Loader* loader, LoaderEventType type) {
    LoaderEvent event = {type};
    ruvo_pubsub_publish(loader->pubsub, &event);
}

// Needs a running application. The thread was given the row's name, so an application started by
// its appid still answers with its name.
static const char* loader_running_name(Loader* loader) {
    return ruvo_thread_get_name(ruvo_thread_get_id(loader->app.thread));
}

// Compares whole strings, case included: a settings row with the appid "x" hides a system row
// named "x".
static const VelmoraInternalApplication* loader_find(const char* name) {
    for (const auto& table : loader_tables) {
        for (size_t i = 0; i < *table.count; i++) {
            const VelmoraInternalApplication* row = &table.rows[i];
            if (strcmp(row->name, name) == 0 || strcmp(row->appid, name) == 0)
                return row;
        }
    }
    return NULL;
}

static LoaderStatus loader_refuse(RuvoString* error_message, LoaderStatus status, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Passes one refusal on in three ways: into error_message if given, into the log, and back as the
// return value. An unknown name "x" logs 'Status [3]: Application "x" not found'; without
// error_message only "Status [3]" is logged.
static LoaderStatus loader_refuse(RuvoString* error_message, LoaderStatus status, const char* format, ...) {
    if (error_message) {
        va_list args;
        va_start(args, format);
        ruvo_string_vprintf(error_message, format, args);
        va_end(args);
        ruvo_log_print_format(
            RuvoLogLevelError, TAG, "Status [%d]: %s", (int)status, ruvo_string_get_cstr(error_message)
        );
    } else {
        ruvo_log_print_format(RuvoLogLevelError, TAG, "Status [%d]", (int)status);
    }
    return status;
}

/* Told by the core runtime; Stopped arrives on the reaper thread. */
static void loader_thread_state_callback(RuvoThread* thread, RuvoThreadState state, void* context) {
    (void)thread;
    Loader* loader = (Loader*)context;
    if (state != RuvoThreadStateStopped)
        return;
    // The empty initializer leaves api_lock null, which tells loader_queue_callback that nobody
    // waits.
    LoaderMessage message = {};
    message.type = LoaderMessageTypeAppClosed;
    // Blocks while the slot is full instead of dropping the message: without it the loader would
    // stay locked for good.
    ruvo_check(ruvo_message_queue_put(loader->queue, &message, RuvoWaitForever) == RuvoStatusOk);
}

static LoaderStatus loader_start_row(Loader* loader, const VelmoraInternalApplication* row, const char* args) {
    ruvo_log_print_format(RuvoLogLevelInfo, TAG, "Starting %s", row->name);
    loader_publish(loader, LoaderEventTypeApplicationBeforeLoad);

    ruvo_check(loader->app.args == NULL);
    // The request's text is only borrowed until the caller is released, so the application gets a
    // copy, freed after its thread is joined. Null and empty text both reach it as a null context.
    if (args && args[0] != '\0')
        loader->app.args = strdup(args);

    RuvoThread* thread =
        ruvo_thread_alloc_ex(row->name, (uint32_t)row->stack_size, row->app, loader->app.args);
    ruvo_thread_set_appid(thread, row->appid);
    if (ruvo_hal_memory_get_heap_track_mode() != RuvoHalMemoryHeapTrackModeNone)
        ruvo_thread_enable_heap_trace(thread);
    else
        ruvo_thread_disable_heap_trace(thread);

    // The flag remembers whether an enter was made, so that the end makes one matching exit or
    // none.
    if (row->flags & VelmoraInternalApplicationFlagInsomniaSafe) {
        loader->app.insomniac = false;
    } else {
        ruvo_hal_power_insomnia_enter();
        loader->app.insomniac = true;
    }

    // Pointer and callback are set before the start: an application that returns at once could
    // otherwise end with no callback in place, and AppClosed would not be sent.
    loader->app.thread = thread;
    ruvo_thread_set_state_callback(thread, loader_thread_state_callback);
    ruvo_thread_set_state_context(thread, loader);
    ruvo_thread_start(thread);
    return LoaderStatusOk;
}

// Serves queued requests and the autorun application alike. The lock is checked before the name,
// so an unknown name gives ErrorAppStarted while something runs. A refusal publishes no event.
static LoaderStatus loader_do_start(
    Loader* loader, const char* name, const char* args, RuvoString* error_message
) {
    if (loader->app.thread) {
        return loader_refuse(
            error_message,
            LoaderStatusErrorAppStarted,
            "Loader is locked, please close the \"%s\" first",
            loader_running_name(loader)
        );
    }
    const VelmoraInternalApplication* row = loader_find(name);
    if (!row) {
        return loader_refuse(
            error_message, LoaderStatusErrorUnknownApp, "Application \"%s\" not found", name
        );
    }
    LoaderStatus status = loader_start_row(loader, row, args);
    if (error_message)
        ruvo_string_set_str(error_message, "App started");
    return status;
}

static void loader_handle_start(Loader* loader, LoaderMessage* message) {
    *message->status_value = loader_do_start(
        loader, message->start.name, message->start.args, message->start.error_message
    );
}

/* How long a stop is tried again while the app has no signal callback at all: an app takes
 * its signals from a moment after its thread starts (its loop or handler set up) until a moment
 * before it ends, and a stop that falls outside is no refusal. A callback that declines is.
 * Set-up reads the app's settings and images from the card, which on a busy or slow card takes
 * well over half a second; only an app that never takes signals is refused after this long. */
#define LOADER_STOP_RETRY_MS  5000U
#define LOADER_STOP_RETRY_GAP 5U

// Delivers the exit signal without waiting for the end. The thread pointer stays valid throughout,
// as only loader_handle_app_closed frees it and that runs on this same thread; for the same reason
// other requests wait while a stop is retried.
static void loader_handle_stop(Loader* loader, LoaderMessage* message) {
    LoaderStatus status;
    RuvoThread* thread = loader->app.thread;
    if (!thread) {
        status = LoaderStatusErrorAppNotRunning;
    } else {
        status = LoaderStatusErrorInternal;
        // Tries at 0, 5, 10 and so on up to 5000 ms: at most 1001 tries with 1000 pauses between
        // them.
        for (uint32_t waited = 0;; waited += LOADER_STOP_RETRY_GAP) {
            // Read before the signal and again after it. Present both times means the application
            // declined. Missing at either reading means it may have been setting up or leaving, so
            // the failed signal proves nothing and is tried again.
            const bool had_callback = ruvo_thread_get_signal_callback(thread) != NULL;
            if (ruvo_thread_signal(thread, RuvoSignalExit, NULL)) {
                status = LoaderStatusOk;
                break;
            }
            /* Ending by itself: the end arrives through the exit semaphore as for a stop. */
            const RuvoThreadState state = ruvo_thread_get_state(thread);
            if (state != RuvoThreadStateRunning && state != RuvoThreadStateStarting) {
                status = LoaderStatusOk;
                break;
            }
            if (had_callback && ruvo_thread_get_signal_callback(thread))
                break; /* declined */
            if (waited >= LOADER_STOP_RETRY_MS)
                break;
            ruvo_delay_ms(LOADER_STOP_RETRY_GAP);
        }
    }
    *message->status_value = status;
}

// Takes down what loader_start_row set up. The join comes first, as the application may read args
// until its thread is over, and the return code is read before the thread is freed. Clearing
// app.thread is what unlocks the loader.
static void loader_handle_app_closed(Loader* loader, LoaderMessage* message) {
    (void)message;
    RuvoThread* thread = loader->app.thread;
    ruvo_check(thread);
    ruvo_thread_join(thread);
    ruvo_log_print_format(
        RuvoLogLevelInfo, TAG, "App returned: %li", (long)ruvo_thread_get_return_code(thread)
    );
    free(loader->app.args);
    loader->app.args = NULL;
    if (loader->app.insomniac) {
        ruvo_hal_power_insomnia_exit();
        loader->app.insomniac = false;
    }
    ruvo_thread_free(thread);
    loader->app.thread = NULL;
    ruvo_log_print_format(
        RuvoLogLevelInfo, TAG, "Application stopped. Free heap: %zu", memmgr_get_free_heap()
    );
    // Comes last, so that subscribers find the state already cleared; they run inside this
    // handler, and queued requests wait for them.
    loader_publish(loader, LoaderEventTypeApplicationStopped);
}

static void loader_handle_is_locked(Loader* loader, LoaderMessage* message) {
    *message->bool_value = loader->app.thread != NULL;
}

static void loader_handle_get_application_name(Loader* loader, LoaderMessage* message) {
    bool running = loader->app.thread != NULL;
    if (running)
        ruvo_string_set_str(message->application_name, loader_running_name(loader));
    *message->bool_value = running;
}

static void loader_handle_send_custom_signal(Loader* loader, LoaderMessage* message) {
    bool handled = false;
    if (loader->app.thread) {
        handled = ruvo_thread_signal(
            loader->app.thread, message->custom_signal.signal, message->custom_signal.arg
        );
    }
    *message->bool_value = handled;
}

typedef void (*LoaderMessageHandler)(Loader* loader, LoaderMessage* message);

// Indexed by LoaderMessageType, so the order must follow the enum's numbers: IsLocked is 5 and
// thus the sixth entry. The two nulls fill the gap at 3 and 4.
static const LoaderMessageHandler loader_message_handlers[LoaderMessageTypeMax] = {
    loader_handle_start,                /* Start */
    loader_handle_stop,                 /* Stop */
    loader_handle_app_closed,           /* AppClosed */
    NULL,                               /* 3: sent by no operation */
    NULL,                               /* 4: sent by no operation */
    loader_handle_is_locked,            /* IsLocked */
    loader_handle_get_application_name, /* GetApplicationName */
    loader_handle_send_custom_signal,   /* SendCustomSignal */
};

static void loader_queue_callback(void* object, void* context) {
    Loader* loader = (Loader*)context;
    LoaderMessage message;
    ruvo_check(ruvo_message_queue_get((RuvoMessageQueue*)object, &message, 0) == RuvoStatusOk);
    // The cast turns a negative value into a large one, so one comparison covers both ends of the
    // table; the null entries are caught by the check on handler.
    ruvo_check((uint32_t)message.type < LoaderMessageTypeMax);
    LoaderMessageHandler handler = loader_message_handlers[message.type];
    ruvo_check(handler);
    handler(loader, &message);
    // Must follow the handler: once unlocked, the caller returns and the message's result pointers
    // lead to a stack frame that is gone.
    if (message.api_lock)
        ruvo_api_lock_unlock(message.api_lock);
}

static Loader* loader_alloc(void) {
    Loader* loader = (Loader*)malloc(sizeof(Loader));
    loader->event_loop = ruvo_event_loop_alloc();
    loader->queue = ruvo_message_queue_alloc(1, sizeof(LoaderMessage));
    loader->pubsub = ruvo_pubsub_alloc();
    ruvo_event_loop_subscribe_message_queue(
        loader->event_loop, loader->queue, RuvoEventLoopEventIn, loader_queue_callback, loader
    );
    return loader;
}

int32_t loader_srv(void* context) {
    (void)context;
    Loader* loader = loader_alloc();
    /* Created before the hooks: callers may open it and queue a request meanwhile. */
    ruvo_record_create(RECORD_LOADER, loader);

    ruvo_log_print_format(RuvoLogLevelInfo, TAG, "Executing system start hooks");
    velmora_run_on_system_start();
    ruvo_log_print_format(RuvoLogLevelInfo, TAG, "All start hooks returned");

    if (VELMORA_AUTORUN_APP_NAME[0] != '\0') {
        ruvo_log_print_format(RuvoLogLevelInfo, TAG, "Starting autorun app: %s", VELMORA_AUTORUN_APP_NAME);
        // Called directly, since loader_start would wait for a loop that does not run yet.
        // Requests made during the hooks are served after this, so a start among them is refused
        // while the autorun application runs.
        loader_do_start(loader, VELMORA_AUTORUN_APP_NAME, NULL, NULL);
    }

    ruvo_event_loop_run(loader->event_loop);
    return 0;
}
