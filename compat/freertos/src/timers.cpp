/* Software timers and deferred function calls, served by the timer service task through its
 * command queue, as in the kernel. */

#include "kernel_internal.h"

#include <cstring>

#include "queue.h"
#include "timers.h"

namespace freertos_host {

// One software timer as the service task sees it. The public handle is the address of a
// StaticTimer_t that points back here, so this object sits on the heap even for statically created
// timers.
struct HostTimer {
    char name[configMAX_TASK_NAME_LEN] = {};
    TickType_t period = 0;
    bool auto_reload = false;
    void* id = nullptr;
    TimerCallbackFunction_t callback = nullptr;
    // True exactly while the timer has an entry in g_active; activate() and deactivate() keep the
    // two in step.
    bool active = false;
    // A 64-bit tick, so ordering in g_active stays correct after the 32-bit tick count wraps.
    uint64_t expiry = 0;
    // Valid only while active is true; it lets deactivate() erase this very entry among others
    // with an equal expiry.
    std::multimap<uint64_t, HostTimer*>::iterator it;
    StaticTimer_t* handle = nullptr;
    // Serves as the handle when the caller supplies no buffer, so that handle dies with the timer.
    StaticTimer_t own_handle{};
};

enum TimerCommandId : int32_t {
    CmdPendFunction = 0,
    CmdStart,
    CmdReset,
    CmdStop,
    CmdChangePeriod,
    CmdDelete,
};

// Queue items are copied as raw bytes, so this must stay trivially copyable. Timer commands leave
// function and parameter1 null; pended calls leave timer null and carry their second argument in
// value.
struct TimerCommand {
    int32_t id;
    uint32_t value; /* tick of the request, or the new period */
    HostTimer* timer;
    PendedFunction_t function;
    void* parameter1;
};

static StaticQueue_t g_command_queue_buffer;
static uint8_t g_command_storage[configTIMER_QUEUE_LENGTH * sizeof(TimerCommand)];
static QueueHandle_t g_command_queue = nullptr;
static std::once_flag g_init_once;
/* Active timers by expiry; equal expiries keep their insertion order. Guarded by g_mx. */
static std::multimap<uint64_t, HostTimer*>& g_active = *new std::multimap<uint64_t, HostTimer*>;
static TaskHandle_t g_timer_task = nullptr;

// Both the service task start and every send come through here, so timers can be created and
// commanded before the task exists; those commands stay queued until it runs.
void timers_init() {
    std::call_once(g_init_once, [] {
        g_command_queue = xQueueCreateStatic(
            configTIMER_QUEUE_LENGTH,
            sizeof(TimerCommand),
            g_command_storage,
            &g_command_queue_buffer
        );
    });
}

// Turns a handle back into its timer by checking the marker and back pointer that create_timer()
// stored.
static HostTimer* timer_of(TimerHandle_t handle) {
    configASSERT(handle);
    auto* st = reinterpret_cast<StaticTimer_t*>(handle);
    configASSERT(st->ulDummyMagic == kHandleMagic && st->pvDummyHost);
    return static_cast<HostTimer*>(st->pvDummyHost);
}

// Call with g_mx held. Does nothing on a dormant timer, whose iterator must not be used.
static void deactivate(HostTimer* timer) {
    if (timer->active) {
        g_active.erase(timer->it);
        timer->active = false;
    }
}

// Call with g_mx held. Dropping the old entry first keeps a timer in g_active at most once, so
// re-arming moves it instead of making it fire twice.
static void activate(HostTimer* timer, uint64_t expiry) {
    deactivate(timer);
    timer->expiry = expiry;
    timer->it = g_active.emplace(expiry, timer);
    timer->active = true;
}

/* Runs expired timers one at a time, without the kernel mutex held during a callback. */
static void process_expired() {
    for (;;) {
        HostTimer* timer;
        {
            Lock lk(g_mx);
            if (g_active.empty() || g_active.begin()->first > current_tick())
                return;
            timer = g_active.begin()->second;
            uint64_t expired_at = timer->expiry;
            // The timer is taken out or re-armed before its callback runs, so a stop command sent
            // from the callback is handled later and cancels the new expiry.
            deactivate(timer);
            if (timer->auto_reload)
                activate(timer, expired_at + timer->period);
        }
        // The pointer stays valid without the lock because timers are deleted in
        // process_command(), which runs on this same task.
        timer->callback(reinterpret_cast<TimerHandle_t>(timer->handle));
    }
}

// Runs on the service task only. A pended function is called before the lock is taken, and a timer
// callback that is already due is called after it is released, so both may use the timer API.
static void process_command(const TimerCommand& cmd) {
    if (cmd.id == CmdPendFunction) {
        cmd.function(cmd.parameter1, cmd.value);
        return;
    }
    HostTimer* timer = cmd.timer;
    bool call_now = false;
    {
        Lock lk(g_mx);
        switch (cmd.id) {
        case CmdStart:
        case CmdReset: {
            /* Relative to when the command was sent; an expiry already due fires at once. */
            const uint64_t now = current_tick();
            // The 32-bit subtraction gives the age of the command even across a tick wrap: if the
            // low half of now is 3 and value is 0xFFFFFFFE, the age is 5. Taking that from the
            // 64-bit now yields the full tick of the request.
            uint64_t sent = now - (uint32_t)((uint32_t)now - cmd.value);
            uint64_t expiry = sent + timer->period;
            if (expiry <= g_tick) {
                call_now = true;
                if (timer->auto_reload) {
                    // The due expiry is served by call_now, so the entry is for the one after it.
                    // A request at tick 100 with period 10, handled at 112, calls back now and
                    // arms 120.
                    activate(timer, expiry + timer->period);
                } else {
                    // A restarted one-shot may still have its earlier entry in the map; without
                    // this it would fire a second time.
                    deactivate(timer);
                }
            } else {
                activate(timer, expiry);
            }
            break;
        }
        case CmdStop:
            deactivate(timer);
            break;
        case CmdChangePeriod:
            timer->period = cmd.value;
            // This also starts a dormant timer. The new period counts from the tick of handling,
            // since value carries the period and not the time of the request.
            activate(timer, current_tick() + cmd.value);
            break;
        case CmdDelete:
            /* The caller may already reuse a static control block: leave it untouched. */
            deactivate(timer);
            delete timer;
            // call_now is still false here, so the callback step below does not touch the deleted
            // timer.
            timer = nullptr;
            break;
        default:
            break;
        }
    }
    if (call_now)
        timer->callback(reinterpret_cast<TimerHandle_t>(timer->handle));
}

// Alternates between running due timers and waiting for commands, sleeping no longer than the time
// to the nearest expiry. The lock is released before the wait, and a command sent in between is
// not lost because it is already in the queue.
static void timer_task_main(void*) {
    for (;;) {
        process_expired();
        TickType_t wait;
        {
            Lock lk(g_mx);
            if (g_active.empty()) {
                // With no active timer only a command can create work.
                wait = portMAX_DELAY;
            } else {
                const uint64_t next = g_active.begin()->first, now = current_tick();
                // The comparison guards the unsigned subtraction: next 100 and now 103 must give
                // 0, not a huge wait.
                wait = next <= now ? 0 : (TickType_t)(next - now);
            }
        }
        TimerCommand cmd;
        if (xQueueReceive(g_command_queue, &cmd, wait) == pdPASS) {
            process_command(cmd);
            // Takes the rest of the backlog without waiting, so the next sleep is computed from
            // the state after all of it.
            while (xQueueReceive(g_command_queue, &cmd, 0) == pdPASS)
                process_command(cmd);
        }
    }
}

// The queue must exist before the task first reads it. The application supplies the control block
// and stack, which must outlive the task.
void timers_start_task() {
    timers_init();
    StaticTask_t* tcb;
    StackType_t* stack;
    uint32_t words;
    vApplicationGetTimerTaskMemory(&tcb, &stack, &words);
    g_timer_task = xTaskCreateStatic(
        timer_task_main,
        configTIMER_SERVICE_TASK_NAME,
        words,
        nullptr,
        configTIMER_TASK_PRIORITY,
        stack,
        tcb
    );
}

// The result tells only whether the command was queued, not whether it has been carried out. The
// queue takes a copy, so cmd may live on the caller's stack.
static BaseType_t
send_command(const TimerCommand& cmd, TickType_t ticks, bool from_isr, BaseType_t* woken) {
    timers_init();
    if (from_isr)
        return xQueueSendFromISR(g_command_queue, &cmd, woken);
    /* Before the scheduler runs, nothing may wait. */
    if (xTaskGetSchedulerState() != taskSCHEDULER_RUNNING)
        ticks = 0;
    return xQueueSend(g_command_queue, &cmd, ticks);
}

// The handle is checked here in the caller's context, so a bad one asserts at the call and not
// later in the service task.
static BaseType_t timer_command(
    TimerHandle_t handle,
    int32_t id,
    uint32_t value,
    TickType_t ticks,
    bool from_isr,
    BaseType_t* woken
) {
    TimerCommand cmd{};
    cmd.id = id;
    cmd.value = value;
    cmd.timer = timer_of(handle);
    return send_command(cmd, ticks, from_isr, woken);
}

static TimerHandle_t create_timer(
    const char* name,
    TickType_t period,
    BaseType_t auto_reload,
    void* id,
    TimerCallbackFunction_t callback,
    StaticTimer_t* st
) {
    // A zero period would re-arm an auto-reload timer at the same tick and keep process_expired()
    // looping forever.
    configASSERT(period > 0 && callback);
    timers_init();
    // Value initialisation zeroes name, so copying one byte less than its size always leaves a
    // terminator. The timer starts dormant and needs a start, reset or period change to run.
    auto* timer = new HostTimer();
    if (name)
        strncpy(timer->name, name, sizeof(timer->name) - 1);
    timer->period = period;
    timer->auto_reload = auto_reload != pdFALSE;
    timer->id = id;
    timer->callback = callback;
    if (!st)
        st = &timer->own_handle;
    st->pvDummyHost = timer;
    st->ulDummyMagic = kHandleMagic;
    timer->handle = st;
    return reinterpret_cast<TimerHandle_t>(st);
}

} // namespace freertos_host

