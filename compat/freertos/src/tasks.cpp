/* Tasks, task notifications, the scheduler and the task-state snapshot. */

#include "kernel_internal.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include "freertos_host.h"
#include "freertos_host_exit.h"
#include "timers.h"

namespace freertos_host {

// Runs FreeRTOS tasks as host threads, each on a stack mapped for it, and provides the scheduler,
// delay, notification and task-state calls on top. create_task lists a HostTask in g_tasks and
// starts its thread, which waits in task_trampoline until the scheduler starts or the task is
// deleted. Deletion moves the task from g_tasks to g_zombies; its thread reports its end through
// ThreadDoneGuard, and reap_zombies then joins it and frees its memory. The lists and flags are
// guarded by g_mx. The heap-allocated globals are not destroyed at exit, so threads still running
// then can go on using them.
static std::condition_variable& g_start_cv = *new std::condition_variable;
// Signalled by vTaskEndScheduler to release the thread inside vTaskStartScheduler.
static std::condition_variable& g_end_cv = *new std::condition_variable;
// Signalled as a task's thread ends, for the callers that wait until the deleted tasks can be
// joined.
static std::condition_variable& g_thread_done_cv = *new std::condition_variable;
static bool g_reap_at_exit_registered = false;
static bool g_end_requested = false;
// Deleted tasks whose threads are not joined yet. They are out of g_tasks, but their stacks and
// HostTask objects must live until the thread is gone.
static std::vector<HostTask*>& g_zombies = *new std::vector<HostTask*>;
static UBaseType_t g_task_number = 0;
// Null until start_scheduler has created the idle task.
static HostTask* g_idle_task = nullptr;

constexpr uint8_t kStackPaint = 0xA5;
// Received means that a notification is pending, Waiting that the task is blocked for one on that
// index.
constexpr uint8_t kNotifyNotWaiting = 0, kNotifyWaiting = 1, kNotifyReceived = 2;

static size_t page_size() {
    static const size_t size = (size_t)sysconf(_SC_PAGESIZE);
    return size;
}

/* Joins host threads of deleted tasks that have finished and returns their stacks. */
void reap_zombies(Lock& lk) {
    // Finished tasks are moved out of g_zombies while the lock is held, so two callers cannot join
    // the same thread.
    std::vector<HostTask*> done;
    for (auto it = g_zombies.begin(); it != g_zombies.end();) {
        if ((*it)->thread_done) {
            done.push_back(*it);
            it = g_zombies.erase(it);
        } else {
            ++it;
        }
    }
    if (done.empty())
        return;
    // The lock is given up while joining and unmapping, so other tasks are not held back. Callers
    // must expect kernel state to have changed when this returns.
    lk.unlock();
    for (HostTask* task : done) {
        // The order matters: the thread must be gone before its stack is unmapped, and the
        // HostTask goes last because the earlier steps read it.
        pthread_join(task->thread, nullptr);
        munmap(task->map_base, task->map_size);
        wait_pending_signals(task);
        delete task;
    }
    lk.lock();
}

// Marks the thread as finished from a destructor, so it happens on a normal return and also when
// pthread_exit unwinds the stack. It locks g_mx, so the thread must not hold that lock when it
// ends.
struct ThreadDoneGuard {
    HostTask* task;
    ~ThreadDoneGuard() {
        Lock lk(g_mx);
        task->thread_done = true;
        g_thread_done_cv.notify_all();
    }
};

/* Paints the part of the stack below this frame that the task's own code may reach, so the
 * high-water mark can tell how deep it went (measured against the requested size). */
__attribute__((noinline)) static void paint_stack(HostTask* task) {
    uint8_t marker;
    uintptr_t sp = (uintptr_t)&marker;
    task->entry_sp = sp;
    // The stack grows downwards, and the window reaches 4096 bytes past the requested depth. With
    // a 4-byte StackType_t and 1000 words that is 4000 + 4096 = 8096 bytes.
    size_t window = (size_t)task->stack_depth_words * sizeof(StackType_t) + 4096;
    uintptr_t lo = (uintptr_t)task->stack_lo;
    // Stops at the bottom of the usable stack when the window would reach into the guard page.
    uintptr_t paint_lo = sp - lo > window ? sp - window : lo;
    uintptr_t paint_hi = sp - 512; /* leave this call's own frame alone */
    task->paint_lo = reinterpret_cast<uint8_t*>(paint_lo);
    // The volatile writes keep the compiler from dropping stores that nothing in this function
    // reads back.
    for (volatile uint8_t* p = task->paint_lo; (uintptr_t)p < paint_hi; p++)
        *p = kStackPaint;
}

static void* task_trampoline(void* arg) {
    auto* task = static_cast<HostTask*>(arg);
    // Declared first so that it is destroyed last, after the other locals of this function are
    // done with the task.
    ThreadDoneGuard guard{task};
    tctx.task = task;
    /* top -H, ps and gdb show the task's name (the host keeps 15 characters of it). */
    char thread_name[16] = {};
    memcpy(thread_name, task->name, std::min(sizeof(thread_name) - 1, strnlen(task->name, sizeof(task->name))));
    pthread_setname_np(pthread_self(), thread_name);
    paint_stack(task);
    {
        Lock lk(g_mx);
        // vTaskDelete sets delete_requested and notifies the same condition, so a task deleted
        // before the scheduler starts does not wait here forever.
        while (!g_scheduler_started && !task->delete_requested)
            g_start_cv.wait(lk);
        enter_kernel(lk);
    }
    task->code(task->parameter);
    /* A task body must not return. */
    configASSERT(false);
    vTaskDelete(nullptr);
    return nullptr;
}

/* Joins the threads of deleted tasks that have ended, after waiting up to `wait` for the others
 * to get there. */
static void join_ended_threads(std::chrono::milliseconds wait) {
    Lock lk(g_mx);
    // Returns early once the listed threads have all ended, and at once if the list is empty.
    // After a timeout, only those that did end are joined.
    g_thread_done_cv.wait_for(lk, wait, [] {
        return std::all_of(g_zombies.begin(), g_zombies.end(), [](const HostTask* task) {
            return task->thread_done;
        });
    });
    reap_zombies(lk);
}

/* Ended tasks' threads are joined at exit too, so none is left unjoined behind the process. A
 * deleted task's thread may still be on its way out: give it a moment to get there. */
static void reap_at_exit() {
    join_ended_threads(std::chrono::seconds(2));
}

// Maps a stack and starts the thread on it. create_task calls this with the kernel lock held,
// which also protects the one-time exit registration.
void start_task_thread(HostTask* task) {
    if (!g_reap_at_exit_registered) {
        g_reap_at_exit_registered = true;
        atexit(reap_at_exit);
    }
    const size_t page = page_size();
    size_t usable =
        (size_t)task->stack_depth_words * sizeof(StackType_t) + host_task_stack_margin();
    // Rounds up to whole pages. With 4096-byte pages, 10000 bytes become 3 pages, or 12288, and
    // the guard page makes the mapping 16384.
    usable = (usable + page - 1) / page * page;
    size_t total = usable + page; /* guard page beneath */
    // MAP_32BIT asks for a low address, so pointers into the stack fit in 32 bits. MAP_NORESERVE
    // avoids setting swap aside for pages that may not be touched.
    void* base = mmap(
        nullptr,
        total,
        PROT_READ | PROT_WRITE,
        MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT | MAP_NORESERVE,
        -1,
        0
    );
    configASSERT(base != MAP_FAILED);
    // An overflow faults on this page instead of running on into other memory. It has to be set up
    // by hand because pthread does not add a guard to a stack supplied by the caller.
    mprotect(base, page, PROT_NONE);
    task->map_base = static_cast<uint8_t*>(base);
    task->map_size = total;
    // Must be set before pthread_create, since paint_stack reads it on the new thread without
    // taking the lock.
    task->stack_lo = task->map_base + page;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, task->stack_lo, usable);
    int rc = pthread_create(&task->thread, &attr, task_trampoline, task);
    pthread_attr_destroy(&attr);
    configASSERT(rc == 0);
    // The new thread may already be running, but it needs g_mx before it can enter the task body,
    // so these fields are filled in by then.
    task->has_thread = true;
    task->cpu_clock_valid = pthread_getcpuclockid(task->thread, &task->cpu_clock) == 0;
}

