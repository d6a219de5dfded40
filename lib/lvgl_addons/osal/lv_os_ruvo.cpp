/* LVGL's operating-system layer over the core runtime: threads, mutexes and thread-sync. */

#include "lv_os_ruvo.h"

#include "check.h"
#include "kernel.h"
#include "mutex.h"
#include "thread.h"

/* LVGL priorities Lowest..Highest */
const RuvoThreadPriority lv_prio_map[] = {
    RuvoThreadPriorityLowest,
    RuvoThreadPriorityLow,
    RuvoThreadPriorityNormal,
    RuvoThreadPriorityHigh,
    RuvoThreadPriorityHighest,
};

// Mask for bit 0 of a thread's own flags. A thread that waits on a sync object must keep this bit
// free for it, because lv_thread_sync_wait returns on the flag without looking at the object
// again.
#define LV_OS_SYNC_FLAG 1U

static int32_t lv_os_thread_body(void* context) {
    lv_thread_t* thread = (lv_thread_t*)context;
    thread->callback(thread->user_data);
    return 0;
}

lv_result_t lv_thread_init(
    lv_thread_t* thread,
    const char* name,
    lv_thread_prio_t prio,
    void (*callback)(void*),
    size_t stack_size,
    void* user_data
) {
    ruvo_check(thread);
    ruvo_check(callback);
    // The cast lets one comparison check both ends: -1 turns into a huge unsigned value and fails,
    // so prio indexes lv_prio_map within 0..4.
    ruvo_check((unsigned)prio <= LV_THREAD_PRIO_HIGHEST);
    // lv_os_thread_body reads both fields through the pointer it gets as context, so they are
    // filled before the start, and the struct must stay alive until the body has read them.
    thread->callback = callback;
    thread->user_data = user_data;
    RuvoThread* t = ruvo_thread_alloc_ex(name, (uint32_t)stack_size, lv_os_thread_body, thread);
    thread->thread = t;
    ruvo_thread_set_priority(t, lv_prio_map[prio]);
    ruvo_thread_start(t);
    return LV_RESULT_OK;
}

lv_result_t lv_thread_delete(lv_thread_t* thread) {
    (void)thread;
    ruvo_crash("RuvoOsal: Cannot delete threads");
}

lv_result_t lv_mutex_init(lv_mutex_t* mutex) {
    mutex->mutex = ruvo_mutex_alloc(RuvoMutexTypeNormal);
    return LV_RESULT_OK;
}

lv_result_t lv_mutex_lock(lv_mutex_t* mutex) {
    return ruvo_mutex_acquire((RuvoMutex*)mutex->mutex, RuvoWaitForever) == RuvoStatusOk
               ? LV_RESULT_OK
               : LV_RESULT_INVALID;
}

lv_result_t lv_mutex_lock_timeout(lv_mutex_t* mutex, uint32_t timeout_ms) {
    return ruvo_mutex_acquire((RuvoMutex*)mutex->mutex, ruvo_ms_to_ticks(timeout_ms)) ==
                   RuvoStatusOk
               ? LV_RESULT_OK
               : LV_RESULT_INVALID;
}

lv_result_t lv_mutex_unlock(lv_mutex_t* mutex) {
    return ruvo_mutex_release((RuvoMutex*)mutex->mutex) == RuvoStatusOk ? LV_RESULT_OK
                                                                        : LV_RESULT_INVALID;
}

lv_result_t lv_mutex_delete(lv_mutex_t* mutex) {
    ruvo_mutex_free((RuvoMutex*)mutex->mutex);
    mutex->mutex = nullptr;
    return LV_RESULT_OK;
}

lv_result_t lv_thread_sync_init(lv_thread_sync_t* sync) {
    sync->sync_thread = nullptr;
    sync->sync_pending = false;
    return LV_RESULT_OK;
}

lv_result_t lv_thread_sync_wait(lv_thread_sync_t* sync) {
    RUVO_CRITICAL_ENTER();
    if (sync->sync_pending) {
        sync->sync_pending = false;
        RUVO_CRITICAL_EXIT();
        return LV_RESULT_OK;
    }
    // The id is stored in the same critical section as the pending test, so no signal can fall
    // between the two. A signal after the exit finds the id and sets the flag, even if the wait
    // below has not begun. There is one slot, so one thread may wait at a time.
    sync->sync_thread = ruvo_thread_get_current_id();
    RUVO_CRITICAL_EXIT();
    ruvo_thread_flags_wait(LV_OS_SYNC_FLAG, RuvoFlagWaitAny, RuvoWaitForever);
    return LV_RESULT_OK;
}

lv_result_t lv_thread_sync_signal(lv_thread_sync_t* sync) {
    RUVO_CRITICAL_ENTER();
    RuvoThreadId waiter = (RuvoThreadId)sync->sync_thread;
    // Taking the waiter out of the slot ties the wake-up to one signal; the next signal finds no
    // waiter and is remembered. The memory is a bool, so several early signals count as one.
    if (waiter)
        sync->sync_thread = nullptr;
    else
        sync->sync_pending = true;
    RUVO_CRITICAL_EXIT();
    if (waiter)
        ruvo_thread_flags_set(waiter, LV_OS_SYNC_FLAG);
    return LV_RESULT_OK;
}

lv_result_t lv_thread_sync_delete(lv_thread_sync_t* sync) {
    (void)sync;
    // Init allocates nothing, so there is nothing to release.
    return LV_RESULT_OK;
}
