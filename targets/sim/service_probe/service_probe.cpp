/*
 * Runs a function on a new firmware thread while the caller polls a flag against a real-time
 * deadline.
 */
#include "service_probe.h"

#include <core/thread.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

struct ProbeRun {
    std::function<void()> body;
    std::atomic<bool> done{false};
};

int32_t probe_body(void* context) {
    ProbeRun* run = (ProbeRun*)context;
    run->body();
    run->done = true;
    return 0;
}

} // namespace

bool service_probe_run(const char* name, std::function<void()> body, uint32_t max_real_ms) {
    // On the heap: a thread that ends after the wait gave up still finds it.
    ProbeRun* run = new ProbeRun;
    run->body = std::move(body);
    RuvoThread* thread = ruvo_thread_alloc_ex(name, 4096, probe_body, run);
    ruvo_thread_start(thread);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_real_ms);
    while (!run->done && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Neither the thread nor run is freed here, since the body may still be using both.
    if (!run->done)
        return false;
    // done is set before probe_body returns, so the thread must reach the stopped state before it
    // is freed.
    while (ruvo_thread_get_state(thread) != RuvoThreadStateStopped)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ruvo_thread_free(thread);
    delete run;
    return true;
}