/* Reads the task's painted stack while the task may run on it: a racy read by design (the mark
 * is an estimate), of memory the sanitizers track for that thread, whose frames poison and
 * unpoison the bytes under the scan as they come and go. So the scan is not instrumented. */
__attribute__((no_sanitize("address", "thread"))) uint32_t stack_high_water_bytes(HostTask* task) {
    uint32_t requested = task->stack_depth_words * sizeof(StackType_t);
    // Without a thread, or before paint_stack has run, nothing counts as used.
    if (!task->has_thread || !task->entry_sp)
        return requested;
    const uint8_t* p = task->paint_lo;
    const uint8_t* top = reinterpret_cast<const uint8_t*>(task->entry_sp);
    // Scans up from the lowest painted byte; the first changed one marks the deepest use. With
    // 4096 bytes requested and that byte 1500 below the entry point, the answer is 2596.
    while (p < top && *p == kStackPaint)
        p++;
    size_t used = (size_t)(top - p);
    // Use beyond the requested size is possible because the real stack has a margin, and it is
    // reported as 0 left.
    return used >= requested ? 0 : (uint32_t)(requested - used);
}

// For the calling task's own thread. The lock must be released before pthread_exit, because the
// unwinding runs ThreadDoneGuard, which takes it again.
[[noreturn]] void exit_current_thread(Lock& lk) {
    HostTask* task = tctx.task;
    task->state = HostTask::State::Deleted;
    mark_not_running(task);
    lk.unlock();
    pthread_exit(nullptr);
}

