/* Host port: the kernel lock, blocking and waking, interrupt context, critical sections and the
 * time source (kernel tick and fine clock) with its three modes. */

#include <pthread.h>
#include "kernel_internal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <sched.h>
#include <thread>
#include <unistd.h>

#include "freertos_host.h"

namespace freertos_host {

/* Kernel state is never destroyed: firmware threads outlive the process's static destructors. */
std::mutex& g_mx = *new std::mutex;
thread_local ThreadContext tctx;
std::atomic<uint64_t> g_tick{0};
bool g_scheduler_started = false;
std::vector<HostTask*>& g_tasks = *new std::vector<HostTask*>;

/* The kernel lock's owner. Taken by a compare-and-swap, with g_mx held or, when nothing has to
 * be done on the way in, without it; let go without g_mx. Every kernel call that finds it free
 * under g_mx runs as if it had come before a take that races with it: the taker reads kernel
 * state only under g_mx, after that call let go of it. */
static std::atomic<ThreadContext*> g_lock_owner{nullptr};
static std::condition_variable& g_lock_cv = *new std::condition_variable;
/* Contexts asleep (or about to be) in wait_lock_free: only then does a release need g_mx to
 * wake them. */
static std::atomic<int> g_lock_waiters{0};
static std::multimap<uint64_t, HostTask*>& g_timed = *new std::multimap<uint64_t, HostTask*>;

/* Tasks that are runnable (not blocked in the kernel): a manual tick step settles when it is 0. */
static int g_running = 0;
static std::condition_variable& g_settle_cv = *new std::condition_variable;

/* Real and scaled time: the tick follows the fine clock lazily. Every read brings it up to date
 * (waking what is due, in deadline order), and a task in a timed wait wakes itself at its
 * deadline's real time to do so, instead of a tick every millisecond. While a context holds the
 * kernel lock the tick stays where it was when the lock was taken, as the tick interrupt waits
 * for a critical section. */
static std::atomic<bool> g_lazy_ticks{false};
static std::condition_variable& g_ticker_cv = *new std::condition_variable;
static void catch_up_locked();
static std::chrono::steady_clock::time_point tick_time(uint64_t tick);

/* Frees the task of a host thread the kernel adopted, when that thread ends. */
struct AdoptedTaskRelease {
    bool armed = false;
    ~AdoptedTaskRelease() {
        HostTask* task = tctx.task;
        if (!armed || !task || !task->adopted)
            return;
        Lock lk(g_mx);
        if (task->waiting_on)
            std::erase(*task->waiting_on, task);
        if (task->in_timed)
            g_timed.erase(task->timed_it);
        task->own_tcb.pvDummyHost = nullptr;
        tctx.task = nullptr;
        lk.unlock();
        wait_pending_signals(task);
        delete task;
    }
};
static thread_local AdoptedTaskRelease t_adopted_release;

Lock::Lock(std::mutex& m) : std::unique_lock<std::mutex>(m) {
    tctx.mx_held++;
}

Lock::~Lock() {
    tctx.mx_held--;
}

CallLock::CallLock() : Lock(g_mx) {
    tctx.defer_wakes = true;
}

CallLock::~CallLock() {
    tctx.defer_wakes = false;
    if (owns_lock())
        unlock();
    signal_deferred_wakes();
}

void signal_deferred_wakes() {
    const int count = tctx.deferred_count;
    tctx.deferred_count = 0;
    for (int i = 0; i < count; i++) {
        HostTask* task = tctx.deferred[i];
        task->cv.notify_one();
        task->pending_signals.fetch_sub(1, std::memory_order_release);
    }
}

void wait_pending_signals(HostTask* task) {
    while (task->pending_signals.load(std::memory_order_acquire) != 0)
        sched_yield();
}

void assert_failed(const char* file, int line) {
    if (tctx.mx_held > 0) {
        tctx.mx_held = 0;
        g_mx.unlock();
    }
    vAssertCalled(file, line);
    for (;;)
        pause();
}

bool in_isr() {
    return tctx.in_isr;
}

static bool lock_held_elsewhere() {
    ThreadContext* owner = g_lock_owner.load();
    return owner && owner != &tctx;
}

static void wait_lock_free(Lock& lk) {
    while (lock_held_elsewhere()) {
        /* Counted before the owner is looked at again: a release either sees the count (and
         * takes g_mx to wake this context, which holds it until it sleeps) or this look sees
         * the lock free. */
        g_lock_waiters.fetch_add(1);
        if (lock_held_elsewhere())
            g_lock_cv.wait(lk);
        g_lock_waiters.fetch_sub(1);
    }
}

void mark_running(HostTask* task) {
    if (task->adopted || task->counted_running || !g_scheduler_started)
        return;
    task->counted_running = true;
    g_running++;
}

void mark_not_running(HostTask* task) {
    if (!task->counted_running)
        return;
    task->counted_running = false;
    g_running--;
    g_settle_cv.notify_all();
}

static void park_while_suspended(Lock& lk, HostTask* task) {
    while (task->suspended && !task->delete_requested) {
        task->state = HostTask::State::Suspended;
        task->woken = false;
        mark_not_running(task);
        while (!task->woken)
            task->cv.wait(lk);
        task->state = HostTask::State::Ready;
        wait_lock_free(lk);
    }
}

void enter_kernel(Lock& lk) {
    wait_lock_free(lk);
    HostTask* task = tctx.task;
    if (task && !task->adopted && !tctx.in_isr && tctx.lock_depth == 0) {
        if (task->delete_requested)
            exit_current_thread(lk);
        if (task->suspended)
            park_while_suspended(lk, task);
        if (task->delete_requested)
            exit_current_thread(lk);
    }
}

HostTask* current_task() {
    if (!tctx.task) {
        auto* task = new HostTask();
        task->adopted = true;
        snprintf(task->name, sizeof(task->name), "host");
        task->own_tcb.pvDummyHost = task;
        task->own_tcb.ulDummyMagic = kHandleMagic;
        task->handle = &task->own_tcb;
        tctx.task = task;
        t_adopted_release.armed = true; /* arms the guard's destructor for this thread */
    }
    return tctx.task;
}

HostTask* task_of(TaskHandle_t handle) {
    if (!handle)
        return current_task();
    auto* tcb = reinterpret_cast<StaticTask_t*>(handle);
    if (tcb->ulDummyMagic != kHandleMagic || !tcb->pvDummyHost)
        return nullptr;
    return static_cast<HostTask*>(tcb->pvDummyHost);
}

uint64_t current_tick() {
    if (g_lazy_ticks.load(std::memory_order_relaxed) && !g_lock_owner.load())
        catch_up_locked();
    return g_tick.load(std::memory_order_relaxed);
}

uint64_t deadline_after(TickType_t ticks) {
    if (ticks == portMAX_DELAY)
        return kForever;
    return current_tick() + ticks;
}

bool deadline_passed(uint64_t deadline) {
    return deadline != kForever && current_tick() >= deadline;
}

bool block_current(Lock& lk, WaitList* list, uint64_t deadline) {
    HostTask* task = current_task();
    configASSERT(!tctx.in_isr);
    /* Blocking while holding the kernel lock would stop the whole system. */
    configASSERT(tctx.lock_depth == 0);
    /* What this call woke before it has to wait must not wait for its return. */
    signal_deferred_wakes();
    if (deadline_passed(deadline))
        return false;
    task->woken = false;
    task->timed_out = false;
    if (list) {
        list->push_back(task);
        task->waiting_on = list;
    }
    if (deadline != kForever) {
        task->timed_it = g_timed.emplace(deadline, task);
        task->in_timed = true;
    }
    task->deadline = deadline;
    task->state = HostTask::State::Blocked;
    mark_not_running(task);
    while (!task->woken) {
        if (deadline == kForever || !g_lazy_ticks.load(std::memory_order_relaxed)) {
            task->cv.wait(lk);
            continue;
        }
        /* In real time a timed wait wakes itself at its tick and brings the tick up to date,
         * which wakes whatever is due in deadline order, this task with it: one host wake-up
         * where a ticker's would cost two. */
        if (task->cv.wait_until(lk, tick_time(deadline)) != std::cv_status::timeout)
            continue;
        if (lock_held_elsewhere()) {
            /* The tick waits for the critical section, as the tick interrupt would. */
            wait_lock_free(lk);
            continue;
        }
        catch_up_locked();
        if (!task->woken) /* the clock read just below the tick */
            task->cv.wait_for(lk, std::chrono::microseconds(20));
    }
    task->state = HostTask::State::Ready;
    wait_lock_free(lk);
    if (task->delete_requested)
        exit_current_thread(lk);
    if (task->suspended)
        park_while_suspended(lk, task);
    if (task->delete_requested)
        exit_current_thread(lk);
    return !task->timed_out;
}

void wake(HostTask* task, bool timed_out) {
    if (task->woken)
        return;
    if (task->state != HostTask::State::Blocked && task->state != HostTask::State::Suspended)
        return;
    if (task->waiting_on) {
        std::erase(*task->waiting_on, task);
        task->waiting_on = nullptr;
    }
    if (task->in_timed) {
        g_timed.erase(task->timed_it);
        task->in_timed = false;
    }
    task->woken = true;
    task->timed_out = timed_out;
    mark_running(task);
    if (tctx.defer_wakes && tctx.deferred_count < (int)std::size(tctx.deferred)) {
        /* Counted under g_mx, so the task cannot be freed before the signal is done. */
        task->pending_signals.fetch_add(1, std::memory_order_relaxed);
        tctx.deferred[tctx.deferred_count++] = task;
        return;
    }
    task->cv.notify_one();
}

void wake_all(WaitList& list) {
    /* wake() takes each task off the list: walk a copy, on the stack while the list is short. */
    HostTask* few[8];
    const size_t count = list.size();
    if (count <= std::size(few)) {
        std::copy(list.begin(), list.end(), few);
        for (size_t i = 0; i < count; i++)
            wake(few[i], false);
        return;
    }
    WaitList copy = list;
    for (HostTask* task : copy)
        wake(task, false);
}

/* Whether taking the kernel lock has to bring the tick up to date first. */
static bool tick_behind() {
    if (!g_lazy_ticks.load(std::memory_order_relaxed))
        return false;
    return host_time_fine_ns() / 1000000u > g_tick.load(std::memory_order_relaxed);
}

void kernel_lock_acquire() {
    /* A nested take changes nothing another context could see. */
    if (tctx.lock_depth > 0) {
        tctx.lock_depth++;
        return;
    }
    /* While contexts wait for the lock, a take queues up behind them on g_mx as they do, instead
     * of overtaking them for good. */
    ThreadContext* expected = nullptr;
    if (g_lock_waiters.load(std::memory_order_relaxed) == 0 && !tick_behind() &&
        g_lock_owner.compare_exchange_strong(expected, &tctx)) {
        tctx.lock_depth = 1;
        return;
    }
    Lock lk(g_mx);
    for (;;) {
        wait_lock_free(lk);
        if (g_lazy_ticks.load(std::memory_order_relaxed))
            catch_up_locked();
        expected = nullptr;
        if (g_lock_owner.compare_exchange_strong(expected, &tctx))
            break;
    }
    tctx.lock_depth = 1;
}

void kernel_lock_release() {
    configASSERT(g_lock_owner.load(std::memory_order_relaxed) == &tctx && tctx.lock_depth > 0);
    if (--tctx.lock_depth > 0)
        return;
    g_lock_owner.store(nullptr);
    if (g_lock_waiters.load() > 0) {
        Lock lk(g_mx);
        g_lock_cv.notify_all();
    }
}

/* ---- time source ---- */

using Clock = std::chrono::steady_clock;
static const Clock::time_point g_epoch = Clock::now();
/* Set once before the models start, but read from every thread: atomics, so a test that
 * chooses its mode while an earlier test's threads still read the clocks is no data race. */
static std::atomic<HostTimeMode> g_mode{HostTimeModeReal};
static std::atomic<double> g_speed{1.0};

/* Models with fine-clock work under way (host_time_add_busy); models register from their own
 * static constructors, so the list is made on first use. */
struct DeadlineSource {
    HostTimeNextFn next;
    void (*wake)(void*);
    void* context;
};

/* A model's run of busy findings: stuck once found busy at every look of a settle that waited its
 * whole bound, and so not waited for until it is found idle. */
struct BusyRun {
    bool busy = false;
    bool stuck = false;
    Clock::time_point since; /* the first finding of the run; meaningless while idle */

