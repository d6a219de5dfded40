/*
 * Runs each thread as a statically allocated FreeRTOS task and moves it from Stopped through
 * Starting, Running and Stopping back to Stopped. ruvo_thread_start creates the task, thread_body
 * runs the user callback and queues the finished object, and ruvo_thread_scrub deletes the task
 * and publishes Stopped, which releases joiners. ruvo_thread_init must create that queue before a
 * thread can finish. A thread-local slot leads from a task back to its object, which is how
 * streams and application ids are found. Snapshots read the kernel's task list with the scheduler
 * suspended and compare run-time counters with the previous snapshot.
 */
#include "thread.h"
#include "thread_i.h"

#include "check.h"
#include "kernel.h"
#include "log.h"
#include "memmgr.h"
#include "message_queue.h"
#include "string.h"

#include <FreeRTOS.h>
#include <task.h>

#include <atomic>
#include <new>
#include <stdlib.h>
#include <string.h>
#include <unordered_map>
#include <vector>

#define TAG "RuvoThread"

/* Thread-local slot 1 holds the RuvoThread; slot 0 is open to users. */
#define THREAD_TLS_INDEX      1
#define THREAD_TLS_USER_INDEX 0
/* Task-notification slot of the thread flags. */
#define THREAD_NOTIFY_INDEX 1

#define THREAD_MAX_STACK_SIZE   0x3FFFCU
#define THREAD_MAX_PRIORITY     31U
#define THREAD_SCRUB_QUEUE_SIZE 8

typedef struct {
    // Null sends the output to ruvo_log_tx.
    RuvoThreadStdoutWriteCallback write_callback;
    // Text that no newline has ended yet; thread_stdout_flush empties it.
    RuvoString* buffer;
    void* context;
} RuvoThreadStdout;

typedef struct {
    RuvoThreadStdinReadCallback read_callback;
    // Served before read_callback is asked for more.
    RuvoString* unread_buffer;
    void* context;
} RuvoThreadStdin;

struct RuvoThread {
    // The kernel's task control block lives inside the object, so the object must outlive the
    // task.
    StaticTask_t container;
    // Comes from the heap for ordinary threads and from the pool for service threads.
    StackType_t* stack_buffer;

    /* Written by the starter, the thread and the reaper, polled by anyone: accessed atomically. */
    RuvoThreadState state;
    // Stored by the task before it goes to Stopping and readable once Stopped; 0 until the first
    // run has ended.
    int32_t ret;

    RuvoThreadCallback callback;
    void* context;

    RuvoThreadStateCallback state_callback;
    void* state_context;

    RuvoThreadSignalCallback signal_callback;
    void* signal_context;

    // Both texts are private heap copies and may be null.
    char* name;
    char* appid;

    // Used when the task is created; ruvo_thread_set_current_priority changes the live task and
    // leaves this field alone.
    RuvoThreadPriority priority;

    size_t stack_size;
    // Heap balance measured at the end of a traced run.
    size_t heap_size;

    RuvoThreadStdout output;
    RuvoThreadStdin input;

    // Bars freeing, joining and resizing the stack, and turns a return of the callback into a
    // crash.
    bool is_service;
    bool heap_trace_enabled;
};

// xTaskCreateStatic returns the address of container as the task handle. At offset 0 this is also
// the address of the RuvoThread, so handle, id and object pointer can be cast into each other.
static_assert(offsetof(RuvoThread, container) == 0, "the thread id is the thread object");

/* Heap accounting of new threads, as the board's heap-track mode asks. */
typedef enum {
    ThreadHeapTrackModeNone = 0,
    ThreadHeapTrackModeMain = 1,
    ThreadHeapTrackModeTree = 2,
    ThreadHeapTrackModeAll = 3,
} ThreadHeapTrackMode;

static ThreadHeapTrackMode thread_heap_track_mode(void) {
    /* This board traces no thread unless a caller enables it explicitly. */
    return ThreadHeapTrackModeNone;
}

// Carries pointers to finished threads from thread_body to the reaper. When all 8 places are
// taken, a finishing thread blocks until the reaper takes one out.
static RuvoMessageQueue* thread_scrub_queue = NULL;

// Acquire pairs with the release store in thread_set_state: whoever sees Stopped also sees the
// return code and the other writes made before it.
static RuvoThreadState thread_state_load(const RuvoThread* thread) {
    return std::atomic_ref<const RuvoThreadState>(thread->state).load(std::memory_order_acquire);
}

/* The callback runs before the new state is published: once a joiner sees Stopped it may free
 * the thread, so nothing may touch the object after that store. */
