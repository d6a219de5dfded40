/*
 * Counts intervals of work and rest on a dedicated thread that owns the timer's state. Each
 * request is packed into a message, put into a one-slot queue and answered by a handler on that
 * thread, while the caller blocks on a lock until the handler is done. The 1-second timer runs on
 * the same event loop, so ticks and requests take turns and the state needs no mutex. Events reach
 * the callback on that thread too, so a callback must not make a request. zolt_timer_alloc returns
 * only once the thread can take requests, and no request may overlap or follow zolt_timer_free.
 */
#include "zolt_timer_i.h"

#include <check.h>
#include <log.h>

#include <stdlib.h>

#define TAG "ZoltTimer"

#define ZOLT_TIMER_ADD_TIME_MIN_S 300
#define ZOLT_TIMER_ADD_TIME_MAX_S 86400
/* Remaining time of an Infinite timer turned into a Simple one. */
#define ZOLT_TIMER_INFINITE_TO_SIMPLE_S 300U

// Indexed by the enum values, so the order must follow ZoltTimerMode and ZoltTimerState; the
// Infinite mode is shown as "Off".
const char* const zolt_timer_mode_names[ZOLT_TIMER_MODE_COUNT] = {"Off", "Simple", "Interval"};
const char* const zolt_timer_state_names[ZOLT_TIMER_STATE_COUNT] = {"Idle", "Work", "Rest"};

const ZoltTimerConfig zolt_timer_config_default = {
    .mode = ZoltTimerModeInterval,
    .time_mn = 20,
    .work_time_mn = 20,
    .rest_time_mn = 5,
    .cycle_count = 3,
    .enable_intervals = true,
    .enable_autostart = false,
    .enable_demo_mode = false,
};

static const char* zolt_timer_get_state_name(ZoltTimerState state) {
    ruvo_check(state < ZOLT_TIMER_STATE_COUNT);
    return zolt_timer_state_names[state];
}

static const char* zolt_timer_get_mode_name(ZoltTimerMode mode) {
    ruvo_check(mode < ZOLT_TIMER_MODE_COUNT);
    return zolt_timer_mode_names[mode];
}

/* Notifications: the log line always, the callback when set. */

static void zolt_timer_notify(ZoltTimer* timer, const ZoltTimerEvent* event) {
    // Called in place on the engine thread, so a slow callback delays ticks and requests. The
    // event is a local of the notifier, so its pointer holds only during the call.
    if (timer->callback)
        timer->callback(event, timer->callback_context);
}

static void zolt_timer_notify_tick(ZoltTimer* timer) {
    ZoltTimerEvent event = {};
    event.type = ZoltTimerEventTypeTick;
    event.time = timer->time;
    zolt_timer_notify(timer, &event);
}

static void zolt_timer_notify_mode_changed(ZoltTimer* timer) {
    RUVO_LOG_D(TAG, "Mode changed: %s", zolt_timer_get_mode_name(timer->mode));
    ZoltTimerEvent event = {};
    event.type = ZoltTimerEventTypeModeChanged;
    event.mode = timer->mode;
    zolt_timer_notify(timer, &event);
}

static void zolt_timer_notify_state_changed(ZoltTimer* timer) {
    RUVO_LOG_D(TAG, "State changed: %s", zolt_timer_get_state_name(timer->state));
    ZoltTimerEvent event = {};
    event.type = ZoltTimerEventTypeStateChanged;
    event.state = timer->state;
    zolt_timer_notify(timer, &event);
}

static void zolt_timer_notify_interval_ended(ZoltTimer* timer) {
    RUVO_LOG_D(TAG, "Interval ended: %s", zolt_timer_get_state_name(timer->state));
    ZoltTimerEvent event = {};
    event.type = ZoltTimerEventTypeIntervalEnded;
    event.is_force_ended = timer->next_state_forced;
    zolt_timer_notify(timer, &event);
}

/* The rules of the count. */

static uint32_t zolt_timer_calc_remaining_time(const ZoltTimer* timer) {
    // Uses timer->mode, the mode of the running sequence, not config.mode, which may have been
    // changed since. Idle has no length and fails the check, so callers must rule it out first.
    switch (timer->state) {
    case ZoltTimerStateWork:
        return (timer->mode == ZoltTimerModeInterval ? timer->config.work_time_mn
                                                     : timer->config.time_mn) *
               60U;
    case ZoltTimerStateRest:
        return timer->config.rest_time_mn * 60U;
    default:
        ruvo_check(false);
        return 0;
    }
}

