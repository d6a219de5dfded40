#pragma once

/* Threads: one kernel task each, with an application id, a state machine, signals, per-thread
 * standard streams, thread flags and a reaper that deletes finished threads on "Init". */

#include "core_defines.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    RuvoThreadStateStopped = 0,
    RuvoThreadStateStopping = 1,
    RuvoThreadStateStarting = 2,
    RuvoThreadStateRunning = 3,
} RuvoThreadState;

/* Any value 0 to 31 is accepted; higher runs first. */
typedef uint8_t RuvoThreadPriority;
enum : uint8_t {
    RuvoThreadPriorityIdle = 0,
    RuvoThreadPriorityInit = 4,
    RuvoThreadPriorityLowest = 14,
    RuvoThreadPriorityLow = 15,
    RuvoThreadPriorityNormal = 16,
    RuvoThreadPriorityHigh = 17,
    RuvoThreadPriorityHighest = 18,
    RuvoThreadPriorityIsr = 31,
};

typedef enum : uint32_t {
    RuvoSignalExit = 0,
    RuvoSignalAboutToExit = 1,
    RuvoSignalCustom = 100,
} RuvoSignal;

typedef struct RuvoThread RuvoThread;

typedef int32_t (*RuvoThreadCallback)(void* context);
typedef void (*RuvoThreadStateCallback)(RuvoThread* thread, RuvoThreadState state, void* context);
typedef bool (*RuvoThreadSignalCallback)(uint32_t signal, void* arg, void* context);
typedef void (*RuvoThreadStdoutWriteCallback)(const char* data, size_t size, void* context);
typedef size_t (*RuvoThreadStdinReadCallback
)(char* buffer, size_t size, uint32_t timeout, void* context);

/* Creation and set-up. Setters other than the signal callback need a Stopped thread. */
RuvoThread* ruvo_thread_alloc(void);
RuvoThread* ruvo_thread_alloc_ex(
    const char* name, uint32_t stack_size, RuvoThreadCallback callback, void* context
);
/* Object and stack are never freed; the body must never return. For the service start only. */
RuvoThread* ruvo_thread_alloc_service(
    const char* name, uint32_t stack_size, RuvoThreadCallback callback, void* context
);
void ruvo_thread_free(RuvoThread* thread);

void ruvo_thread_set_name(RuvoThread* thread, const char* name);
void ruvo_thread_set_appid(RuvoThread* thread, const char* appid);
void ruvo_thread_set_stack_size(RuvoThread* thread, size_t stack_size);
void ruvo_thread_set_callback(RuvoThread* thread, RuvoThreadCallback callback);
void ruvo_thread_set_context(RuvoThread* thread, void* context);
void ruvo_thread_set_priority(RuvoThread* thread, RuvoThreadPriority priority);
void ruvo_thread_set_state_callback(RuvoThread* thread, RuvoThreadStateCallback callback);
void ruvo_thread_set_state_context(RuvoThread* thread, void* context);
void ruvo_thread_enable_heap_trace(RuvoThread* thread);
void ruvo_thread_disable_heap_trace(RuvoThread* thread);
/* While Stopped, or at any state from the thread itself. */
void ruvo_thread_set_signal_callback(
    RuvoThread* thread, RuvoThreadSignalCallback callback, void* context
);
RuvoThreadSignalCallback ruvo_thread_get_signal_callback(const RuvoThread* thread);

/* Running. */
void ruvo_thread_start(RuvoThread* thread);
/* Waits until the reaper marked the thread Stopped; freeing it is safe afterwards. */
bool ruvo_thread_join(RuvoThread* thread);
RuvoThreadState ruvo_thread_get_state(RuvoThread* thread);
int32_t ruvo_thread_get_return_code(RuvoThread* thread);
RuvoThreadId ruvo_thread_get_id(RuvoThread* thread);
/* Calls the signal callback on the caller's thread; false when there is none. */
bool ruvo_thread_signal(const RuvoThread* thread, uint32_t signal, void* arg);
void ruvo_thread_set_current_priority(RuvoThreadPriority priority);
void ruvo_thread_yield(void);
void ruvo_thread_suspend(RuvoThreadId thread_id);

/* Identity of any kernel task. */
RuvoThreadId ruvo_thread_get_current_id(void);
RuvoThread* ruvo_thread_get_current(void);
const char* ruvo_thread_get_name(RuvoThreadId thread_id);
const char* ruvo_thread_get_appid(RuvoThreadId thread_id);
uint32_t ruvo_thread_get_stack_space(RuvoThreadId thread_id);
/* Only slot 0 is open; a null id means the calling task. */
void* ruvo_thread_local_storage_pointer_get(RuvoThreadId thread_id, uint32_t index);
void ruvo_thread_local_storage_pointer_set(RuvoThreadId thread_id, uint32_t index, void* value);

/* Thread flags: 31 usable bits, bit 31 reserved for the error words. */
uint32_t ruvo_thread_flags_set(RuvoThreadId thread_id, uint32_t flags);
uint32_t ruvo_thread_flags_wait(uint32_t flags, uint32_t options, uint32_t timeout);

/* Standard streams of the calling thread (which must be a RuvoThread). */
void ruvo_thread_set_stdout_callback(RuvoThreadStdoutWriteCallback callback, void* context);
void ruvo_thread_set_stdin_callback(RuvoThreadStdinReadCallback callback, void* context);
RuvoThreadStdoutWriteCallback ruvo_thread_get_stdout_callback(void);
size_t ruvo_thread_stdout_write(const char* data, size_t size);
int32_t ruvo_thread_stdout_flush(void);
size_t ruvo_thread_stdin_read(char* buffer, size_t size, uint32_t timeout);

/* Reaper: deletes finished threads, for ever. Runs on "Init". */
void ruvo_thread_scrub(void);

/* Snapshot of every kernel task, for "top". */
typedef struct {
    RuvoThreadId thread;
    const char* app_id;
    const char* name;
    RuvoThreadPriority priority;
    uintptr_t stack_address;
    size_t heap;
    uint32_t stack_size;
    uint32_t stack_min_free;
    const char* state;
    float cpu;
    uint32_t counter_previous;
    uint32_t counter_current;
    uint32_t tick;
} RuvoThreadListItem;

typedef struct RuvoThreadList RuvoThreadList;

RuvoThreadList* ruvo_thread_list_alloc(void);
void ruvo_thread_list_free(RuvoThreadList* list);
size_t ruvo_thread_list_size(const RuvoThreadList* list);
RuvoThreadListItem* ruvo_thread_list_get_at(RuvoThreadList* list, size_t position);
/* Share (0 to 1) of the run time between the last two snapshots spent in interrupts. */
float ruvo_thread_list_get_isr_time(const RuvoThreadList* list);
bool ruvo_thread_enumerate(RuvoThreadList* list);
/* Name of a kernel task state (0 to 5); "?" otherwise. */
const char* ruvo_thread_state_name(int state);

#ifdef __cplusplus
}
#endif