static void thread_set_state(RuvoThread* thread, RuvoThreadState state) {
    // Runs on whichever task makes the change: the starter for Starting, the thread itself for
    // Running and Stopping, the reaper for Stopped. A callback that blocks on Stopped therefore
    // holds up the reaping of other threads.
    if (thread->state_callback) {
        thread->state_callback(thread, state, thread->state_context);
    }
    std::atomic_ref<RuvoThreadState>(thread->state).store(state, std::memory_order_release);
}

static void thread_check_stopped(const RuvoThread* thread) {
    ruvo_check(thread);
    ruvo_check(thread_state_load(thread) == RuvoThreadStateStopped);
}

static char* thread_strdup(const char* text) {
    return text ? strdup(text) : NULL;
}

void ruvo_thread_init(void) {
    // A second call would replace a queue that threads may already be using.
    ruvo_check(thread_scrub_queue == NULL);
    thread_scrub_queue = ruvo_message_queue_alloc(THREAD_SCRUB_QUEUE_SIZE, sizeof(RuvoThread*));
}

// Expects zeroed memory: zero is the Stopped state, which ruvo_thread_set_appid demands, and null
// texts can be freed by the setters.
static void thread_init(RuvoThread* thread) {
    thread->output.buffer = ruvo_string_alloc();
    thread->input.unread_buffer = ruvo_string_alloc();

    RuvoThread* parent = NULL;
    // Before the scheduler runs there is no current task whose slot could be read, so such threads
    // get a fixed id. Later ones inherit the id of the thread that allocates them, or "unknown"
    // when the caller is a plain kernel task or has no id.
    if (xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED) {
        parent = ruvo_thread_get_current();
        ruvo_thread_set_appid(thread, (parent && parent->appid) ? parent->appid : "unknown");
    } else {
        ruvo_thread_set_appid(thread, "driver");
    }

    thread->priority = RuvoThreadPriorityNormal;

    switch (thread_heap_track_mode()) {
    case ThreadHeapTrackModeAll:
        thread->heap_trace_enabled = true;
        break;
    case ThreadHeapTrackModeTree:
        // Tree mode passes the tracing setting on from parent to child; without a parent it is
        // off.
        thread->heap_trace_enabled = parent ? parent->heap_trace_enabled : false;
        break;
    default:
        thread->heap_trace_enabled = false;
        break;
    }
}

RuvoThread* ruvo_thread_alloc(void) {
    RuvoThread* thread = (RuvoThread*)calloc(1, sizeof(RuvoThread));
    thread_init(thread);
    return thread;
}

// The name is copied, while context is kept as a bare pointer and must stay valid for as long as
// the callback uses it.
RuvoThread* ruvo_thread_alloc_ex(
    const char* name, uint32_t stack_size, RuvoThreadCallback callback, void* context
) {
    RuvoThread* thread = ruvo_thread_alloc();
    ruvo_thread_set_name(thread, name);
    ruvo_thread_set_stack_size(thread, stack_size);
    ruvo_thread_set_callback(thread, callback);
    ruvo_thread_set_context(thread, context);
    return thread;
}

RuvoThread* ruvo_thread_alloc_service(
    const char* name, uint32_t stack_size, RuvoThreadCallback callback, void* context
) {
    RuvoThread* thread = (RuvoThread*)memmgr_alloc_from_pool(sizeof(RuvoThread));
    // Pool memory is cleared by hand to give thread_init the same start that calloc gives an
    // ordinary thread.
    memset((void*)thread, 0, sizeof(RuvoThread));
    thread_init(thread);

    thread->stack_buffer = (StackType_t*)memmgr_alloc_from_pool(stack_size);
    // The stack is set directly because ruvo_thread_set_stack_size would take it from the heap and
    // refuses service threads.
    memset(thread->stack_buffer, 0, stack_size);
    thread->stack_size = stack_size;
    thread->is_service = true;

    ruvo_thread_set_name(thread, name);
    ruvo_thread_set_callback(thread, callback);
    ruvo_thread_set_context(thread, context);
    return thread;
}

void ruvo_thread_free(RuvoThread* thread) {
    ruvo_check(thread);
    ruvo_check(!thread->is_service);
    // Only Stopped proves that the kernel has let go of the control block and stack released
    // below. A thread that was never started passes as well.
    thread_check_stopped(thread);

    free(thread->name);
    free(thread->appid);
    free(thread->stack_buffer);
    ruvo_string_free(thread->output.buffer);
    ruvo_string_free(thread->input.unread_buffer);
    free(thread);
}

