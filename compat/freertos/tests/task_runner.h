#pragma once

/* Runs a test body on a kernel task and lets the test thread wait for it in real time. */

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "FreeRTOS.h"
#include "task.h"

class TaskRunner {
  public:
    explicit TaskRunner(
        std::function<void()> body, const char* name = "test", uint32_t stack_words = 1024
    );
    ~TaskRunner();
    /* Waits up to `real_ms` of real time for the body to finish. */
    bool join(int real_ms = 5000);
    bool done() const {
        return done_;
    }
    TaskHandle_t handle() const {
        return handle_;
    }

  private:
    static void entry(void* self);
    std::function<void()> body_;
    StaticTask_t tcb_{};
    StackType_t* stack_;
    TaskHandle_t handle_ = nullptr;
    std::atomic<bool> done_{false};
    std::mutex mx_;
    std::condition_variable cv_;
};

/* Runs fn in interrupt context on a dispatcher thread and waits for it. */
void run_in_isr(const std::function<void()>& fn);
