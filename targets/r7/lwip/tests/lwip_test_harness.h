#pragma once

/* Scaffolding of the stack's tests: the kernel on manual time with a reaper, bodies run on
 * RuvoThreads while the test's host thread moves the tick. Each test runs in its own process
 * (and each death test's child starts again from main). */

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include <unistd.h>

#include <FreeRTOS.h>
#include <freertos_host.h>

#include <kernel_test_log.h>
#include <log.h>
#include <ruvo.h>
#include <semaphore.h>
#include <thread.h>

#include <lwip/tcpip.h>

namespace lwip_test {

inline int32_t reaper_body(void*) {
    ruvo_background();
}

/* Log records go to stderr, where death tests match the crash report. */
inline void log_to_stderr(const uint8_t* data, size_t size, void*) {
    ssize_t ignored = write(STDERR_FILENO, data, size);
    (void)ignored;
}

inline void start_kernel() {
    host_time_configure(HostTimeModeManual, 1);
    ruvo_init();
    ruvo_log_add_handler({log_to_stderr, nullptr});
    RuvoThread* reaper = ruvo_thread_alloc_ex("Init", 4096, reaper_body, nullptr);
    ruvo_thread_set_priority(reaper, RuvoThreadPriorityInit);
    ruvo_thread_start(reaper);
    host_kernel_start_scheduler_async();
    host_time_settle(2000);
}

/* Moves the tick one step at a time until `done` holds (at most `limit` ticks). */
inline bool advance_until(const std::function<bool()>& done, uint32_t limit = 2000) {
    host_time_settle(2000);
    for (uint32_t i = 0; i < limit && !done(); i++) {
        host_time_advance(1);
    }
    return done();
}

inline int32_t function_body(void* context) {
    (*static_cast<std::function<void()>*>(context))();
    return 0;
}

/* A body running on its own RuvoThread; the test thread moves the tick meanwhile. */
class Runner {
  public:
    explicit Runner(std::function<void()> body, const char* name = "TestBody")
        : body_([this, body] {
              body();
              done_ = true;
          }) {
        thread_ = ruvo_thread_alloc_ex(name, 4096, function_body, &body_);
        ruvo_thread_start(thread_);
    }
    ~Runner() {
        EXPECT_TRUE(advance_until([this] {
            return ruvo_thread_get_state(thread_) == RuvoThreadStateStopped;
        }));
        ruvo_thread_free(thread_);
        /* The kernel joins the host thread of a deleted task when it settles. */
        host_time_settle(2000);
    }
    bool done() const {
        return done_;
    }
    bool wait(uint32_t limit = 2000) {
        return advance_until([this] { return done_.load(); }, limit);
    }

  private:
    std::function<void()> body_;
    std::atomic<bool> done_{false};
    RuvoThread* thread_;
};

/* Runs `body` on a RuvoThread to its end. */
inline void run_in_thread(std::function<void()> body, const char* name = "TestBody") {
    Runner runner(std::move(body), name);
    ASSERT_TRUE(runner.wait());
}

/* Starts the stack once per process (from a thread, as the start hook does) and waits until it
 * runs. */
inline void start_stack() {
    static bool started = false;
    if (started) {
        return;
    }
    started = true;
    run_in_thread([] {
        RuvoSemaphore* done = ruvo_semaphore_alloc(1, 0);
        tcpip_init(
            [](void* arg) { ruvo_semaphore_release(static_cast<RuvoSemaphore*>(arg)); }, done
        );
        ASSERT_EQ(ruvo_semaphore_acquire(done, RuvoWaitForever), RuvoStatusOk);
        /* The callback may still be inside the release; it holds the core lock until done. */
        LOCK_TCPIP_CORE();
        UNLOCK_TCPIP_CORE();
        ruvo_semaphore_free(done);
    });
}

using kernel_test::LogCapture;

/* Gives the kernel time to join the host threads of deleted tasks before the process ends. */
inline void reap_finished_threads() {
    for (int i = 0; i < 20; i++) {
        usleep(1000);
        host_time_settle(2000);
    }
}

} // namespace lwip_test

#define LWIP_TEST_MAIN()                                \
    int main(int argc, char** argv) {                   \
        ::testing::InitGoogleTest(&argc, argv);         \
        GTEST_FLAG_SET(death_test_style, "threadsafe"); \
        lwip_test::start_kernel();                      \
        int result = RUN_ALL_TESTS();                   \
        lwip_test::reap_finished_threads();             \
        return result;                                  \
    }