void ruvo_thread_set_name(RuvoThread* thread, const char* name) {
    thread_check_stopped(thread);
    free(thread->name);
    thread->name = thread_strdup(name);
}

void ruvo_thread_set_appid(RuvoThread* thread, const char* appid) {
    thread_check_stopped(thread);
    free(thread->appid);
    thread->appid = thread_strdup(appid);
}

void ruvo_thread_set_stack_size(RuvoThread* thread, size_t stack_size) {
    thread_check_stopped(thread);
    ruvo_check(!thread->is_service);
    // Sizes are in bytes and must be a whole number of stack words; with 4-byte words 1024 passes
    // and 1022 does not.
    ruvo_check(stack_size > 0);
    ruvo_check(stack_size <= THREAD_MAX_STACK_SIZE);
    ruvo_check(stack_size % sizeof(StackType_t) == 0);

    // The old stack can go because no task runs on it while the thread is Stopped.
    free(thread->stack_buffer);
    thread->stack_buffer = (StackType_t*)calloc(1, stack_size);
    thread->stack_size = stack_size;
}

void ruvo_thread_set_callback(RuvoThread* thread, RuvoThreadCallback callback) {
    thread_check_stopped(thread);
    thread->callback = callback;
}

void ruvo_thread_set_context(RuvoThread* thread, void* context) {
    thread_check_stopped(thread);
    thread->context = context;
}

void ruvo_thread_set_priority(RuvoThread* thread, RuvoThreadPriority priority) {
    thread_check_stopped(thread);
    ruvo_check(priority <= THREAD_MAX_PRIORITY);
    thread->priority = priority;
}

void ruvo_thread_set_state_callback(RuvoThread* thread, RuvoThreadStateCallback callback) {
    thread_check_stopped(thread);
    thread->state_callback = callback;
}

void ruvo_thread_set_state_context(RuvoThread* thread, void* context) {
    thread_check_stopped(thread);
    thread->state_context = context;
}

void ruvo_thread_enable_heap_trace(RuvoThread* thread) {
    thread_check_stopped(thread);
    thread->heap_trace_enabled = true;
}

void ruvo_thread_disable_heap_trace(RuvoThread* thread) {
    thread_check_stopped(thread);
    thread->heap_trace_enabled = false;
}

void ruvo_thread_set_signal_callback(
    RuvoThread* thread, RuvoThreadSignalCallback callback, void* context
) {
    ruvo_check(thread);
    // The thread itself may change its handler while it runs; anybody else has to wait until it is
    // Stopped.
    ruvo_check(
        thread_state_load(thread) == RuvoThreadStateStopped || thread == ruvo_thread_get_current()
    );
    /* Other threads read the pair while signalling. */
    RUVO_CRITICAL_ENTER();
    // Callback and context change together, so ruvo_thread_signal cannot pair a new function with
    // an old context.
    thread->signal_callback = callback;
    thread->signal_context = context;
    RUVO_CRITICAL_EXIT();
}

RuvoThreadSignalCallback ruvo_thread_get_signal_callback(const RuvoThread* thread) {
    ruvo_check(thread);
    RUVO_CRITICAL_ENTER();
    RuvoThreadSignalCallback callback = thread->signal_callback;
    RUVO_CRITICAL_EXIT();
    return callback;
}