// Expects cycles_done to include the work that just ended: with cycle_count 2 the first work gives
// 1 < 2 and a rest follows, the second gives 2 < 2, which is false, and the sequence ends without
// a last rest.
static ZoltTimerState zolt_timer_calc_state(const ZoltTimer* timer) {
    switch (timer->state) {
    case ZoltTimerStateIdle:
        return ZoltTimerStateWork;
    case ZoltTimerStateWork:
        if (timer->mode == ZoltTimerModeInterval &&
            timer->cycles_done < timer->config.cycle_count) {
            return ZoltTimerStateRest;
        }
        return ZoltTimerStateIdle;
    case ZoltTimerStateRest:
        return ZoltTimerStateWork;
    default:
        ruvo_crash_fatal();
    }
}

// Judges by the state being left: leaving Idle resets the count, leaving a work adds one, leaving
// a rest keeps it.
static uint32_t zolt_timer_calc_cycles_done(const ZoltTimer* timer) {
    if (timer->state == ZoltTimerStateIdle || timer->mode != ZoltTimerModeInterval)
        return 0;
    if (timer->state == ZoltTimerStateWork)
        return timer->cycles_done + 1;
    return timer->cycles_done;
}

/* Demo mode counts in large steps, never past zero. */
static uint32_t zolt_timer_calc_delta(const ZoltTimer* timer) {
    const uint32_t remain = timer->time.remain_s;
    if (!timer->config.enable_demo_mode)
        return 1;
    // The comparisons are strict, so a step is always smaller than what remains until 1 is left:
    // 61 falls to 1, but 60 takes a step of 30.
    if (remain > 60)
        return 60;
    if (remain > 30)
        return 30;
    if (remain > 15)
        return 15;
    if (remain > 5)
        return 5;
    return 1;
}

/* (Re)starting discards the part of the second already counted. No 1-second timer runs in the
 * Infinite mode, but the interval counts as running. */
static void zolt_timer_start_timer(ZoltTimer* timer) {
    if (timer->mode != ZoltTimerModeInfinite) {
        ruvo_event_loop_timer_start(timer->timer, ZOLT_TIMER_TICK_INTERVAL);
    } else {
        ruvo_event_loop_timer_stop(timer->timer);
    }
    timer->timer_running = true;
}

static void zolt_timer_stop_timer(ZoltTimer* timer) {
    ruvo_event_loop_timer_stop(timer->timer);
    timer->timer_running = false;
}

void zolt_timer_next_state(ZoltTimer* timer, bool force) {
    ruvo_assert(timer);
    RUVO_LOG_I(TAG, "Current state: %s", zolt_timer_get_state_name(timer->state));
    // The count has to be updated while the old state is still in place, and the new state then
    // depends on the new count, so these two lines cannot be swapped.
    timer->cycles_done = zolt_timer_calc_cycles_done(timer);
    timer->state = zolt_timer_calc_state(timer);
    timer->next_state_forced = force;

    if (timer->state != ZoltTimerStateIdle) {
        timer->time.elapsed_s = 0;
        timer->time.remain_s = zolt_timer_calc_remaining_time(timer);
        // Start and skip pass force, which starts the interval even without autostart. This branch
        // sends State and Tick but no IntervalEnded.
        if (timer->config.enable_autostart || force) {
            zolt_timer_start_timer(timer);
            zolt_timer_notify_state_changed(timer);
            zolt_timer_notify_tick(timer);
            return;
        }
    }
    /* The sequence ended, or the next interval waits for the owner with its full length. */
    zolt_timer_stop_timer(timer);
    zolt_timer_notify_interval_ended(timer);
}

void zolt_timer_callback(void* context) {
    ruvo_assert(context);
    ZoltTimer* timer = (ZoltTimer*)context;
    // Zero stays visible for one period before the end: 60 s give 60 Ticks, the last with 0 left,
    // and the 61st call moves on to the next state.
    if (timer->time.remain_s != 0) {
        const uint32_t delta = zolt_timer_calc_delta(timer);
        timer->time.remain_s -= delta;
        timer->time.elapsed_s += delta;
        zolt_timer_notify_tick(timer);
    } else {
        zolt_timer_next_state(timer, false);
    }
}