    void observe(bool found_busy, Clock::time_point now, const Clock::time_point* stuck_before) {
        if (!found_busy) {
            busy = stuck = false;
            return;
        }
        if (!busy) {
            busy = true;
            since = now;
        }
        if (stuck_before && since <= *stuck_before)
            stuck = true;
    }
};

struct BusyProbe {
    HostTimeBusyFn busy;
    void* context;
    BusyRun run;
};

struct BusyList {
    std::mutex mx;
    std::vector<BusyProbe> probes; /* only grows: an index names one probe for good */
    std::vector<DeadlineSource> deadlines;
    BusyRun deadlines_run; /* the deadline sources as one: work due on any of them */
};

static BusyList& busy_list() {
    static BusyList& list = *new BusyList;
    return list;
}

/* Whether a model has work under way that a settle waits for. Every model found busy in each
 * finding since `stuck_before` (a settle that has waited its whole bound passes when its wait
 * began) is marked stuck: it is not waited for again until it is found idle, so one that never
 * rests (an interrupt source that fires for good) does not let the others be outrun. A model
 * that merely happens to be busy at that moment (a frame just started on a wire) is not marked,
 * or the ticks would run on while its work is still under way. */
static bool models_busy(const Clock::time_point* stuck_before) {
    BusyList& list = busy_list();
    std::vector<BusyProbe> probes;
    std::vector<DeadlineSource> sources;
    {
        std::lock_guard<std::mutex> guard(list.mx);
        probes = list.probes;
        sources = list.deadlines;
    }
    const Clock::time_point now = Clock::now();
    std::vector<bool> busy(probes.size());
    bool waited_for = false;
    for (size_t i = 0; i < probes.size(); i++) {
        busy[i] = probes[i].busy(probes[i].context);
        if (busy[i] && !probes[i].run.stuck)
            waited_for = true;
    }
    /* A tick-driven model whose deadline the tick has reached has work due: wake it. */
    bool due = false;
    if (!sources.empty()) {
        const uint64_t tick = host_time_tick64();
        for (auto& d : sources) {
            if (d.next(d.context) <= tick) {
                if (d.wake)
                    d.wake(d.context);
                due = true;
            }
        }
    }
    std::lock_guard<std::mutex> guard(list.mx);
    for (size_t i = 0; i < probes.size(); i++)
        list.probes[i].run.observe(busy[i], now, stuck_before);
    if (due && !list.deadlines_run.stuck)
        waited_for = true;
    list.deadlines_run.observe(due, now, stuck_before);
    return waited_for;
}

static uint64_t real_ns() {
    return (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - g_epoch)
        .count();
}

void tick_once() {
    Lock lk(g_mx);
    /* The tick interrupt cannot fire while interrupts are masked or a critical section runs. */
    wait_lock_free(lk);
    g_tick++;
    while (!g_timed.empty() && g_timed.begin()->first <= g_tick) {
        HostTask* task = g_timed.begin()->second;
        wake(task, true);
    }
}

static void catch_up_locked() {
    const uint64_t target = host_time_fine_ns() / 1000000u;
    if (target <= g_tick)
        return;
    g_tick = target;
    while (!g_timed.empty() && g_timed.begin()->first <= g_tick) {
        HostTask* task = g_timed.begin()->second;
        wake(task, true);
    }
}

static Clock::time_point tick_time(uint64_t tick) {
    const double period_ns = 1e6 / g_speed.load(std::memory_order_relaxed);
    return g_epoch + std::chrono::nanoseconds((uint64_t)std::ceil((double)tick * period_ns));
}

/* How often the ticker brings an unread tick up to date. Timed waits wake themselves; what
 * reads the tick catches it up anyway, so this only bounds how stale an unread tick may get. */
static constexpr uint64_t kTickerIdleTicks = 100;

static void ticker_main() {
    pthread_setname_np(pthread_self(), "host-ticker");
    Lock lk(g_mx);
    for (;;) {
        wait_lock_free(lk);
        catch_up_locked();
        g_ticker_cv.wait_until(lk, tick_time(g_tick + kTickerIdleTicks));
    }
}

void time_start_ticker() {
    if (g_mode == HostTimeModeManual)
        return;
    g_lazy_ticks = true;
    std::thread(ticker_main).detach();
}

} // namespace freertos_host