// Entry point of every task made by ruvo_thread_start. It never returns, since a FreeRTOS task
// function must not; it parks itself and leaves the deletion to the reaper.
static void thread_body(void* context) {
    ruvo_check(context);
    RuvoThread* thread = (RuvoThread*)context;

    ruvo_check(pvTaskGetThreadLocalStoragePointer(NULL, THREAD_TLS_INDEX) == NULL);
    // From here on ruvo_thread_get_current finds this object. It comes before the Running
    // callback, so that callback can already use the streams and the application id.
    vTaskSetThreadLocalStoragePointer(NULL, THREAD_TLS_INDEX, thread);

    ruvo_check(thread_state_load(thread) == RuvoThreadStateStarting);
    thread_set_state(thread, RuvoThreadStateRunning);

    // Accounting starts after the Running callback, so what that callback allocates is not
    // counted.
    if (thread->heap_trace_enabled) {
        memmgr_heap_enable_thread_trace((RuvoThreadId)thread);
    }

    thread->ret = thread->callback(thread->context);

    if (thread->is_service) {
        // A service thread has no reaping path: its memory is from the pool and ruvo_thread_join
        // refuses it.
        ruvo_crash("Service threads MUST NOT return");
    }

    if (thread->heap_trace_enabled) {
        /* Let deferred frees of this thread's memory settle first. */
        ruvo_delay_ms(33);
        thread->heap_size = memmgr_heap_get_thread_memory((RuvoThreadId)thread);
        // A balance other than zero is logged as an error, zero as plain information.
        ruvo_log_print_format(
            thread->heap_size ? RuvoLogLevelError : RuvoLogLevelInfo,
            TAG,
            "%s allocation balance: %zu",
            thread->name ? thread->name : "Thread",
            thread->heap_size
        );
        memmgr_heap_disable_thread_trace((RuvoThreadId)thread);
    }

    ruvo_check(thread_state_load(thread) == RuvoThreadStateRunning);
    // Must happen on this task, because the flush finds its buffer through the current thread, and
    // before Stopping is announced.
    ruvo_thread_stdout_flush();
    thread_set_state(thread, RuvoThreadStateStopping);

    // The pointer itself is copied into the queue, so the local variable need not outlive the
    // call. From here on the reaper may delete this task at any moment.
    ruvo_check(
        ruvo_message_queue_put(thread_scrub_queue, &thread, RuvoWaitForever) == RuvoStatusOk
    );
    // The task cannot announce Stopped itself: a joiner could then free the stack it is still
    // running on.
    vTaskSuspend(NULL);
    ruvo_crash("You are doing it wrong");
}

// A Stopped thread can be started again with the same object and stack.
void ruvo_thread_start(RuvoThread* thread) {
    ruvo_check(thread);
    ruvo_check(thread->callback);
    ruvo_check(thread_state_load(thread) == RuvoThreadStateStopped);
    ruvo_check(thread->stack_size > 0);

    // Set before the task exists, because a new task of higher priority may run at once and
    // thread_body checks for Starting.
    thread_set_state(thread, RuvoThreadStateStarting);

    // The kernel counts stack depth in words, not bytes: 4096 bytes with 4-byte words are passed
    // as 1024.
    TaskHandle_t handle = xTaskCreateStatic(
        thread_body,
        thread->name ? thread->name : "",
        thread->stack_size / sizeof(StackType_t),
        thread,
        thread->priority,
        thread->stack_buffer,
        &thread->container
    );
    // Compares addresses only; the thread may already have finished by now, so the object is not
    // read.
    ruvo_check(handle == (TaskHandle_t)thread);
}

bool ruvo_thread_join(RuvoThread* thread) {
    ruvo_check(thread);
    ruvo_check(!thread->is_service);
    // A thread waiting for itself would never reach Stopping, and the loop would not end.
    ruvo_check(ruvo_thread_get_current() != thread);

    /* Stopped is set by the reaper, so the task is gone when this returns. */
    while (thread_state_load(thread) != RuvoThreadStateStopped) {
        // Sleeping between polls lets lower-priority tasks run, the reaper among them. A thread
        // that is already Stopped, or was never started, returns without a delay.
        ruvo_delay_tick(2);
    }
    return true;
}

RuvoThreadState ruvo_thread_get_state(RuvoThread* thread) {
    ruvo_check(thread);
    return thread_state_load(thread);
}

int32_t ruvo_thread_get_return_code(RuvoThread* thread) {
    thread_check_stopped(thread);
    return thread->ret;
}

RuvoThreadId ruvo_thread_get_id(RuvoThread* thread) {
    ruvo_check(thread);
    return (RuvoThreadId)thread;
}

bool ruvo_thread_signal(const RuvoThread* thread, uint32_t signal, void* arg) {
    ruvo_check(thread);
    RUVO_CRITICAL_ENTER();
    RuvoThreadSignalCallback callback = thread->signal_callback;
    void* context = thread->signal_context;
    RUVO_CRITICAL_EXIT();

    // Called outside the critical section, so the handler may block or take its time without
    // holding off interrupts.
    if (callback) {
        return callback(signal, arg, context);
    }
    return false;
}

void ruvo_thread_set_current_priority(RuvoThreadPriority priority) {
    ruvo_check(priority <= THREAD_MAX_PRIORITY);
    // Lasts for this run; the next start uses the stored priority again.
    vTaskPrioritySet(NULL, priority);
}

void ruvo_thread_yield(void) {
    ruvo_check(!ruvo_kernel_is_irq_or_masked());
    taskYIELD();
}

void ruvo_thread_suspend(RuvoThreadId thread_id) {
    ruvo_check(thread_id);
    vTaskSuspend((TaskHandle_t)thread_id);
}