// Changes the mode of the running sequence only; config.mode is left alone, so the next Start
// takes the configured mode again.
static void zolt_timer_infinite_to_simple(ZoltTimer* timer) {
    timer->mode = ZoltTimerModeSimple;
    timer->time.remain_s = ZOLT_TIMER_INFINITE_TO_SIMPLE_S;
    timer->time.elapsed_s = 0;
    zolt_timer_start_timer(timer);
    zolt_timer_notify_mode_changed(timer);
    zolt_timer_notify_state_changed(timer);
    zolt_timer_notify_tick(timer);
}

/* Request handlers, on the engine thread. */

static void zolt_timer_start_message_handler(ZoltTimer* timer, ZoltTimerMessageData* data) {
    (void)data;
    RUVO_LOG_I(TAG, "Starting");
    // The configured mode takes effect here only, while lengths, cycle count, autostart and demo
    // mode are read from the config when they are needed.
    timer->mode = timer->config.mode;
    zolt_timer_notify_mode_changed(timer);
    /* A rest left waiting belongs to an Interval sequence; in another mode it cannot resume. */
    if (timer->state == ZoltTimerStateRest && timer->mode != ZoltTimerModeInterval) {
        timer->state = ZoltTimerStateIdle;
    }
    // Also reached when the interval is running or paused: the time left is kept, but the current
    // second starts over.
    if (timer->state != ZoltTimerStateIdle) {
        zolt_timer_start_timer(timer);
        zolt_timer_notify_state_changed(timer);
        zolt_timer_notify_tick(timer);
        RUVO_LOG_I(TAG, "Resumed");
    } else {
        zolt_timer_next_state(timer, true);
        RUVO_LOG_I(TAG, "Started");
    }
}

static void zolt_timer_stop_message_handler(ZoltTimer* timer, ZoltTimerMessageData* data) {
    (void)data;
    zolt_timer_stop_timer(timer);
    timer->state = ZoltTimerStateIdle;
    RUVO_LOG_I(TAG, "Stopped");
}

static void zolt_timer_get_config_message_handler(ZoltTimer* timer, ZoltTimerMessageData* data) {
    *data->config = timer->config;
}

static void zolt_timer_set_config_message_handler(ZoltTimer* timer, ZoltTimerMessageData* data) {
    timer->config = *data->config_c;
}

static void zolt_timer_get_state_message_handler(ZoltTimer* timer, ZoltTimerMessageData* data) {
    *data->state = timer->state;
}

static void zolt_timer_get_time_message_handler(ZoltTimer* timer, ZoltTimerMessageData* data) {
    *data->time = timer->time;
}

static void zolt_timer_get_cycles_message_handler(ZoltTimer* timer, ZoltTimerMessageData* data) {
    data->cycles->done_count = timer->cycles_done;
    data->cycles->total_count = timer->config.cycle_count;
}

static void zolt_timer_set_callback_message_handler(ZoltTimer* timer, ZoltTimerMessageData* data) {
    timer->callback = data->callback_info->callback;
    timer->callback_context = data->callback_info->context;
}

static void zolt_timer_add_time_message_handler(ZoltTimer* timer, ZoltTimerMessageData* data) {
    // False when idle, paused or waiting for the owner; true in the Infinite mode, though no
    // 1-second timer runs there.
    if (!timer->timer_running)
        return;
    const int32_t minutes = data->add_time_mn;
    if (timer->mode == ZoltTimerModeInfinite) {
        if (minutes > 0)
            zolt_timer_infinite_to_simple(timer);
        return;
    }
    /* 64-bit, so that no number of minutes overflows; 0 minutes has no step to round to. */
    const int64_t step = (int64_t)minutes * 60;
    int64_t remain = (int64_t)timer->time.remain_s;
    if (step == 0)
        return;
    // Without this, the lower clamp would turn a subtraction into an addition: 299 s minus 5
    // minutes would become 300.
    if (step < 0 && remain < ZOLT_TIMER_ADD_TIME_MIN_S)
        return;
    // The remainder takes the sign of remain, which is never negative, so it is right for negative
    // steps too: 1199 % -300 is 299. Adding 5 minutes then gives 1199 + 300 - 299 = 1200, taking
    // them away 1199 - 299 = 900, and an exact multiple such as 1200 moves a whole step.
    const int64_t rest = remain % step;
    if (rest == 0) {
        remain += step;
    } else if (step > 0) {
        remain += step - rest;
    } else {
        remain -= rest;
    }
    if (remain < ZOLT_TIMER_ADD_TIME_MIN_S)
        remain = ZOLT_TIMER_ADD_TIME_MIN_S;
    if (remain > ZOLT_TIMER_ADD_TIME_MAX_S)
        remain = ZOLT_TIMER_ADD_TIME_MAX_S;
    timer->time.remain_s = (uint32_t)remain;
    zolt_timer_start_timer(timer);
    zolt_timer_notify_tick(timer);
    RUVO_LOG_I(TAG, "Interval override");
}

