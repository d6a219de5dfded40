#pragma once

/* The loader service on manual time over the test applications' tables, with the log and the
 * loader's hub recorded. The test's main thread drives the tick. */

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <loader.h>
#include <loader_i.h>
#include <ruvo_hal_power.h>

#include "core/log.h"
#include "core/record.h"
#include "event_loop_test_harness.h"
#include "test_apps.h"

namespace loader_test {

class LogRecorder {
  public:
    static void handler(const uint8_t* data, size_t size, void* context) {
        LogRecorder* self = (LogRecorder*)context;
        std::lock_guard<std::mutex> guard(self->mutex_);
        self->text_.append((const char*)data, size);
    }
    std::string text() {
        std::lock_guard<std::mutex> guard(mutex_);
        return text_;
    }
    bool has(const std::string& part) {
        return text().find(part) != std::string::npos;
    }
    /* Position of `part` in the log, or npos. */
    size_t find(const std::string& part) {
        return text().find(part);
    }

  private:
    std::mutex mutex_;
    std::string text_;
};

inline LogRecorder& log() {
    static LogRecorder recorder;
    return recorder;
}

inline std::mutex& events_mutex() {
    static std::mutex m;
    return m;
}
inline std::vector<std::string>& events() {
    static std::vector<std::string> e;
    return e;
}

inline std::vector<std::string> events_take() {
    std::lock_guard<std::mutex> guard(events_mutex());
    std::vector<std::string> out;
    out.swap(events());
    return out;
}

inline bool events_have(const std::string& name) {
    std::lock_guard<std::mutex> guard(events_mutex());
    for (const std::string& e : events())
        if (e == name)
            return true;
    return false;
}

/* BeforeLoads published while the record "desktop" did not exist yet. */
inline std::atomic<int> g_before_load_without_desktop{0};

/* On the loader thread: what the loader looked like when it published. */
inline void note_loader_event(const void* message, void* context) {
    const LoaderEvent* event = (const LoaderEvent*)message;
    Loader* loader = (Loader*)context;
    std::string name = event->type == LoaderEventTypeApplicationBeforeLoad ? "BeforeLoad"
                       : event->type == LoaderEventTypeApplicationStopped  ? "Stopped"
                                                                           : "Other";
    if (event->type == LoaderEventTypeApplicationBeforeLoad && !ruvo_record_exists("desktop"))
        g_before_load_without_desktop++;
    if (event->type == LoaderEventTypeApplicationStopped) {
        name += loader->app.thread ? " thread-left" : "";
        name += loader->app.args ? " args-left" : "";
        name += ruvo_hal_power_sleep_available() ? "" : " insomnia-held";
    }
    std::lock_guard<std::mutex> guard(events_mutex());
    events().push_back(name);
}

/* Runs `body` on a RuvoThread, moving the tick until it is done. */
inline void call(std::function<void()> body, uint32_t limit = 2000) {
    harness::TestThread thread(std::move(body), "TestBody");
    thread.advance_until_done(limit);
}

inline bool advance_until(const std::function<bool()>& done, uint32_t limit = 2000) {
    harness::settle();
    for (uint32_t i = 0; i < limit && !done(); i++)
        harness::advance(1);
    return done();
}

inline Loader*& loader_ptr() {
    static Loader* loader = nullptr;
    return loader;
}

inline Loader* loader() {
    return loader_ptr();
}

/* Kernel, log recorder, gates, then the loader service. The hooks are let go unless
 * `hold_hooks`. */
inline void start_loader(bool hold_hooks = false) {
    harness::start_kernel();
    ruvo_log_set_level(RuvoLogLevelDebug);
    ruvo_log_add_handler({LogRecorder::handler, &log()});
    test_apps::gates_init();
    if (!hold_hooks) {
        for (int i = 0; i < 3; i++)
            ruvo_semaphore_release(test_apps::hooks_gate());
    }
    RuvoThread* thread = ruvo_thread_alloc_service("LoaderSrv", 2048, loader_srv, nullptr);
    ruvo_thread_set_appid(thread, "loader");
    ruvo_thread_start(thread);
    ASSERT_TRUE(advance_until([] { return ruvo_record_exists(RECORD_LOADER); }));
    call([] {
        loader_ptr() = (Loader*)ruvo_record_open(RECORD_LOADER);
        ruvo_pubsub_subscribe(loader_get_pubsub(loader_ptr()), note_loader_event, loader_ptr());
    });
}

/* Start on a test thread; the status and the error text. */
inline LoaderStatus start(const char* name, const char* args, std::string* text = nullptr) {
    LoaderStatus status = LoaderStatusErrorInternal;
    call([&] {
        RuvoString* message = ruvo_string_alloc_set_str("untouched");
        status = loader_start(loader(), name, args, message);
        if (text)
            *text = ruvo_string_get_cstr(message);
        ruvo_string_free(message);
    });
    return status;
}

inline LoaderStatus stop(uint32_t limit = 2000) {
    LoaderStatus status = LoaderStatusErrorInternal;
    call([&] { status = loader_stop(loader()); }, limit);
    return status;
}

inline bool is_locked() {
    bool locked = false;
    call([&] { locked = loader_is_locked(loader()); });
    return locked;
}

/* Stops the running application and waits until the loader cleaned up after it. */
inline void stop_and_wait() {
    ASSERT_EQ(stop(), LoaderStatusOk);
    ASSERT_TRUE(advance_until([] { return events_have("Stopped"); }));
    events_take();
}

/* The kernel joins the host threads of deleted tasks when it next creates a task: one last task
 * that only waits lets it join them before the process ends. */
inline int finish(int result) {
    harness::settle();
    xTaskCreate(
        [](void*) {
            for (;;)
                vTaskDelay(portMAX_DELAY);
        },
        "Exit",
        1024,
        nullptr,
        RuvoThreadPriorityIdle,
        nullptr
    );
    harness::settle();
    return result;
}

} // namespace loader_test
