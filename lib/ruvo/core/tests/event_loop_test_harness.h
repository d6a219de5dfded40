#pragma once

/* Test scaffolding: the kernel on manual time with a reaper, threads that run a test body, and
 * a trace of what callbacks saw. The test's main thread only drives time and waits. */

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <sched.h>
#include <unistd.h>

#include <FreeRTOS.h>
#include <freertos_host.h>
#include <task.h>

#include "event_loop.h"
#include "kernel.h"
#include "message_queue.h"
#include "ruvo.h"
#include "thread.h"

namespace harness {

inline void reaper_body(void*) {
    ruvo_background();
}

/* Once per process: registry, reaper queue and log, then the scheduler on manual time. */
inline void start_kernel() {
    static bool started = false;
    if (started)
        return;
    started = true;
    host_time_configure(HostTimeModeManual, 1);
    ruvo_init();
    xTaskCreate(reaper_body, "Init", 1024, nullptr, RuvoThreadPriorityInit, nullptr);
    host_kernel_start_scheduler_async();
}

inline void settle() {
    host_time_settle(2000);
}

inline void advance(uint32_t ticks) {
    host_time_advance(ticks);
}

/* Gives the kernel time to join the host threads of deleted tasks before the process ends. */
inline void reap_finished_threads() {
    for (int i = 0; i < 20; i++) {
        usleep(1000);
        settle();
    }
}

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
    void clear() {
        std::lock_guard<std::mutex> guard(mutex_);
        entries_.clear();
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> entries_;
};

/* A RuvoThread running `body`; the destructor waits for the reaper and frees it. */
class TestThread {
  public:
    explicit TestThread(std::function<void()> body, const char* name = "TestThread")
        : body_(std::move(body)) {
        thread_ = ruvo_thread_alloc_ex(name, 4096, trampoline, this);
        ruvo_thread_start(thread_);
        settle();
    }
    ~TestThread() {
        wait();
        ruvo_thread_free(thread_);
        /* The kernel joins the host thread of a deleted task when it settles. */
        settle();
    }
    bool done() const {
        return done_.load();
    }
    /* Waits in real time (bounded) for the body to end without moving the tick. */
    void wait() {
        for (int i = 0; i < 500 && ruvo_thread_get_state(thread_) != RuvoThreadStateStopped; i++) {
            settle();
            usleep(1000);
        }
        ASSERT_EQ(ruvo_thread_get_state(thread_), RuvoThreadStateStopped);
    }
    /* Moves the tick one step at a time until the body ended (at most `limit` ticks). */
    void advance_until_done(uint32_t limit) {
        for (uint32_t i = 0; i < limit && !done(); i++) {
            advance(1);
        }
        ASSERT_TRUE(done());
    }
    RuvoThreadId id() const {
        return ruvo_thread_get_id(thread_);
    }
    RuvoThread* thread() const {
        return thread_;
    }

  private:
    static int32_t trampoline(void* context) {
        TestThread* self = static_cast<TestThread*>(context);
        self->body_();
        self->done_.store(true);
        return 0;
    }

    std::function<void()> body_;
    RuvoThread* thread_ = nullptr;
    std::atomic<bool> done_{false};
};

/* One thread that lives as long as the process and runs the bodies handed to it, one at a time,
 * for callers that run a great many (a fuzz target, one body per input): no task start, stack
 * and reaper round per body. `setup` runs on the thread once, before the first body. */
class KeptThread {
  public:
    explicit KeptThread(
        const char* name, size_t stack_size, const char* appid = nullptr,
        std::function<void()> setup = nullptr
    )
        : setup_(std::move(setup)) {
        bodies_ = ruvo_message_queue_alloc(1, sizeof(std::function<void()>*));
        thread_ = ruvo_thread_alloc_ex(name, stack_size, trampoline, this);
        if (appid)
            ruvo_thread_set_appid(thread_, appid);
        ruvo_thread_start(thread_);
        settle();
    }
    KeptThread(const KeptThread&) = delete;
    KeptThread& operator=(const KeptThread&) = delete;

    /* Runs `body` on the thread and answers once it ended, moving the tick one step at a time
     * while the body still waits after everything settled (at most `limit` ticks); false if it
     * had not ended by then. */
    bool run(std::function<void()> body, uint32_t limit = 20000) {
        if (!hand(&body))
            return false;
        settle();
        for (uint32_t i = 0; i < limit && !done(); i++)
            advance(1);
        return done();
    }
    /* Hands `body` over and returns at once, for a caller that plays the body's peer meanwhile;
     * the body must live until `done`. False while the one before has not ended. */
    bool hand(std::function<void()>* body) {
        if (!done_.load())
            return false;
        done_.store(false);
        if (ruvo_message_queue_put(bodies_, &body, 0) != RuvoStatusOk) {
            done_.store(true);
            return false;
        }
        return true;
    }
    bool done() const {
        return done_.load();
    }
    RuvoThreadId id() const {
        return ruvo_thread_get_id(thread_);
    }

