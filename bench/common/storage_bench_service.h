#pragma once

/* The benchmarks over the storage service: the kernel on real time with the service over the
 * host folder `dir` (its "bkp" and "ext" folders are the two volumes), the seconds a body
 * takes on a firmware thread, and a run of the benchmarks whose times give ratios after the
 * table. */

#include <benchmark/benchmark.h>

#include <sim_image_disk.h>

#include "core/ruvo.h"
#include "core/thread.h"

#include <FreeRTOS.h>
#include <freertos_host.h>
#include <task.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

extern "C" int32_t storage_srv(void* context);

namespace bench_storage {

inline void reaper(void*) {
    ruvo_background();
}

inline void start(const std::string& dir) {
    sim_image_disk_attach(dir.c_str());
    host_time_configure(HostTimeModeReal, 1);
    ruvo_init();
    xTaskCreate(reaper, "Init", 1024, nullptr, RuvoThreadPriorityInit, nullptr);
    RuvoThread* srv = ruvo_thread_alloc_service("StorageSrv", 8192, storage_srv, nullptr);
    ruvo_thread_set_appid(srv, "storage");
    ruvo_thread_start(srv);
    host_kernel_start_scheduler_async();
}

/* Seconds `body` takes on a firmware thread (looked at every `poll_us`). */
inline double seconds_on_thread(std::function<void()> body, useconds_t poll_us) {
    std::atomic<bool> done{false};
    struct Ctx {
        std::function<void()>* body;
        std::atomic<bool>* done;
    } ctx{&body, &done};
    RuvoThread* thread = ruvo_thread_alloc_ex(
        "Bench",
        16384,
        [](void* c) -> int32_t {
            Ctx* ctx = (Ctx*)c;
            (*ctx->body)();
            ctx->done->store(true);
            return 0;
        },
        &ctx
    );
    const auto t0 = std::chrono::steady_clock::now();
    ruvo_thread_start(thread);
    while (!done.load())
        usleep(poll_us);
    const auto t1 = std::chrono::steady_clock::now();
    while (ruvo_thread_get_state(thread) != RuvoThreadStateStopped)
        usleep(100);
    ruvo_thread_free(thread);
    return std::chrono::duration<double>(t1 - t0).count();
}

/* The console table, with each run's real time kept by name for the ratios printed in
 * `Finalize`. */
class TimesReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                times_[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

  protected:
    std::map<std::string, double> times_;
};

/* The benchmark's main: `start()` sets up the kernel and the folder `dir`, the benchmarks on
 * the command line run with `reporter`, then the folder goes. */
inline int run_benchmarks(int argc, char** argv, void (*start)(), benchmark::BenchmarkReporter* reporter,
                          const std::string& dir) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    start();
    benchmark::RunSpecifiedBenchmarks(reporter);
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    _exit(0);
}

} // namespace bench_storage
