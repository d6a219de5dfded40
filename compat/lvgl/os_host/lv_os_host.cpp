/* LVGL operating-system layer over host threads, for the library's own tests and host tools
 * that run LVGL without the firmware runtime. */

#include "lvgl.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// Gives LVGL its threads, mutexes and wake-up signals from the C++ standard library. Each object
// is allocated on the heap by its init call, kept behind a pointer in the LVGL struct and released
// by the matching delete call, so init must come first. This struct pairs the mutex and condition
// variable that guard the pending flag between signal and wait.
struct HostSync {
    std::mutex m;
    std::condition_variable cv;
};

} // namespace

extern "C" {

lv_result_t lv_thread_init(
    lv_thread_t* thread,
    const char* name,
    lv_thread_prio_t prio,
    void (*callback)(void*),
    size_t stack_size,
    void* user_data
) {
    (void)name;
    (void)prio;
    (void)stack_size;
    if (!thread || !callback)
        return LV_RESULT_INVALID;
    // Both fields are stored before the thread starts because it reads them through the captured
    // pointer, so the struct must stay at its address while the thread runs.
    thread->callback = callback;
    thread->user_data = user_data;
    thread->thread = new std::thread([thread]() { thread->callback(thread->user_data); });
    return LV_RESULT_OK;
}

lv_result_t lv_thread_delete(lv_thread_t* thread) {
    auto* t = static_cast<std::thread*>(thread->thread);
    if (!t)
        return LV_RESULT_INVALID;
    // Blocks until the callback returns; destroying a std::thread that is still joinable would end
    // the program.
    t->join();
    delete t;
    thread->thread = nullptr;
    return LV_RESULT_OK;
}

lv_result_t lv_mutex_init(lv_mutex_t* mutex) {
    // The timed type is needed for the timeout variant. It is not recursive, so the holder must
    // not lock it again.
    mutex->mutex = new std::timed_mutex();
    return LV_RESULT_OK;
}

lv_result_t lv_mutex_lock(lv_mutex_t* mutex) {
    static_cast<std::timed_mutex*>(mutex->mutex)->lock();
    return LV_RESULT_OK;
}

lv_result_t lv_mutex_lock_timeout(lv_mutex_t* mutex, uint32_t timeout_ms) {
    auto* m = static_cast<std::timed_mutex*>(mutex->mutex);
    return m->try_lock_for(std::chrono::milliseconds(timeout_ms)) ? LV_RESULT_OK
                                                                  : LV_RESULT_INVALID;
}

lv_result_t lv_mutex_unlock(lv_mutex_t* mutex) {
    static_cast<std::timed_mutex*>(mutex->mutex)->unlock();
    return LV_RESULT_OK;
}

lv_result_t lv_mutex_delete(lv_mutex_t* mutex) {
    delete static_cast<std::timed_mutex*>(mutex->mutex);
    mutex->mutex = nullptr;
    return LV_RESULT_OK;
}

lv_result_t lv_thread_sync_init(lv_thread_sync_t* sync) {
    sync->sync_thread = new HostSync();
    sync->sync_pending = false;
    return LV_RESULT_OK;
}

lv_result_t lv_thread_sync_wait(lv_thread_sync_t* sync) {
    auto* s = static_cast<HostSync*>(sync->sync_thread);
    std::unique_lock<std::mutex> lock(s->m);
    // The pending flag catches a signal sent before the wait and filters spurious wakes; two
    // signals before one wait count as one.
    s->cv.wait(lock, [sync]() { return sync->sync_pending; });
    sync->sync_pending = false;
    return LV_RESULT_OK;
}

lv_result_t lv_thread_sync_signal(lv_thread_sync_t* sync) {
    auto* s = static_cast<HostSync*>(sync->sync_thread);
    {
        std::lock_guard<std::mutex> lock(s->m);
        sync->sync_pending = true;
    }
    s->cv.notify_one();
    return LV_RESULT_OK;
}

lv_result_t lv_thread_sync_delete(lv_thread_sync_t* sync) {
    delete static_cast<HostSync*>(sync->sync_thread);
    sync->sync_thread = nullptr;
    return LV_RESULT_OK;
}

} // extern "C"
