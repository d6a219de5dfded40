/*
 * Runs a function on a statically created kernel task and signals its end to the joining host
 * thread through a mutex, a flag and a condition variable.
 */
#include "task_runner.h"

#include <chrono>

#include "freertos_host.h"

TaskRunner::TaskRunner(std::function<void()> body, const char* name, uint32_t stack_words)
    : body_(std::move(body)), stack_(new StackType_t[stack_words]) {
    handle_ = xTaskCreateStatic(entry, name, stack_words, this, 16, stack_, &tcb_);
}

TaskRunner::~TaskRunner() {
    // A task deleted from outside never sets done_, so joining it would just use up the whole
    // wait.
    if (!done_ && eTaskGetState(handle_) != eDeleted)
        join();
    // Gives the kernel time to finish with the task before its stack is freed.
    host_time_settle(1000);
    delete[] stack_;
}

void TaskRunner::entry(void* arg) {
    auto* self = static_cast<TaskRunner*>(arg);
    self->body_();
    {
        // Setting the flag under the mutex keeps the notify from slipping between a joiner's check
        // and its sleep.
        std::lock_guard<std::mutex> lk(self->mx_);
        self->done_ = true;
    }
    self->cv_.notify_all();
    vTaskDelete(nullptr);
}

bool TaskRunner::join(int real_ms) {
    std::unique_lock<std::mutex> lk(mx_);
    return cv_.wait_for(lk, std::chrono::milliseconds(real_ms), [&] { return done_.load(); });
}

void run_in_isr(const std::function<void()>& fn) {
    host_run_in_interrupt(
        [](void* arg) { (*static_cast<const std::function<void()>*>(arg))(); }, (void*)&fn
    );
}