static void zolt_timer_toggle_message_handler(ZoltTimer* timer, ZoltTimerMessageData* data) {
    (void)data;
    /* Nothing to pause or resume without an interval. */
    if (timer->state == ZoltTimerStateIdle)
        return;
    if (timer->timer_running) {
        zolt_timer_stop_timer(timer);
        RUVO_LOG_I(TAG, "Paused");
    } else {
        // Also starts an interval that waits for the owner. Unlike Start, it sends neither State
        // nor Tick at once.
        zolt_timer_start_timer(timer);
        RUVO_LOG_I(TAG, "Resumed");
    }
}

static void zolt_timer_skip_message_handler(ZoltTimer* timer, ZoltTimerMessageData* data) {
    (void)data;
    // A paused or waiting interval cannot be skipped. In the Infinite and Simple modes a skip ends
    // the sequence, since only Interval has a rest.
    if (timer->timer_running)
        zolt_timer_next_state(timer, true);
}

// Indexed by message type, so the order must match ZoltTimerMessageType.
const ZoltTimerMessageHandler zolt_timer_message_handlers[ZoltTimerMessageTypeMax] = {
    zolt_timer_start_message_handler,
    zolt_timer_stop_message_handler,
    zolt_timer_get_config_message_handler,
    zolt_timer_set_config_message_handler,
    zolt_timer_get_state_message_handler,
    zolt_timer_get_time_message_handler,
    zolt_timer_get_cycles_message_handler,
    zolt_timer_set_callback_message_handler,
    zolt_timer_add_time_message_handler,
    zolt_timer_toggle_message_handler,
    zolt_timer_skip_message_handler,
};

/* The engine thread. */

static void zolt_timer_message_queue_callback(void* object, void* context) {
    ruvo_assert(context);
    ZoltTimer* timer = (ZoltTimer*)context;
    ruvo_assert(object == timer->message_queue);
    ZoltTimerMessage message;
    while (ruvo_message_queue_get(timer->message_queue, &message, 0) == RuvoStatusOk) {
        ruvo_assert(message.type < ZoltTimerMessageTypeMax);
        zolt_timer_message_handlers[message.type](timer, &message.data);
        // Unlock last: message.data may point into the caller's stack, and once released the
        // caller returns and frees the lock.
        ruvo_api_lock_unlock(message.lock);
    }
}

static int32_t zolt_timer_thread(void* context) {
    ZoltTimer* timer = (ZoltTimer*)context;
    timer->event_loop = ruvo_event_loop_alloc();
    timer->timer = ruvo_event_loop_timer_alloc(
        timer->event_loop, zolt_timer_callback, RuvoEventLoopTimerTypePeriodic, timer
    );
    timer->message_queue = ruvo_message_queue_alloc(1, sizeof(ZoltTimerMessage));
    timer->config = zolt_timer_config_default;
    ruvo_event_loop_subscribe_message_queue(
        timer->event_loop,
        timer->message_queue,
        RuvoEventLoopEventIn,
        zolt_timer_message_queue_callback,
        timer
    );
    // Releases zolt_timer_alloc, so everything a request touches has to exist by now, the default
    // config included.
    ruvo_api_lock_unlock(timer->ready);

    ruvo_event_loop_run(timer->event_loop);

    ruvo_event_loop_unsubscribe(timer->event_loop, timer->message_queue);
    ruvo_event_loop_timer_free(timer->timer);
    ruvo_event_loop_free(timer->event_loop);
    ruvo_message_queue_free(timer->message_queue);
    return 0;
}