/* Takes a task out of the kernel's lists; its host thread ends on its own. */
static void unlink_task(HostTask* task) {
    std::erase(g_tasks, task);
    // Done while the task still exists, so no mutex keeps a pointer to it after reap_zombies frees
    // it.
    forget_mutex_holder(task);
    if (task->waiting_on) {
        std::erase(*task->waiting_on, task);
        task->waiting_on = nullptr;
    }
    // Clearing the control block makes the old handle invalid even though the HostTask may live on
    // until its thread is joined.
    if (task->handle) {
        task->handle->pvDummyHost = nullptr;
        task->handle->ulDummyMagic = 0;
        task->handle = nullptr;
    }
}

/* Answers the task's control block: the task may already have ended when this returns. */
static StaticTask_t* create_task(
    TaskFunction_t code,
    const char* name,
    uint32_t depth_words,
    void* parameter,
    UBaseType_t priority,
    StackType_t* stack,
    StaticTask_t* tcb,
    bool with_thread
) {
    // Fills in the task before the lock is taken; it becomes visible to other threads when it is
    // added to g_tasks.
    auto* task = new HostTask();
    task->code = code;
    task->parameter = parameter;
    configASSERT(priority < configMAX_PRIORITIES);
    // The clamp only has an effect where configASSERT lets execution continue.
    task->priority = std::min<UBaseType_t>(priority, configMAX_PRIORITIES - 1);
    // Kept for the state snapshot. The task itself runs on the stack that start_task_thread maps.
    task->fw_stack = stack;
    task->stack_depth_words = depth_words;
    if (name) {
        strncpy(task->name, name, sizeof(task->name) - 1);
    }
    // Without a caller's control block, the one inside the HostTask serves as the handle.
    if (!tcb)
        tcb = &task->own_tcb;
    tcb->pvDummyHost = task;
    tcb->ulDummyMagic = kHandleMagic;
    task->handle = tcb;

    Lock lk(g_mx);
    enter_kernel(lk);
    // Returns the stacks of ended tasks before a new one is mapped. It may drop the lock, so it
    // comes before the task is numbered and listed.
    reap_zombies(lk);
    task->number = ++g_task_number;
    g_tasks.push_back(task);
    // The idle task comes without a thread: it is listed and has a handle, but runs no code.
    if (with_thread) {
        mark_running(task);
        start_task_thread(task);
    }
    return tcb;
}

} // namespace freertos_host

using namespace freertos_host;