using namespace freertos_host;

extern "C" {

TimerHandle_t xTimerCreateStatic(
    const char* const pcTimerName,
    const TickType_t xTimerPeriodInTicks,
    const BaseType_t xAutoReload,
    void* const pvTimerID,
    TimerCallbackFunction_t pxCallbackFunction,
    StaticTimer_t* pxTimerBuffer
) {
    configASSERT(pxTimerBuffer);
    return create_timer(
        pcTimerName, xTimerPeriodInTicks, xAutoReload, pvTimerID, pxCallbackFunction, pxTimerBuffer
    );
}

TimerHandle_t xTimerCreate(
    const char* const pcTimerName,
    const TickType_t xTimerPeriodInTicks,
    const BaseType_t xAutoReload,
    void* const pvTimerID,
    TimerCallbackFunction_t pxCallbackFunction
) {
    return create_timer(
        pcTimerName, xTimerPeriodInTicks, xAutoReload, pvTimerID, pxCallbackFunction, nullptr
    );
}

// The tick is read at the call, so time spent in the queue does not postpone the expiry.
BaseType_t xTimerStart(TimerHandle_t xTimer, TickType_t xTicksToWait) {
    return timer_command(xTimer, CmdStart, xTaskGetTickCount(), xTicksToWait, false, nullptr);
}

BaseType_t xTimerReset(TimerHandle_t xTimer, TickType_t xTicksToWait) {
    return timer_command(xTimer, CmdReset, xTaskGetTickCount(), xTicksToWait, false, nullptr);
}

BaseType_t xTimerStop(TimerHandle_t xTimer, TickType_t xTicksToWait) {
    return timer_command(xTimer, CmdStop, 0, xTicksToWait, false, nullptr);
}

BaseType_t
xTimerChangePeriod(TimerHandle_t xTimer, TickType_t xNewPeriod, TickType_t xTicksToWait) {
    configASSERT(xNewPeriod > 0);
    return timer_command(xTimer, CmdChangePeriod, xNewPeriod, xTicksToWait, false, nullptr);
}

BaseType_t xTimerDelete(TimerHandle_t xTimer, TickType_t xTicksToWait) {
    return timer_command(xTimer, CmdDelete, 0, xTicksToWait, false, nullptr);
}

BaseType_t xTimerStartFromISR(TimerHandle_t xTimer, BaseType_t* pxHigherPriorityTaskWoken) {
    return timer_command(
        xTimer, CmdStart, xTaskGetTickCountFromISR(), 0, true, pxHigherPriorityTaskWoken
    );
}

BaseType_t xTimerResetFromISR(TimerHandle_t xTimer, BaseType_t* pxHigherPriorityTaskWoken) {
    return timer_command(
        xTimer, CmdReset, xTaskGetTickCountFromISR(), 0, true, pxHigherPriorityTaskWoken
    );
}

BaseType_t xTimerStopFromISR(TimerHandle_t xTimer, BaseType_t* pxHigherPriorityTaskWoken) {
    return timer_command(xTimer, CmdStop, 0, 0, true, pxHigherPriorityTaskWoken);
}

BaseType_t xTimerChangePeriodFromISR(
    TimerHandle_t xTimer, TickType_t xNewPeriod, BaseType_t* pxHigherPriorityTaskWoken
) {
    configASSERT(xNewPeriod > 0);
    return timer_command(xTimer, CmdChangePeriod, xNewPeriod, 0, true, pxHigherPriorityTaskWoken);
}

BaseType_t xTimerPendFunctionCall(
    PendedFunction_t xFunctionToPend,
    void* pvParameter1,
    uint32_t ulParameter2,
    TickType_t xTicksToWait
) {
    TimerCommand cmd{};
    cmd.id = CmdPendFunction;
    cmd.function = xFunctionToPend;
    cmd.parameter1 = pvParameter1;
    cmd.value = ulParameter2;
    return send_command(cmd, xTicksToWait, false, nullptr);
}

BaseType_t xTimerPendFunctionCallFromISR(
    PendedFunction_t xFunctionToPend,
    void* pvParameter1,
    uint32_t ulParameter2,
    BaseType_t* pxHigherPriorityTaskWoken
) {
    TimerCommand cmd{};
    cmd.id = CmdPendFunction;
    cmd.function = xFunctionToPend;
    cmd.parameter1 = pvParameter1;
    cmd.value = ulParameter2;
    return send_command(cmd, 0, true, pxHigherPriorityTaskWoken);
}

void* pvTimerGetTimerID(const TimerHandle_t xTimer) {
    Lock lk(g_mx);
    return timer_of(xTimer)->id;
}

void vTimerSetTimerID(TimerHandle_t xTimer, void* pvNewID) {
    Lock lk(g_mx);
    timer_of(xTimer)->id = pvNewID;
}

// Reflects handled commands only: a start still waiting in the queue does not show yet.
BaseType_t xTimerIsTimerActive(TimerHandle_t xTimer) {
    Lock lk(g_mx);
    return timer_of(xTimer)->active ? pdTRUE : pdFALSE;
}

TickType_t xTimerGetPeriod(TimerHandle_t xTimer) {
    Lock lk(g_mx);
    return timer_of(xTimer)->period;
}

// Narrowed to the kernel's tick type. Stopping a timer does not clear the value, so it means
// something only while the timer is active.
TickType_t xTimerGetExpiryTime(TimerHandle_t xTimer) {
    Lock lk(g_mx);
    return (TickType_t)timer_of(xTimer)->expiry;
}

// The pointer leads into the timer itself and must not be used after the timer is deleted.
const char* pcTimerGetName(TimerHandle_t xTimer) {
    Lock lk(g_mx);
    return timer_of(xTimer)->name;
}

// Takes effect at once without a command; the flag is next read when the timer expires or is
// started.
void vTimerSetReloadMode(TimerHandle_t xTimer, const BaseType_t xAutoReload) {
    Lock lk(g_mx);
    timer_of(xTimer)->auto_reload = xAutoReload != pdFALSE;
}

// Null until timers_start_task() has run.
TaskHandle_t xTimerGetTimerDaemonTaskHandle(void) {
    return g_timer_task;
}

} // extern "C"