ZoltTimer* zolt_timer_alloc(void) {
    // Zeroed memory gives the starting point: Idle, no callback, no timer running.
    ZoltTimer* timer = (ZoltTimer*)calloc(1, sizeof(ZoltTimer));
    ruvo_check(timer);
    timer->ready = ruvo_api_lock_alloc();
    timer->thread = ruvo_thread_alloc_ex(
        ZOLT_TIMER_THREAD_NAME, ZOLT_TIMER_THREAD_STACK_SIZE, zolt_timer_thread, timer
    );
    ruvo_thread_start(timer->thread);
    ruvo_api_lock_wait_and_free(timer->ready);
    timer->ready = NULL;
    return timer;
}

void zolt_timer_free(ZoltTimer* timer) {
    ruvo_assert(timer);
    // The thread frees its loop and queue itself, so it has to be joined before the memory goes.
    // Calling this on the engine thread would make it join itself.
    ruvo_event_loop_stop(timer->event_loop);
    ruvo_thread_join(timer->thread);
    ruvo_thread_free(timer->thread);
    free(timer);
}

static void zolt_timer_send_message(ZoltTimer* timer, ZoltTimerMessage* message) {
    /* The engine thread would wait on itself for ever. */
    if (ruvo_thread_get_current_id() == ruvo_thread_get_id(timer->thread)) {
        ruvo_crash("ZoltTimer request made on the engine thread");
    }
    message->lock = ruvo_api_lock_alloc();
    ruvo_check(
        ruvo_message_queue_put(timer->message_queue, message, RuvoWaitForever) == RuvoStatusOk
    );
    // Because the caller stays here until the handler has run, the message may carry pointers to
    // the caller's locals.
    ruvo_api_lock_wait_and_free(message->lock);
}

static void zolt_timer_send(ZoltTimer* timer, ZoltTimerMessageType type, ZoltTimerMessageData data) {
    ruvo_assert(timer);
    ZoltTimerMessage message = {.type = type, .data = data, .lock = NULL};
    zolt_timer_send_message(timer, &message);
}

// The engine copies both values, and events are sent on the same thread, so after the return the
// former callback is not called again.
void zolt_timer_set_callback(ZoltTimer* timer, ZoltTimerCallback callback, void* context) {
    const ZoltTimerCallbackInfo info = {.callback = callback, .context = context};
    zolt_timer_send(timer, ZoltTimerMessageTypeSetCallback, {.callback_info = &info});
}

ZoltTimerState zolt_timer_get_state(ZoltTimer* timer) {
    ZoltTimerState state = ZoltTimerStateIdle;
    zolt_timer_send(timer, ZoltTimerMessageTypeGetState, {.state = &state});
    return state;
}

void zolt_timer_get_cycles(ZoltTimer* timer, ZoltTimerCycles* cycles) {
    ruvo_assert(cycles);
    zolt_timer_send(timer, ZoltTimerMessageTypeGetCycles, {.cycles = cycles});
}

void zolt_timer_get_config(ZoltTimer* timer, ZoltTimerConfig* config) {
    ruvo_assert(config);
    zolt_timer_send(timer, ZoltTimerMessageTypeGetConfig, {.config = config});
}

void zolt_timer_set_config(ZoltTimer* timer, const ZoltTimerConfig* config) {
    ruvo_assert(config);
    zolt_timer_send(timer, ZoltTimerMessageTypeSetConfig, {.config_c = config});
}

void zolt_timer_start(ZoltTimer* timer) {
    zolt_timer_send(timer, ZoltTimerMessageTypeStart, {});
}

void zolt_timer_stop(ZoltTimer* timer) {
    zolt_timer_send(timer, ZoltTimerMessageTypeStop, {});
}

void zolt_timer_toggle(ZoltTimer* timer) {
    zolt_timer_send(timer, ZoltTimerMessageTypeToggle, {});
}

void zolt_timer_skip(ZoltTimer* timer) {
    zolt_timer_send(timer, ZoltTimerMessageTypeSkip, {});
}

void zolt_timer_add_time(ZoltTimer* timer, int32_t time_mn) {
    zolt_timer_send(timer, ZoltTimerMessageTypeAddTime, {.add_time_mn = time_mn});
}

// No end marker: the array has ZOLT_TIMER_MODE_COUNT entries, indexed by ZoltTimerMode.
const char* const* zolt_timer_get_mode_names(void) {
    return zolt_timer_mode_names;
}
