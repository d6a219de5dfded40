#pragma once

/* The kernel as the unit tests of the core runtime and of the libraries on it start it: manual
 * time, the core runtime, a reaper thread, then the scheduler; bodies run on RuvoThreads while the
 * test's host thread drives the tick. */

#include <gtest/gtest.h>

#include <functional>

#include <FreeRTOS.h>
#include <freertos_host.h>

#include "ruvo.h"
#include "thread.h"

namespace kernel_test {

inline int32_t reaper_body(void*) {
    ruvo_background();
}

/* Returns the reaper. `before_reaper` runs once the core runtime is up and before the reaper exists
 * (a log handler, a thread made before the scheduler). Death-test children call this again in
 * their own process. */
inline RuvoThread* start_kernel(const char* reaper_name = "Init",
                         const std::function<void()>& before_reaper = {}) {
    host_time_configure(HostTimeModeManual, 1);
    ruvo_init();
    if (before_reaper)
        before_reaper();
    RuvoThread* reaper = ruvo_thread_alloc_ex(reaper_name, 4096, reaper_body, nullptr);
    ruvo_thread_set_priority(reaper, RuvoThreadPriorityInit);
    ruvo_thread_start(reaper);
    host_kernel_start_scheduler_async();
    host_time_settle(2000);
    return reaper;
}

/* start_kernel with its defaults, once per process. */
inline void start_kernel_once() {
    static bool started = false;
    if (started)
        return;
    started = true;
    start_kernel();
}

inline int32_t function_body(void* context) {
    (*static_cast<std::function<void()>*>(context))();
    return 0;
}

/* Runs `body` on a new RuvoThread called `name` and moves the tick until the thread has stopped
 * (at most 10000 ticks). */
inline void run_in_thread(std::function<void()> body, const char* name) {
    RuvoThread* thread = ruvo_thread_alloc_ex(name, 4096, function_body, &body);
    ruvo_thread_start(thread);
    for (int i = 0; i < 10000 && ruvo_thread_get_state(thread) != RuvoThreadStateStopped; i++)
        host_time_advance(1);
    ASSERT_EQ(ruvo_thread_get_state(thread), RuvoThreadStateStopped);
    ruvo_thread_free(thread);
}

} // namespace kernel_test