RuvoThreadId ruvo_thread_get_current_id(void) {
    return (RuvoThreadId)xTaskGetCurrentTaskHandle();
}

// Null on a kernel task that was not started through thread_body.
RuvoThread* ruvo_thread_get_current(void) {
    return (RuvoThread*)pvTaskGetThreadLocalStoragePointer(NULL, THREAD_TLS_INDEX);
}

const char* ruvo_thread_get_name(RuvoThreadId thread_id) {
    if (ruvo_kernel_is_irq_or_masked() || thread_id == NULL) {
        return NULL;
    }
    // Points into the task's control block, so the text is valid only as long as the task. Unlike
    // the kernel call, a null id does not mean the caller here.
    return pcTaskGetName((TaskHandle_t)thread_id);
}

const char* ruvo_thread_get_appid(RuvoThreadId thread_id) {
    // Answer for interrupts, a null id, plain kernel tasks and threads without an id.
    const char* appid = "system";
    if (!ruvo_kernel_is_irq_or_masked() && thread_id != NULL) {
        RuvoThread* thread = (RuvoThread*)pvTaskGetThreadLocalStoragePointer(
            (TaskHandle_t)thread_id, THREAD_TLS_INDEX
        );
        if (thread && thread->appid) {
            appid = thread->appid;
        }
    }
    return appid;
}

uint32_t ruvo_thread_get_stack_space(RuvoThreadId thread_id) {
    if (ruvo_kernel_is_irq_or_masked() || thread_id == NULL) {
        return 0;
    }
    // The kernel reports the smallest free space the task has ever had, in words. With 4-byte
    // words a mark of 100 gives 400 bytes, even if more is free right now.
    return uxTaskGetStackHighWaterMark((TaskHandle_t)thread_id) * sizeof(StackType_t);
}

void* ruvo_thread_local_storage_pointer_get(RuvoThreadId thread_id, uint32_t index) {
    // Slot 1 stays closed, since overwriting it would cut the task off from its RuvoThread.
    ruvo_check(index == THREAD_TLS_USER_INDEX);
    return pvTaskGetThreadLocalStoragePointer((TaskHandle_t)thread_id, (BaseType_t)index);
}

void ruvo_thread_local_storage_pointer_set(RuvoThreadId thread_id, uint32_t index, void* value) {
    ruvo_check(index == THREAD_TLS_USER_INDEX);
    vTaskSetThreadLocalStoragePointer((TaskHandle_t)thread_id, (BaseType_t)index, value);
}

uint32_t ruvo_thread_flags_set(RuvoThreadId thread_id, uint32_t flags) {
    TaskHandle_t handle = (TaskHandle_t)thread_id;
    // Bits that overlap the error marker are refused; otherwise the result could not be told from
    // an error word.
    if (handle == NULL || (flags & RuvoFlagError) != 0) {
        return RuvoFlagErrorParameter;
    }

    /* Set and read in one kernel call: once the notify has woken the thread, it may end and be
     * deleted, so the handle must not be touched again. */
    uint32_t previous = 0;
    if (ruvo_kernel_is_irq_or_masked()) {
        BaseType_t woken = pdFALSE;
        xTaskGenericNotifyFromISR(handle, THREAD_NOTIFY_INDEX, flags, eSetBits, &previous, &woken);
        // Switches on leaving the interrupt if the notified task should run before the interrupted
        // one.
        portYIELD_FROM_ISR(woken);
    } else {
        xTaskGenericNotify(handle, THREAD_NOTIFY_INDEX, flags, eSetBits, &previous);
    }
    // The flags as they stood right after setting; the woken thread may have cleared some of them
    // since.
    return previous | flags;
}

