#pragma once

/* Test scaffolding of the threads and kernel-object tests: the kernel on manual time with the
 * reaper on "Init", bodies run on RuvoThreads while the test's host thread drives the tick. */

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <FreeRTOS.h>
#include <freertos_host.h>
#include <task.h>

#include "kernel_test_start.h"
#include "ruvo.h"
#include "thread.h"

namespace core_test {

/* Made before the scheduler starts, so it carries the application id of that phase. */
inline RuvoThread* g_pre_scheduler_thread = nullptr;
inline RuvoThread* g_init_thread = nullptr;

inline int32_t idle_body(void*) {
    return 0;
}

/* Once per process (death-test children run it again): manual time, the core runtime, "Init"
 * as the reaper, then the scheduler. */
inline void start_kernel() {
    g_init_thread = kernel_test::start_kernel("Init", [] {
        g_pre_scheduler_thread = ruvo_thread_alloc_ex("PreScheduler", 1024, idle_body, nullptr);
    });
}

inline void settle() {
    host_time_settle(2000);
}

/* Moves the tick one step at a time until `done` holds (at most `limit` ticks). */
inline bool advance_until(const std::function<bool()>& done, uint32_t limit = 1000) {
    settle();
    for (uint32_t i = 0; i < limit && !done(); i++) {
        host_time_advance(1);
    }
    return done();
}

inline int32_t function_body(void* context) {
    (*static_cast<std::function<void()>*>(context))();
    return 0;
}

/* Runs `body` on a new RuvoThread and waits (on the tick) until the reaper stopped it. */
inline void run_in_thread(std::function<void()> body, const char* name = "TestBody") {
    RuvoThread* thread = ruvo_thread_alloc_ex(name, 4096, function_body, &body);
    ruvo_thread_start(thread);
    ASSERT_TRUE(advance_until([&] {
        return ruvo_thread_get_state(thread) == RuvoThreadStateStopped;
    }));
    ruvo_thread_free(thread);
}

/* A record of what callbacks saw, safe from any thread. */
class Trace {
  public:
    void add(const std::string& entry) {
        std::lock_guard<std::mutex> guard(mutex_);
        entries_.push_back(entry);
    }
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> guard(mutex_);
        return entries_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> entries_;
};

/* The kernel joins the host threads of deleted tasks when it next creates a task; one last task
 * that only waits lets it join them before the process ends. */
inline void join_finished_tasks() {
    settle();
    xTaskCreate(
        [](void*) {
            for (;;) {
                vTaskDelay(portMAX_DELAY);
            }
        },
        "Exit",
        1024,
        nullptr,
        RuvoThreadPriorityIdle,
        nullptr
    );
    settle();
}

} // namespace core_test

/* Every test binary of this group starts the kernel in its own main. */
#define CORE_TEST_MAIN()                                \
    int main(int argc, char** argv) {                   \
        ::testing::InitGoogleTest(&argc, argv);         \
        GTEST_FLAG_SET(death_test_style, "threadsafe"); \
        core_test::start_kernel();                      \
        const int result = RUN_ALL_TESTS();             \
        core_test::join_finished_tasks();               \
        return result;                                  \
    }