using namespace freertos_host;

extern "C" {

void host_time_configure(HostTimeMode mode, double speed) {
    g_speed = (mode == HostTimeModeScaled && speed > 0) ? speed : 1.0;
    g_mode = mode;
}

HostTimeMode host_time_mode(void) {
    return g_mode;
}

uint64_t host_time_fine_ns(void) {
    uint64_t ns = real_ns();
    if (g_mode == HostTimeModeScaled)
        return (uint64_t)((double)ns * g_speed.load(std::memory_order_relaxed));
    return ns;
}

uint64_t host_time_tick64(void) {
    Lock lk(g_mx);
    return current_tick();
}

void host_time_add_busy(HostTimeBusyFn busy, void* context) {
    if (!busy)
        return;
    BusyList& list = busy_list();
    std::lock_guard<std::mutex> guard(list.mx);
    list.probes.push_back({busy, context, {}});
}

void host_time_add_deadline(HostTimeNextFn next, void (*wake)(void*), void* context) {
    if (!next)
        return;
    BusyList& list = busy_list();
    std::lock_guard<std::mutex> guard(list.mx);
    list.deadlines.push_back({next, wake, context});
}

/* The longest real time one settle waits for models alone: a whole intercom frame on the
 * serial wire fits well inside it, even while the display's streams hold the DMA engine. Under
 * a sanitizer every model runs several times slower, and so does that frame. */
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
static constexpr std::chrono::milliseconds kModelsBusyBound{2000};
#else
static constexpr std::chrono::milliseconds kModelsBusyBound{250};
#endif
/* The real time one step of an advance waits to settle: beyond the models' bound. */
static constexpr uint32_t kAdvanceSettleMs = 4 * (uint32_t)kModelsBusyBound.count();

uint32_t host_time_models_busy_bound_ms(void) {
    return (uint32_t)kModelsBusyBound.count();
}

bool host_time_settle(uint32_t max_real_ms) {
    HostTask* self = tctx.task;
    const auto until = Clock::now() + std::chrono::milliseconds(max_real_ms);
    auto no_task_runs = [&] {
        int own = (self && self->counted_running) ? 1 : 0;
        return g_running - own <= 0;
    };
    bool reaped = false;
    /* Work moves between tasks and models (a task starts a transfer, its end raises an interrupt
     * that wakes a task): settled means two passes in a row find every one of them idle. */
    int idle_passes = 0;
    bool models_waited = false;
    Clock::time_point models_since;
    for (;;) {
        {
            Lock lk(g_mx);
            const bool settled = g_settle_cv.wait_until(lk, until, no_task_runs);
            if (!reaped) {
                reap_zombies(lk);
                reaped = true;
            }
            if (!settled)
                return false;
        }
        if (!models_busy(nullptr)) {
            if (++idle_passes == 2)
                return true;
            continue;
        }
        idle_passes = 0;
        /* A model that stays busy for good (a wire held by flow control, a peer gone silent,
         * interrupts that never stop) must not hold every tick for the whole bound: after one
         * long wait the ticks go on without it until it is found idle again, while the other
         * models are still waited for. */
        if (!models_waited) {
            models_waited = true;
            models_since = Clock::now();
        }
        if (Clock::now() - models_since >= kModelsBusyBound) {
            models_busy(&models_since);
            return true;
        }
        if (Clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
}

/* The earliest tick anything waits for: a timed wait or kernel timer (the timer task waits for
 * its next expiry) or a tick-driven model. */
static uint64_t next_deadline() {
    uint64_t next = kForever;
    {
        Lock lk(g_mx);
        if (!g_timed.empty())
            next = g_timed.begin()->first;
    }
    std::vector<DeadlineSource> sources;
    {
        BusyList& list = busy_list();
        std::lock_guard<std::mutex> guard(list.mx);
        sources = list.deadlines;
    }
    for (auto& d : sources) {
        const uint64_t at = d.next(d.context);
        if (at < next)
            next = at;
    }
    return next;
}

static std::atomic<bool> g_fast_forward{true};

void host_time_set_fast_forward(bool enabled) {
    g_fast_forward = enabled;
}

bool host_time_advance(uint32_t ticks) {
    if (g_mode != HostTimeModeManual)
        return false;
    bool settled = host_time_settle(kAdvanceSettleMs);
    uint64_t target;
    {
        Lock lk(g_mx);
        target = g_tick + ticks;
    }
    for (;;) {
        uint64_t now;
        {
            Lock lk(g_mx);
            now = g_tick;
        }
        if (now >= target)
            break;
        /* With everything blocked, the ticks before the next deadline would wake nobody: move
         * straight to the one before it, then tick as the step by step run does. A run that did
         * not settle (a task still busy) goes on one tick at a time. */
        if (settled && g_fast_forward.load()) {
            uint64_t next = next_deadline();
            if (next > target)
                next = target;
            if (next > now + 1) {
                Lock lk(g_mx);
                wait_lock_free(lk);
                /* Something that woke since the look above keeps its own deadline. */
                if (!g_timed.empty() && g_timed.begin()->first < next)
                    next = g_timed.begin()->first;
                if (g_tick == now && g_running == 0 && next > now + 1)
                    g_tick = next - 1;
            }
        }
        tick_once();
        settled = host_time_settle(kAdvanceSettleMs);
    }
    return true;
}

uint32_t host_task_stack_margin(void) {
#if defined(__SANITIZE_THREAD__)
    return 4u * 1024u * 1024u; /* the sanitizer's thread-local state lives on the stack too */
#elif defined(__SANITIZE_ADDRESS__)
    return 1024u * 1024u;
#else
    return 64u * 1024u;
#endif
}

void host_interrupt_enter(void) {
    kernel_lock_acquire();
    tctx.in_isr = true;
}

void host_interrupt_exit(void) {
    tctx.in_isr = false;
    kernel_lock_release();
}

void host_run_in_interrupt(void (*fn)(void*), void* arg) {
    std::thread dispatcher([&] {
        host_interrupt_enter();
        fn(arg);
        host_interrupt_exit();
    });
    dispatcher.join();
}

/* ---- port layer ---- */

void vPortEnterCritical(void) {
    kernel_lock_acquire();
    tctx.critical_nesting++;
}

void vPortExitCritical(void) {
    configASSERT(tctx.critical_nesting > 0);
    tctx.critical_nesting--;
    kernel_lock_release();
}

uint32_t ulPortRaiseBASEPRI(void) {
    kernel_lock_acquire();
    uint32_t old = tctx.basepri;
    tctx.basepri = 0x50; /* the kernel's highest interrupt priority that may call it */
    return old;
}

void vPortSetBASEPRI(uint32_t ulNewMaskValue) {
    tctx.basepri = ulNewMaskValue;
    if (tctx.lock_depth > 0)
        kernel_lock_release();
}

uint32_t ulPortGetBASEPRI(void) {
    return tctx.basepri;
}

void vPortSetPRIMASK(uint32_t masked) {
    if (masked && !tctx.primask) {
        kernel_lock_acquire();
        tctx.primask = true;
    } else if (!masked && tctx.primask) {
        tctx.primask = false;
        kernel_lock_release();
    }
}

uint32_t ulPortGetPRIMASK(void) {
    return tctx.primask ? 1u : 0u;
}

BaseType_t xPortIsInsideInterrupt(void) {
    return tctx.in_isr ? pdTRUE : pdFALSE;
}

void vPortYield(void) {
    sched_yield();
}

configRUN_TIME_COUNTER_TYPE ulPortGetRunTimeCounterValue(void) {
    /* The cycle counter of a 160 MHz core. */
    return (configRUN_TIME_COUNTER_TYPE
    )(host_time_fine_ns() * (configCPU_CLOCK_HZ / 1000000u) / 1000u);
}

} // extern "C"