// Waits for any of the given flags, or for all with RuvoFlagWaitAll. The awaited bits are cleared
// on each wake-up unless RuvoFlagNoClear is given; other bits stay set for later calls.
uint32_t ruvo_thread_flags_wait(uint32_t flags, uint32_t options, uint32_t timeout) {
    if (ruvo_kernel_is_irq_or_masked()) {
        return RuvoFlagErrorISR;
    }
    if (flags & RuvoFlagError) {
        return RuvoFlagErrorParameter;
    }

    const uint32_t clear = (options & RuvoFlagNoClear) ? 0 : flags;
    const bool wait_all = (options & RuvoFlagWaitAll) != 0;
    const TickType_t start = xTaskGetTickCount();
    TickType_t remaining = timeout;
    uint32_t rflags = 0;

    for (;;) {
        uint32_t value = 0;
        if (xTaskNotifyWaitIndexed(THREAD_NOTIFY_INDEX, 0, clear, &value, remaining) != pdPASS) {
            // With a zero timeout nothing was waited for, so the answer is "not available" instead
            // of "timed out".
            return timeout != 0 ? RuvoFlagErrorTimeout : RuvoFlagErrorResource;
        }

        // Keeps the awaited bits of earlier wake-ups, which the kernel has already cleared, and
        // adds the newest value. Waiting for all of 0x3, a wake-up with 0x1 and then one with 0x6
        // give 0x7: done, with the unasked bit 0x4 also reported.
        rflags &= flags;
        rflags |= value;

        const bool done = wait_all ? (flags & rflags) == flags : (flags & rflags) != 0;
        if (done) {
            return rflags;
        }
        if (timeout == 0) {
            return RuvoFlagErrorResource;
        }

        /* The whole call never waits longer than the timeout. */
        const TickType_t elapsed = xTaskGetTickCount() - start;
        // With a timeout of 100 ticks and a partial wake-up after 30, the next wait gets 70. The
        // unsigned difference stays right when the tick counter wraps.
        remaining = elapsed < timeout ? timeout - elapsed : 0;
    }
}

/* Standard streams. */

static RuvoThread* thread_current_checked(void) {
    RuvoThread* thread = ruvo_thread_get_current();
    // The streams live in the RuvoThread, so a plain kernel task cannot use them.
    ruvo_check(thread);
    return thread;
}

static void thread_stdout_write_out(RuvoThread* thread, const char* data, size_t size) {
    if (thread->output.write_callback) {
        thread->output.write_callback(data, size, thread->output.context);
    } else {
        ruvo_log_tx((const uint8_t*)data, size);
    }
}

static void thread_stdout_flush(RuvoThread* thread) {
    RuvoString* buffer = thread->output.buffer;
    const size_t size = ruvo_string_size(buffer);
    if (size > 0) {
        thread_stdout_write_out(thread, ruvo_string_get_cstr(buffer), size);
        ruvo_string_reset(buffer);
    }
}

void ruvo_thread_set_stdout_callback(RuvoThreadStdoutWriteCallback callback, void* context) {
    RuvoThread* thread = thread_current_checked();
    // Pending text goes to the old callback before the new one takes over.
    thread_stdout_flush(thread);
    thread->output.write_callback = callback;
    thread->output.context = context;
}

void ruvo_thread_set_stdin_callback(RuvoThreadStdinReadCallback callback, void* context) {
    RuvoThread* thread = thread_current_checked();
    thread->input.read_callback = callback;
    thread->input.context = context;
}

RuvoThreadStdoutWriteCallback ruvo_thread_get_stdout_callback(void) {
    return thread_current_checked()->output.write_callback;
}

// Output is buffered by line. Writing "ab" and then "c\n" sends "ab" and "c\n" as two pieces;
// writing "a\nb" sends "a\n" and keeps "b". Null data or a zero size acts as a flush.
size_t ruvo_thread_stdout_write(const char* data, size_t size) {
    RuvoThread* thread = thread_current_checked();
    if (data == NULL || size == 0) {
        thread_stdout_flush(thread);
        return 0;
    }

    if (data[size - 1] == '\n') {
        /* A complete line: whatever is buffered goes first, then this in one piece. */
        thread_stdout_flush(thread);
        thread_stdout_write_out(thread, data, size);
    } else {
        for (size_t i = 0; i < size; i++) {
            ruvo_string_push_back(thread->output.buffer, data[i]);
            if (data[i] == '\n') {
                thread_stdout_flush(thread);
            }
        }
    }
    return size;
}

int32_t ruvo_thread_stdout_flush(void) {
    thread_stdout_flush(thread_current_checked());
    return 0;
}

size_t ruvo_thread_stdin_read(char* buffer, size_t size, uint32_t timeout) {
    RuvoThread* thread = thread_current_checked();
    RuvoString* unread = thread->input.unread_buffer;

    size_t taken = ruvo_string_size(unread);
    // Never copies more than the caller's buffer holds.
    if (taken > size) {
        taken = size;
    }
    if (taken > 0) {
        memcpy(buffer, ruvo_string_get_cstr(unread), taken);
        ruvo_string_right(unread, taken);
    }

    // The callback is asked just for the rest: with 3 bytes held and room for 8, it gets room for
    // 5. It receives the full timeout even when some bytes are already there, and without a
    // callback the held bytes are the whole result.
    if (taken < size && thread->input.read_callback) {
        taken += thread->input.read_callback(
            buffer + taken, size - taken, timeout, thread->input.context
        );
    }
    return taken;
}

