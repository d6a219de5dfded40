#pragma once

/* Host-side state of the kernel stand-in. Every kernel object's state lives in host objects
 * guarded by one mutex (g_mx), the way the kernel guards its lists with one critical section.
 * The "kernel lock" is a logical recursive lock on top of it: while a context holds it
 * (critical section, suspended scheduler, masked interrupts, interrupt handler), every other
 * context's kernel call waits, as it could not have run on the chip meanwhile. */

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include <pthread.h>
#include <time.h>

#include "FreeRTOS.h"
#include "task.h"

namespace freertos_host {

constexpr uint32_t kHandleMagic = 0x7A5C0DE1u;
constexpr uint64_t kForever = UINT64_MAX;

struct HostTask;
using WaitList = std::vector<HostTask*>;

struct HostTask {
    StaticTask_t* handle = nullptr; /* the caller's control block; null once deleted */
    StaticTask_t own_tcb{};         /* for tasks the kernel allocates itself */
    char name[configMAX_TASK_NAME_LEN] = {};
    UBaseType_t priority = 0;
    UBaseType_t number = 0;
    TaskFunction_t code = nullptr;
    void* parameter = nullptr;
    StackType_t* fw_stack = nullptr; /* the stack buffer the caller handed over */
    uint32_t stack_depth_words = 0;

    /* host thread and its stack */
    bool has_thread = false;
    bool adopted = false; /* a host thread that called the kernel without being a task */
    pthread_t thread{};
    clockid_t cpu_clock{};
    bool cpu_clock_valid = false;
    uint8_t* map_base = nullptr;
    size_t map_size = 0;
    uint8_t* stack_lo = nullptr;
    uint8_t* paint_lo = nullptr;
    uintptr_t entry_sp = 0;
    bool thread_done = false;

    /* scheduling */
    enum class State { Ready, Blocked, Suspended, Deleted } state = State::Ready;
    bool counted_running = false;
    bool woken = false;
    bool timed_out = false;
    bool suspended = false;
    bool delete_requested = false;
    WaitList* waiting_on = nullptr;
    uint64_t deadline = kForever;
    std::multimap<uint64_t, HostTask*>::iterator timed_it;
    bool in_timed = false;
    std::condition_variable cv;
    /* Wakes of this task that a waker signals after letting go of g_mx (CallLock): the task is
     * not freed while one is still on its way. */
    std::atomic<int> pending_signals{0};

    void* tls[configNUM_THREAD_LOCAL_STORAGE_POINTERS] = {};
    uint32_t notify_value[configTASK_NOTIFICATION_ARRAY_ENTRIES] = {};
    uint8_t notify_state[configTASK_NOTIFICATION_ARRAY_ENTRIES] = {};
    int notify_waiting_index = -1;

    /* event group wait in progress */
    uint32_t eg_bits = 0;
    bool eg_all = false;
    bool eg_clear = false;
    bool eg_satisfied = false;
    uint32_t eg_result = 0;
};

/* Per host thread: which task it is and what of the kernel lock it holds. Trivially
 * destructible, so a read of it costs no initialisation check; an adopted task is freed by a
 * guard of its own when its thread ends. */
struct ThreadContext {
    HostTask* task = nullptr;
    bool in_isr = false;
    int lock_depth = 0;
    int suspend_depth = 0;
    int critical_nesting = 0;
    bool primask = false;
    uint32_t basepri = 0;
    int mx_held = 0;
    /* Inside a CallLock: the tasks this call woke, signalled once it lets go of g_mx. */
    bool defer_wakes = false;
    int deferred_count = 0;
    HostTask* deferred[8] = {};
};

extern std::mutex& g_mx;
extern thread_local ThreadContext tctx;
/* Changed under g_mx; read without it only to tell whether the kernel lock may be taken
 * without it (kernel_lock_acquire). */
extern std::atomic<uint64_t> g_tick;
extern bool g_scheduler_started;
extern std::vector<HostTask*>& g_tasks;

/* Holds g_mx; counts it per thread so a failed assertion can let go of it before the crash
 * routine, which calls the kernel again, runs. */
class Lock : public std::unique_lock<std::mutex> {
  public:
    explicit Lock(std::mutex& m);
    ~Lock();
};

/* Holds g_mx for one call of the queue API and signals the tasks the call woke only after
 * letting go of it, so that a woken task finds the mutex free instead of sleeping on it once
 * more while its waker finishes. */
class CallLock : public Lock {
  public:
    CallLock();
    ~CallLock();
};

/* Signals the wakes the calling thread has deferred so far (g_mx held or not). */
void signal_deferred_wakes();
/* Waits until no waker is still signalling `task`, before it is freed. */
void wait_pending_signals(HostTask* task);

/* configASSERT inside the kernel: releases g_mx first. */
[[noreturn]] void assert_failed(const char* file, int line);
#undef configASSERT
#define configASSERT(x)                                       \
    do {                                                      \
        if (!(x))                                             \
            freertos_host::assert_failed(__FILE__, __LINE__); \
    } while (0)

/* Waits (g_mx held) until no other context holds the kernel lock; parks a suspended task and
 * ends a deleted one. Every kernel call passes here first. */
void enter_kernel(Lock& lk);
/* The calling thread's task; a host thread that is no task is adopted. */
HostTask* current_task();
HostTask* task_of(TaskHandle_t handle); /* null handle: the caller */
/* Blocks the caller (g_mx held) on `list` until woken or the tick reaches `deadline`. Returns
 * true when woken by an event, false on timeout. */
bool block_current(Lock& lk, WaitList* list, uint64_t deadline);
void wake(HostTask* task, bool timed_out);
void wake_all(WaitList& list);
/* The tick now (g_mx held); in real and scaled time it is brought up to date first. */
uint64_t current_tick();
uint64_t deadline_after(TickType_t ticks);
bool deadline_passed(uint64_t deadline);
bool in_isr();

void kernel_lock_acquire();
void kernel_lock_release();

/* Tasks. */
void mark_running(HostTask* task);
void mark_not_running(HostTask* task);
[[noreturn]] void exit_current_thread(Lock& lk);
/* Joins the host threads of deleted tasks that have finished and returns their stacks. */
void reap_zombies(Lock& lk);
void start_task_thread(HostTask* task);
uint32_t stack_high_water_bytes(HostTask* task);

/* A deleted task holds no mutex any more (the mutex stays taken). */
void forget_mutex_holder(HostTask* task);

/* Timers: created on first use and when the scheduler starts. */
void timers_init();
void timers_start_task();

/* Time source. */
void time_start_ticker();
void tick_once();

} // namespace freertos_host