  private:
    static int32_t trampoline(void* context) {
        KeptThread* self = static_cast<KeptThread*>(context);
        if (self->setup_)
            self->setup_();
        for (;;) {
            std::function<void()>* body = nullptr;
            if (ruvo_message_queue_get(self->bodies_, &body, RuvoWaitForever) != RuvoStatusOk)
                continue;
            (*body)();
            self->done_.store(true);
        }
        return 0;
    }

    std::function<void()> setup_;
    RuvoMessageQueue* bodies_ = nullptr;
    RuvoThread* thread_ = nullptr;
    std::atomic<bool> done_{true};
};

/* A thread that runs one event loop. `setup` and `teardown` run on the loop's thread before the
 * run and after it returned; `run_on_loop` hands a closure to the running loop through a queue
 * watched by the loop itself. */
class LoopThread {
  public:
    using Hook = std::function<void(RuvoEventLoop*)>;

    /* `after_run` runs on the loop's thread each time a run returned. */
    explicit LoopThread(Hook setup, Hook teardown = nullptr, int runs = 1, Hook after_run = nullptr)
        : setup_(std::move(setup)), teardown_(std::move(teardown)),
          after_run_(std::move(after_run)), runs_(runs), thread_([this] { body(); }, "LoopThread") {
    }

    RuvoEventLoop* loop() const {
        return loop_.load();
    }
    RuvoThreadId id() const {
        return thread_.id();
    }
    TestThread& thread() {
        return thread_;
    }
    void stop() {
        ruvo_event_loop_stop(loop());
        settle();
    }
    void run_on_loop(std::function<void()> action) {
        std::function<void()>* pointer = &action;
        ASSERT_EQ(ruvo_message_queue_put(commands_.load(), &pointer, 0), RuvoStatusOk);
        settle();
        for (int i = 0; i < 500 && ruvo_message_queue_get_count(commands_.load()) > 0; i++) {
            usleep(1000);
            settle();
        }
        settle();
    }
    void wait() {
        thread_.wait();
    }
    int runs_done() const {
        return runs_done_.load();
    }

  private:
    static void command_arrived(void* object, void* context) {
        std::function<void()>* action = nullptr;
        ASSERT_EQ(
            ruvo_message_queue_get(static_cast<RuvoMessageQueue*>(object), &action, 0), RuvoStatusOk
        );
        (*action)();
    }

    void body() {
        RuvoEventLoop* loop = ruvo_event_loop_alloc();
        RuvoMessageQueue* commands = ruvo_message_queue_alloc(4, sizeof(std::function<void()>*));
        ruvo_event_loop_subscribe_message_queue(
            loop, commands, RuvoEventLoopEventIn, command_arrived, nullptr
        );
        commands_.store(commands);
        loop_.store(loop);
        if (setup_)
            setup_(loop);
        for (int i = 0; i < runs_; i++) {
            ruvo_event_loop_run(loop);
            runs_done_++;
            if (after_run_)
                after_run_(loop);
        }
        if (teardown_)
            teardown_(loop);
        ruvo_event_loop_unsubscribe(loop, commands);
        ruvo_message_queue_free(commands);
        ruvo_event_loop_free(loop);
    }

    Hook setup_;
    Hook teardown_;
    Hook after_run_;
    int runs_;
    std::atomic<RuvoEventLoop*> loop_{nullptr};
    std::atomic<RuvoMessageQueue*> commands_{nullptr};
    std::atomic<int> runs_done_{0};
    TestThread thread_;
};

/* Keeps the process on the CPU it runs on now. Threads that hand work to each other (a service
 * and its caller, a shell and its terminal) then switch on one CPU instead of waking each other
 * across CPUs, many times cheaper on a virtual machine; for a fuzz target, whose threads take
 * turns anyway. */
inline void keep_to_one_cpu() {
    cpu_set_t allowed;
    const int cpu = sched_getcpu();
    if (cpu < 0 || sched_getaffinity(0, sizeof(allowed), &allowed) != 0 || !CPU_ISSET(cpu, &allowed))
        return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_setaffinity(0, sizeof(one), &one);
}

/* Ticks since `start`, for traces. */
inline std::string at(uint32_t start) {
    return std::to_string(ruvo_get_tick() - start);
}

} // namespace harness

#define ZOLT_TEST_MAIN()                                \
    int main(int argc, char** argv) {                   \
        ::testing::InitGoogleTest(&argc, argv);         \
        GTEST_FLAG_SET(death_test_style, "threadsafe"); \
        harness::start_kernel();                        \
        int result = RUN_ALL_TESTS();                   \
        harness::reap_finished_threads();               \
        return result;                                  \
    }