/* Reaper. */

void ruvo_thread_scrub(void) {
    // Has to keep running on some task, otherwise joiners wait for ever and finishing threads
    // block once the queue is full.
    for (;;) {
        RuvoThread* thread = NULL;
        ruvo_check(
            ruvo_message_queue_get(thread_scrub_queue, &thread, RuvoWaitForever) == RuvoStatusOk
        );
        TaskHandle_t task = (TaskHandle_t)thread;

        /* Slot 1 is read and cleared while the kernel still knows the task. */
        ruvo_check(pvTaskGetThreadLocalStoragePointer(task, THREAD_TLS_INDEX) == thread);
        vTaskSetThreadLocalStoragePointer(task, THREAD_TLS_INDEX, NULL);
        // Deletion comes before Stopped, because a joiner may free the control block and stack as
        // soon as it sees that state.
        vTaskDelete(task);

        thread_set_state(thread, RuvoThreadStateStopped);
    }
}

/* Snapshots. */

struct RuvoThreadList {
    // Owns the items and gives them their order for access by position; search points to the same
    // items by thread id, so both must be changed together.
    std::vector<RuvoThreadListItem*> items;
    std::unordered_map<RuvoThreadId, RuvoThreadListItem*> search;
    // Kernel counters of the last two snapshots; loads are worked out from their differences.
    uint32_t runtime_previous;
    uint32_t runtime_current;
    uint32_t isr_previous;
    uint32_t isr_current;
};

/* Items keep their own copies of the texts: a task's name and application id go away with the
 * task, while the list is read after the snapshot. */
static void thread_list_item_set_text(const char** field, const char* text) {
    // Texts are compared on each snapshot, and an unchanged one keeps its pointer. The check is
    // also needed because a new task can have the address, and so the id, of an ended one.
    if (*field && text && strcmp(*field, text) == 0) {
        return;
    }
    free((void*)*field);
    *field = text ? strdup(text) : NULL;
}

static void thread_list_item_free(RuvoThreadListItem* item) {
    free((void*)item->name);
    free((void*)item->app_id);
    free(item);
}

static uint32_t thread_isr_time_total(void) {
    /* Time in interrupts is not measured on this board. */
    return 0;
}

RuvoThreadList* ruvo_thread_list_alloc(void) {
    void* memory = calloc(1, sizeof(RuvoThreadList));
    // The object has C++ members, so it is constructed in place on the C allocation;
    // ruvo_thread_list_free mirrors this with an explicit destructor call and free.
    return new (memory) RuvoThreadList();
}

void ruvo_thread_list_free(RuvoThreadList* list) {
    ruvo_check(list);
    for (RuvoThreadListItem* item : list->items) {
        thread_list_item_free(item);
    }
    list->~RuvoThreadList();
    free(list);
}

size_t ruvo_thread_list_size(const RuvoThreadList* list) {
    ruvo_check(list);
    return list->items.size();
}

// The item still belongs to the list. The pointer ends with the list, or with the snapshot that
// finds the task gone.
RuvoThreadListItem* ruvo_thread_list_get_at(RuvoThreadList* list, size_t position) {
    ruvo_check(list);
    ruvo_check(position < list->items.size());
    return list->items[position];
}

float ruvo_thread_list_get_isr_time(const RuvoThreadList* list) {
    ruvo_check(list);
    const uint32_t runtime = list->runtime_current - list->runtime_previous;
    const uint32_t isr = list->isr_current - list->isr_previous;
    // No time has passed, as on a list without snapshots; avoids a division by zero.
    if (runtime == 0) {
        return 0.0f;
    }
    return (float)isr / (float)runtime;
}

static RuvoThreadListItem* thread_list_get_or_insert(RuvoThreadList* list, RuvoThreadId thread) {
    auto found = list->search.find(thread);
    if (found != list->search.end()) {
        return found->second;
    }
    // Zeroed, so the texts start as null and the counters at 0, which gives a new task a load of 0
    // in its first snapshot.
    RuvoThreadListItem* item = (RuvoThreadListItem*)calloc(1, sizeof(RuvoThreadListItem));
    list->items.push_back(item);
    list->search.emplace(thread, item);
    return item;
}