extern "C" {

// Weak default, replaced when the application defines its own. The memory is static because the
// control block stays in use after the call.
__attribute__((weak)) void
vApplicationGetIdleTaskMemory(StaticTask_t** tcb, StackType_t** stack, uint32_t* words) {
    static StaticTask_t idle_tcb;
    static StackType_t idle_stack[configMINIMAL_STACK_SIZE];
    *tcb = &idle_tcb;
    *stack = idle_stack;
    *words = configMINIMAL_STACK_SIZE;
}

__attribute__((weak)) void
vApplicationGetTimerTaskMemory(StaticTask_t** tcb, StackType_t** stack, uint32_t* words) {
    static StaticTask_t timer_tcb;
    static StackType_t timer_stack[configTIMER_TASK_STACK_DEPTH];
    *tcb = &timer_tcb;
    *stack = timer_stack;
    *words = configTIMER_TASK_STACK_DEPTH;
}

// Empty weak hooks, so an application that defines none still links.
__attribute__((weak)) void vApplicationTickHook(void) {}

__attribute__((weak)) void vApplicationIdleHook(void) {}

TaskHandle_t xTaskCreateStatic(
    TaskFunction_t pxTaskCode,
    const char* pcName,
    uint32_t ulStackDepth,
    void* pvParameters,
    UBaseType_t uxPriority,
    StackType_t* puxStackBuffer,
    StaticTask_t* pxTaskBuffer
) {
    // The stack buffer is required as in the FreeRTOS interface, though it only appears in the
    // snapshot's stack addresses.
    configASSERT(pxTaskCode && puxStackBuffer && pxTaskBuffer);
    StaticTask_t* tcb = create_task(
        pxTaskCode,
        pcName,
        ulStackDepth,
        pvParameters,
        uxPriority,
        puxStackBuffer,
        pxTaskBuffer,
        true
    );
    return reinterpret_cast<TaskHandle_t>(tcb);
}

BaseType_t xTaskCreate(
    TaskFunction_t pxTaskCode,
    const char* pcName,
    configSTACK_DEPTH_TYPE usStackDepth,
    void* pvParameters,
    UBaseType_t uxPriority,
    TaskHandle_t* pxCreatedTask
) {
    configASSERT(pxTaskCode);
    StaticTask_t* tcb = create_task(
        pxTaskCode, pcName, usStackDepth, pvParameters, uxPriority, nullptr, nullptr, true
    );
    if (pxCreatedTask)
        *pxCreatedTask = reinterpret_cast<TaskHandle_t>(tcb);
    return pdPASS;
}

// Unlinks the task at once, while its thread ends later. A task with a thread is freed by
// reap_zombies after the join, because its thread may still be using the HostTask.
void vTaskDelete(TaskHandle_t xTaskToDelete) {
    Lock lk(g_mx);
    enter_kernel(lk);
    HostTask* task = task_of(xTaskToDelete);
    configASSERT(task && !task->adopted);
    unlink_task(task);
    task->delete_requested = true;
    // A thread cannot join itself, so it lists itself as a zombie and leaves the join to a later
    // caller. exit_current_thread does not return.
    if (task == tctx.task) {
        g_zombies.push_back(task);
        exit_current_thread(lk);
    }
    if (task->has_thread) {
        g_zombies.push_back(task);
        if (task->state == HostTask::State::Blocked || task->state == HostTask::State::Suspended) {
            if (task->in_timed) {
                /* wake() takes it off the timed list */
            }
            task->woken = false;
            wake(task, true);
        }
        // A task created before the scheduler started waits on this condition in task_trampoline,
        // so it is woken here.
        g_start_cv.notify_all();
    } else {
        delete task;
    }
}

void vTaskSuspend(TaskHandle_t xTaskToSuspend) {
    Lock lk(g_mx);
    enter_kernel(lk);
    HostTask* task = task_of(xTaskToSuspend);
    configASSERT(task);
    // Another task that is running is not stopped at this point; the flag parks it when it next
    // enters the kernel.
    task->suspended = true;
    if (task == tctx.task) {
        enter_kernel(lk); /* parks until resumed */
        return;
    }
    /* A task blocked on an object leaves it and stays parked until resumed. */
    if (task->state == HostTask::State::Blocked)
        wake(task, true);
}

// Answers whether the task was suspended at all. One that has the flag but has not parked yet only
// needs the flag cleared.
static bool resume_task(HostTask* task) {
    if (!task || !task->suspended)
        return false;
    task->suspended = false;
    if (task->state == HostTask::State::Suspended) {
        task->woken = true;
        mark_running(task);
        task->cv.notify_one();
    }
    return true;
}

void vTaskResume(TaskHandle_t xTaskToResume) {
    Lock lk(g_mx);
    enter_kernel(lk);
    resume_task(task_of(xTaskToResume));
}

BaseType_t xTaskResumeFromISR(TaskHandle_t xTaskToResume) {
    Lock lk(g_mx);
    enter_kernel(lk);
    return resume_task(task_of(xTaskToResume)) ? pdTRUE : pdFALSE;
}

// Answers 0 when no task is found, which cannot be told apart from priority 0.
UBaseType_t uxTaskPriorityGet(TaskHandle_t xTask) {
    Lock lk(g_mx);
    enter_kernel(lk);
    HostTask* task = task_of(xTask);
    return task ? task->priority : 0;
}

UBaseType_t uxTaskPriorityGetFromISR(TaskHandle_t xTask) {
    return uxTaskPriorityGet(xTask);
}

void vTaskPrioritySet(TaskHandle_t xTask, UBaseType_t uxNewPriority) {
    Lock lk(g_mx);
    enter_kernel(lk);
    configASSERT(uxNewPriority < configMAX_PRIORITIES);
    HostTask* task = task_of(xTask);
    // Only the recorded value changes; no host thread priority is set here.
    if (task)
        task->priority = std::min<UBaseType_t>(uxNewPriority, configMAX_PRIORITIES - 1);
}

TaskHandle_t xTaskGetCurrentTaskHandle(void) {
    return reinterpret_cast<TaskHandle_t>(current_task()->handle);
}

TaskHandle_t xTaskGetIdleTaskHandle(void) {
    Lock lk(g_mx);
    return g_idle_task ? reinterpret_cast<TaskHandle_t>(g_idle_task->handle) : nullptr;
}

// The pointer leads into the HostTask, so it is good only as long as the task exists.
char* pcTaskGetName(TaskHandle_t xTaskToQuery) {
    Lock lk(g_mx);
    HostTask* task = task_of(xTaskToQuery);
    return task ? task->name : nullptr;
}

static eTaskState state_of(HostTask* task) {
    if (!task)
        return eDeleted;
    // The caller is the one task reported as running. Other tasks whose threads run at the same
    // moment show as ready, as on a single core.
    if (task == tctx.task)
        return eRunning;
    switch (task->state) {
    case HostTask::State::Blocked:
        return eBlocked;
    case HostTask::State::Suspended:
        return eSuspended;
    case HostTask::State::Deleted:
        return eDeleted;
    default:
        // A task told to suspend that has not parked yet already counts as suspended.
        return task->suspended ? eSuspended : eReady;
    }
}

eTaskState eTaskGetState(TaskHandle_t xTask) {
    Lock lk(g_mx);
    return state_of(task_of(xTask));
}

// The scan works in bytes, and the answer is in units of StackType_t.
UBaseType_t uxTaskGetStackHighWaterMark(TaskHandle_t xTask) {
    Lock lk(g_mx);
    HostTask* task = task_of(xTask);
    return task ? stack_high_water_bytes(task) / sizeof(StackType_t) : 0;
}

// Counts the idle task once the scheduler has started, and drops a deleted task at once even if
// its thread is still ending.
UBaseType_t uxTaskGetNumberOfTasks(void) {
    Lock lk(g_mx);
    return g_tasks.size();
}

static configRUN_TIME_COUNTER_TYPE cpu_counter(HostTask* task) {
    // Once the thread is done its clock is no longer read, and the counter shows 0.
    if (!task->cpu_clock_valid || task->thread_done)
        return 0;
    struct timespec ts;
    if (clock_gettime(task->cpu_clock, &ts) != 0)
        return 0;
    uint64_t ns = (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
    // Turns CPU time into cycles of the configured clock: 2000000 ns at 100 MHz give 2000000 * 100
    // / 1000 = 200000. The cast keeps only what the counter type can hold.
    return (configRUN_TIME_COUNTER_TYPE)(ns * (configCPU_CLOCK_HZ / 1000000u) / 1000u);
}

UBaseType_t uxTaskGetSystemState(
    TaskStatus_t* pxTaskStatusArray,
    UBaseType_t uxArraySize,
    configRUN_TIME_COUNTER_TYPE* pulTotalRunTime
) {
    Lock lk(g_mx);
    enter_kernel(lk);
    // An array that is too small gets nothing written, and the answer 0 tells the caller so.
    if (uxArraySize < g_tasks.size())
        return 0;
    UBaseType_t n = 0;
    for (HostTask* task : g_tasks) {
        TaskStatus_t& s = pxTaskStatusArray[n++];
        s.xHandle = reinterpret_cast<TaskHandle_t>(task->handle);
        s.pcTaskName = task->name;
        s.xTaskNumber = task->number;
        s.eCurrentState = state_of(task);
        s.uxCurrentPriority = task->priority;
        // The same as the current priority, since a task has just one recorded here.
        s.uxBasePriority = task->priority;
        s.ulRunTimeCounter = cpu_counter(task);
        s.pxStackBase = task->fw_stack;
        // Address of the last word: with a depth of 256 it is the base plus 255. Tasks created
        // without a stack buffer get null.
        s.pxEndOfStack = task->fw_stack ? task->fw_stack + task->stack_depth_words - 1 : nullptr;
        s.usStackHighWaterMark =
            (configSTACK_DEPTH_TYPE)(stack_high_water_bytes(task) / sizeof(StackType_t));
    }
    if (pulTotalRunTime)
        *pulTotalRunTime = ulPortGetRunTimeCounterValue();
    return n;
}

static void start_scheduler() {
    {
        Lock lk(g_mx);
        // A second start does nothing. The lock is released again before the steps below, because
        // create_task takes it itself.
        if (g_scheduler_started)
            return;
    }
    StaticTask_t* tcb;
    StackType_t* stack;
    uint32_t words;
    vApplicationGetIdleTaskMemory(&tcb, &stack, &words);
    /* The idle task never needs to run here: host threads idle by themselves. */
    StaticTask_t* idle = create_task(
        nullptr, configIDLE_TASK_NAME, words, nullptr, tskIDLE_PRIORITY, stack, tcb, false
    );
    g_idle_task = static_cast<HostTask*>(idle->pvDummyHost);
    timers_init();
    timers_start_task();
    {
        Lock lk(g_mx);
        // The flag and the running marks change under one lock, so the waiting threads see both
        // when they wake. Tasks without a thread, or not in the ready state, are left as they are.
        g_scheduler_started = true;
        for (HostTask* task : g_tasks) {
            if (task->has_thread && task->state == HostTask::State::Ready)
                mark_running(task);
        }
        g_start_cv.notify_all();
    }
    time_start_ticker();
}

void vTaskStartScheduler(void) {
    start_scheduler();
    Lock lk(g_mx);
    // The loop guards against spurious wakeups, and the flag lets an end requested beforehand be
    // noticed.
    while (!g_end_requested)
        g_end_cv.wait(lk);
}

// Lets vTaskStartScheduler return; it does not stop the tasks.
void vTaskEndScheduler(void) {
    Lock lk(g_mx);
    g_end_requested = true;
    g_end_cv.notify_all();
}

// Starts the tasks without blocking the caller, unlike vTaskStartScheduler.
void host_kernel_start_scheduler_async(void) {
    start_scheduler();
}

BaseType_t xTaskGetSchedulerState(void) {
    Lock lk(g_mx);
    enter_kernel(lk);
    if (!g_scheduler_started)
        return taskSCHEDULER_NOT_STARTED;
    /* Only the context that suspended the scheduler sees it suspended; any other caller got here
     * because the suspension ended. */
    if (tctx.suspend_depth > 0)
        return taskSCHEDULER_SUSPENDED;
    return taskSCHEDULER_RUNNING;
}

void vTaskSuspendAll(void) {
    // The lock stays held until the matching xTaskResumeAll. The depth goes up only after it has
    // been acquired.
    kernel_lock_acquire();
    tctx.suspend_depth++;
}

BaseType_t xTaskResumeAll(void) {
    // Calls must pair up within the same context, since the depth belongs to the caller.
    configASSERT(tctx.suspend_depth > 0);
    tctx.suspend_depth--;
    kernel_lock_release();
    // Reports that no task switch took place in this call.
    return pdFALSE;
}

TickType_t xTaskGetTickCount(void) {
    Lock lk(g_mx);
    enter_kernel(lk);
    return (TickType_t)current_tick();
}

TickType_t xTaskGetTickCountFromISR(void) {
    return xTaskGetTickCount();
}

static void delay_until_tick(Lock& lk, uint64_t deadline) {
    // A wake can end block_current early, so the deadline is checked again. There is no wait list,
    // since nothing but time is awaited.
    while (!deadline_passed(deadline))
        block_current(lk, nullptr, deadline);
}

void vTaskDelay(TickType_t xTicksToDelay) {
    // A delay of zero only offers the processor to other threads.
    if (xTicksToDelay == 0) {
        sched_yield();
        return;
    }
    Lock lk(g_mx);
    enter_kernel(lk);
    configASSERT(tctx.suspend_depth == 0);
    delay_until_tick(lk, deadline_after(xTicksToDelay));
}

// Delays to a fixed rhythm: with the last wake at 100, a step of 50 and now 120, it sleeps 30
// ticks until 150. At 160 it returns pdFALSE at once, and the last wake still moves to 150 so the
// rhythm holds.
BaseType_t xTaskDelayUntil(TickType_t* pxPreviousWakeTime, TickType_t xTimeIncrement) {
    configASSERT(pxPreviousWakeTime && xTimeIncrement > 0);
    Lock lk(g_mx);
    enter_kernel(lk);
    const TickType_t now = (TickType_t)current_tick();
    const TickType_t wake = *pxPreviousWakeTime + xTimeIncrement;
    bool should_delay;
    // The tick count has wrapped since the last wake, so a delay is due only if the wake time
    // wrapped as well and is still ahead. With 32-bit ticks, a last wake at 4294967290 and a step
    // of 10 give 4; at tick 1 that leaves 3 to wait.
    if (now < *pxPreviousWakeTime) {
        should_delay = wake < *pxPreviousWakeTime && wake > now;
    } else {
        should_delay = wake < *pxPreviousWakeTime || wake > now;
    }
    *pxPreviousWakeTime = wake;
    if (!should_delay)
        return pdFALSE;
    // The unsigned difference is right across a wrap too, and adding it to g_tick gives the
    // deadline in full-width ticks.
    delay_until_tick(lk, g_tick + (TickType_t)(wake - now));
    return pdTRUE;
}

void* pvTaskGetThreadLocalStoragePointer(TaskHandle_t xTaskToQuery, BaseType_t xIndex) {
    Lock lk(g_mx);
    HostTask* task = task_of(xTaskToQuery);
    // A bad index or unknown task gives null here, and the setter below ignores the call.
    if (!task || xIndex < 0 || xIndex >= configNUM_THREAD_LOCAL_STORAGE_POINTERS)
        return nullptr;
    return task->tls[xIndex];
}

void vTaskSetThreadLocalStoragePointer(TaskHandle_t xTaskToSet, BaseType_t xIndex, void* pvValue) {
    Lock lk(g_mx);
    HostTask* task = task_of(xTaskToSet);
    if (!task || xIndex < 0 || xIndex >= configNUM_THREAD_LOCAL_STORAGE_POINTERS)
        return;
    task->tls[xIndex] = pvValue;
}

/* ---- notifications ---- */

static BaseType_t notify_locked(
    HostTask* task, UBaseType_t index, uint32_t value, eNotifyAction action, uint32_t* previous
) {
    configASSERT(task && index < configTASK_NOTIFICATION_ARRAY_ENTRIES);
    // Taken before the action changes it, so the caller sees the old value.
    if (previous)
        *previous = task->notify_value[index];
    // Saved before it is overwritten; the no-overwrite case and the wake test below both depend on
    // it.
    const uint8_t old_state = task->notify_state[index];
    task->notify_state[index] = kNotifyReceived;
    BaseType_t result = pdPASS;
    switch (action) {
    case eSetBits:
        task->notify_value[index] |= value;
        break;
    case eIncrement:
        task->notify_value[index]++;
        break;
    case eSetValueWithOverwrite:
        task->notify_value[index] = value;
        break;
    case eSetValueWithoutOverwrite:
        // A pending value is protected: with 5 unread, sending 9 this way answers pdFAIL and
        // leaves 5.
        if (old_state != kNotifyReceived) {
            task->notify_value[index] = value;
        } else {
            result = pdFAIL;
        }
        break;
    case eNoAction:
        break;
    }
    // Wakes the task only if it waits for this index, so a task blocked on a queue, a delay or
    // another index is not disturbed.
    if (old_state == kNotifyWaiting && task->notify_waiting_index == (int)index)
        wake(task, false);
    return result;
}

BaseType_t xTaskGenericNotify(
    TaskHandle_t xTaskToNotify,
    UBaseType_t uxIndexToNotify,
    uint32_t ulValue,
    eNotifyAction eAction,
    uint32_t* pulPreviousNotificationValue
) {
    Lock lk(g_mx);
    enter_kernel(lk);
    configASSERT(xTaskToNotify);
    return notify_locked(
        task_of(xTaskToNotify), uxIndexToNotify, ulValue, eAction, pulPreviousNotificationValue
    );
}

BaseType_t xTaskGenericNotifyFromISR(
    TaskHandle_t xTaskToNotify,
    UBaseType_t uxIndexToNotify,
    uint32_t ulValue,
    eNotifyAction eAction,
    uint32_t* pulPreviousNotificationValue,
    BaseType_t* pxHigherPriorityTaskWoken
) {
    BaseType_t result = xTaskGenericNotify(
        xTaskToNotify, uxIndexToNotify, ulValue, eAction, pulPreviousNotificationValue
    );
    // Raised after each call without checking whether a task really woke.
    if (pxHigherPriorityTaskWoken)
        *pxHigherPriorityTaskWoken = pdTRUE;
    return result;
}

// A give is an increment, so the value passed along is ignored.
void vTaskGenericNotifyGiveFromISR(
    TaskHandle_t xTaskToNotify, UBaseType_t uxIndexToNotify, BaseType_t* pxHigherPriorityTaskWoken
) {
    xTaskGenericNotifyFromISR(
        xTaskToNotify, uxIndexToNotify, 0, eIncrement, nullptr, pxHigherPriorityTaskWoken
    );
}

BaseType_t xTaskGenericNotifyWait(
    UBaseType_t uxIndexToWaitOn,
    uint32_t ulBitsToClearOnEntry,
    uint32_t ulBitsToClearOnExit,
    uint32_t* pulNotificationValue,
    TickType_t xTicksToWait
) {
    configASSERT(uxIndexToWaitOn < configTASK_NOTIFICATION_ARRAY_ENTRIES);
    Lock lk(g_mx);
    enter_kernel(lk);
    HostTask* task = current_task();
    const UBaseType_t i = uxIndexToWaitOn;
    const uint64_t deadline = deadline_after(xTicksToWait);
    // A pending notification is taken at once, and the entry mask is then not applied.
    if (task->notify_state[i] != kNotifyReceived) {
        task->notify_value[i] &= ~ulBitsToClearOnEntry;
        task->notify_state[i] = kNotifyWaiting;
        task->notify_waiting_index = (int)i;
        while (task->notify_state[i] != kNotifyReceived && !deadline_passed(deadline)) {
            block_current(lk, nullptr, deadline);
        }
        task->notify_waiting_index = -1;
    }
    // Copied before the exit mask, so the caller sees the bits about to be cleared. With value
    // 0x0C and exit mask 0x04 it gets 0x0C and 0x08 stays. After a timeout the value is still
    // copied but not masked.
    if (pulNotificationValue)
        *pulNotificationValue = task->notify_value[i];
    BaseType_t result = pdFALSE;
    if (task->notify_state[i] == kNotifyReceived) {
        task->notify_value[i] &= ~ulBitsToClearOnExit;
        result = pdTRUE;
    }
    // Consumes the notification, or withdraws the wait after a timeout.
    task->notify_state[i] = kNotifyNotWaiting;
    return result;
}

uint32_t ulTaskGenericNotifyTake(
    UBaseType_t uxIndexToWaitOn, BaseType_t xClearCountOnExit, TickType_t xTicksToWait
) {
    configASSERT(uxIndexToWaitOn < configTASK_NOTIFICATION_ARRAY_ENTRIES);
    Lock lk(g_mx);
    enter_kernel(lk);
    HostTask* task = current_task();
    const UBaseType_t i = uxIndexToWaitOn;
    const uint64_t deadline = deadline_after(xTicksToWait);
    // Uses the value as a counting semaphore, so unlike xTaskGenericNotifyWait it looks at the
    // count and not at the pending state.
    if (task->notify_value[i] == 0) {
        task->notify_state[i] = kNotifyWaiting;
        task->notify_waiting_index = (int)i;
        while (task->notify_value[i] == 0 && !deadline_passed(deadline)) {
            // Set again in each round: a notification that leaves the value at 0 marks the state
            // received, and notify_locked would not wake the task from that state.
            task->notify_state[i] = kNotifyWaiting;
            block_current(lk, nullptr, deadline);
        }
        task->notify_waiting_index = -1;
    }
    uint32_t value = task->notify_value[i];
    // A count of 3 answers 3 and leaves 2, or 0 when clearing. After a timeout the value is 0 and
    // is left alone, which avoids an underflow.
    if (value != 0)
        task->notify_value[i] = xClearCountOnExit ? 0 : value - 1;
    task->notify_state[i] = kNotifyNotWaiting;
    return value;
}

BaseType_t xTaskGenericNotifyStateClear(TaskHandle_t xTask, UBaseType_t uxIndexToClear) {
    configASSERT(uxIndexToClear < configTASK_NOTIFICATION_ARRAY_ENTRIES);
    Lock lk(g_mx);
    enter_kernel(lk);
    HostTask* task = task_of(xTask);
    // Clears only a pending notification; the state of a task that is waiting for one is left as
    // it is.
    if (task->notify_state[uxIndexToClear] != kNotifyReceived)
        return pdFAIL;
    task->notify_state[uxIndexToClear] = kNotifyNotWaiting;
    return pdPASS;
}

uint32_t ulTaskGenericNotifyValueClear(
    TaskHandle_t xTask, UBaseType_t uxIndexToClear, uint32_t ulBitsToClear
) {
    configASSERT(uxIndexToClear < configTASK_NOTIFICATION_ARRAY_ENTRIES);
    Lock lk(g_mx);
    enter_kernel(lk);
    HostTask* task = task_of(xTask);
    // The answer is the value before clearing: 0x0F with mask 0x05 answers 0x0F and leaves 0x0A.
    uint32_t old = task->notify_value[uxIndexToClear];
    task->notify_value[uxIndexToClear] &= ~ulBitsToClear;
    return old;
}

void host_kernel_exit(int status, uint32_t max_real_ms) {
    Lock lk(g_mx);
    // Gives the threads of deleted tasks up to max_real_ms to end; tasks that still live are not
    // waited for. The reaping is done here because _exit skips the atexit handlers, and so
    // reap_at_exit.
    g_thread_done_cv.wait_for(lk, std::chrono::milliseconds(max_real_ms), [] {
        return std::all_of(g_zombies.begin(), g_zombies.end(), [](const HostTask* task) {
            return task->thread_done;
        });
    });
    reap_zombies(lk);
    /* Still locked: a thread's end takes the kernel lock (ThreadDoneGuard). */
    _exit(status);
}

} // extern "C"