// Second half of a snapshot: the caller has stamped each task it saw with tick, so an item with
// another stamp belongs to a task that no longer exists.
static void thread_list_process(RuvoThreadList* list, uint32_t runtime, uint32_t tick) {
    list->runtime_previous = list->runtime_current;
    list->runtime_current = runtime;
    list->isr_previous = list->isr_current;
    list->isr_current = thread_isr_time_total();

    const uint32_t runtime_counter = list->runtime_current - list->runtime_previous;

    std::vector<RuvoThreadListItem*> kept;
    kept.reserve(list->items.size());
    for (RuvoThreadListItem* item : list->items) {
        if (item->tick != tick) {
            /* Its task is gone. */
            list->search.erase(item->thread);
            thread_list_item_free(item);
            continue;
        }
        const uint32_t item_counter = item->counter_current - item->counter_previous;
        // A load needs two readings. Counters going from 1000 to 1500 while the run time goes from
        // 10000 to 12000 give 500 / 2000, or 25 percent.
        if (item_counter && item->counter_previous && item->counter_current && runtime_counter) {
            item->cpu = (float)item_counter / (float)runtime_counter * 100.0f;
            // A counter that went backwards, as when a new task reuses an old id, wraps to a huge
            // difference; such results are shown as 0.
            if (item->cpu > 200.0f) {
                item->cpu = 0.0f;
            }
        } else {
            item->cpu = 0.0f;
        }
        kept.push_back(item);
    }
    list->items.swap(kept);
}

bool ruvo_thread_enumerate(RuvoThreadList* list) {
    ruvo_check(list);
    ruvo_check(!ruvo_kernel_is_irq_or_masked());

    bool result = false;
    // With the scheduler suspended no other task can run, so handles, names and thread objects
    // stay valid until they are copied, and the task count still fits the array.
    vTaskSuspendAll();
    do {
        const uint32_t tick = ruvo_get_tick();
        const UBaseType_t capacity = uxTaskGetNumberOfTasks();
        TaskStatus_t* tasks = (TaskStatus_t*)malloc(sizeof(TaskStatus_t) * capacity);
        if (tasks == NULL) {
            // Leaves the do block instead of returning, so the scheduler is resumed on this path
            // too. The list keeps its previous contents.
            break;
        }

        configRUN_TIME_COUNTER_TYPE runtime = 0;
        const UBaseType_t count = uxTaskGetSystemState(tasks, capacity, &runtime);

        for (UBaseType_t i = 0; i < count; i++) {
            const TaskStatus_t* task = &tasks[i];
            RuvoThreadId id = (RuvoThreadId)task->xHandle;
            RuvoThreadListItem* item = thread_list_get_or_insert(list, id);
            RuvoThread* thread =
                (RuvoThread*)pvTaskGetThreadLocalStoragePointer(task->xHandle, THREAD_TLS_INDEX);

            item->thread = id;
            thread_list_item_set_text(&item->app_id, ruvo_thread_get_appid(id));
            thread_list_item_set_text(&item->name, task->pcTaskName);
            item->priority = (RuvoThreadPriority)task->uxCurrentPriority;
            item->stack_address = (uintptr_t)task->pxStackBase;
            item->heap = 0;
            // Plain kernel tasks have no RuvoThread and untraced threads no account; both report
            // 0.
            if (thread && thread->heap_trace_enabled) {
                const size_t heap = memmgr_heap_get_thread_memory(id);
                item->heap = heap == MEMMGR_HEAP_NO_ACCOUNT ? 0 : heap;
            }
            // The end address is that of the last word, so one word is added for the full size.
            item->stack_size =
                (uint32_t)((uintptr_t)task->pxEndOfStack - (uintptr_t)task->pxStackBase) +
                sizeof(StackType_t);
            item->stack_min_free = (uint32_t)task->usStackHighWaterMark * sizeof(StackType_t);
            item->state = ruvo_thread_state_name(task->eCurrentState);
            // The last reading moves back before the new one is stored, which leaves
            // thread_list_process the pair it subtracts.
            item->counter_previous = item->counter_current;
            item->counter_current = task->ulRunTimeCounter;
            item->tick = tick;
        }

        thread_list_process(list, runtime, tick);
        free(tasks);
        result = true;
    } while (false);
    xTaskResumeAll();
    return result;
}

// Takes the kernel's eTaskState, not RuvoThreadState: the numbers overlap, and
// RuvoThreadStateStopped (0) would come out as "Running".
const char* ruvo_thread_state_name(int state) {
    switch (state) {
    case eRunning:
        return "Running";
    case eReady:
        return "Ready";
    case eBlocked:
        return "Blocked";
    case eSuspended:
        return "Suspended";
    case eDeleted:
        return "Deleted";
    case eInvalid:
        return "Invalid";
    default:
        return "?";
    }
}
