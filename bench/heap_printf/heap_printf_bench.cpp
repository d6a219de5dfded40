/* The firmware heap and the printf engine beside the host C library in the same run. The
 * statically linked calls of malloc, free and snprintf go to the firmware's own code (--wrap);
 * the __real_ names reach the host library. At the end the ratios firmware / host are printed. */

#include <benchmark/benchmark.h>

#include <FreeRTOS.h>
#include <task.h>

#include <malloc.h>
#include <map>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>

extern "C" {
void* __real_malloc(size_t size);
void __real_free(void* pointer);
int __real_snprintf(char* buffer, size_t size, const char* format, ...);
}

namespace {

/* A fixed pseudo-random mix: up to 64 live blocks of 8 to 1024 bytes, allocations and frees
 * interleaved, the pattern typical of message and string traffic. */
template <void* (*Alloc)(size_t), void (*Free)(void*)>
void malloc_free_mix(benchmark::State& state) {
    void* live[64] = {};
    uint32_t seed = 12345;
    for (auto _ : state) {
        for (int step = 0; step < 256; step++) {
            seed = seed * 1664525u + 1013904223u;
            const uint32_t slot = (seed >> 8) % 64;
            if (live[slot]) {
                Free(live[slot]);
                live[slot] = nullptr;
            } else {
                live[slot] = Alloc(8 + (seed >> 16) % 1017);
                benchmark::DoNotOptimize(live[slot]);
            }
        }
    }
    for (void*& p : live) {
        if (p)
            Free(p);
    }
    state.SetItemsProcessed(state.iterations() * 256);
}

void* host_malloc(size_t size) {
    return __real_malloc(size);
}
void host_free(void* pointer) {
    __real_free(pointer);
}
/* The host library under the firmware heap's own rules: its work with the scheduler suspended
 * (the kernel lock), the block zero-filled on the way out and on the way back. The floor of any
 * heap that keeps those rules; what the firmware heap costs beyond it is its own search. */
void* host_ruled_malloc(size_t size) {
    vTaskSuspendAll();
    void* pointer = __real_malloc(size);
    (void)xTaskResumeAll();
    memset(pointer, 0, size);
    return pointer;
}
void host_ruled_free(void* pointer) {
    vTaskSuspendAll();
    memset(pointer, 0, malloc_usable_size(pointer));
    __real_free(pointer);
    (void)xTaskResumeAll();
}
void* firmware_malloc(size_t size) {
    return malloc(size);
}
void firmware_free(void* pointer) {
    free(pointer);
}

template <bool Firmware> void format_mix(benchmark::State& state) {
    char buffer[128];
    int i = 0;
    for (auto _ : state) {
        int n;
        if (Firmware) {
            n = snprintf(
                buffer,
                sizeof(buffer),
                "%lu %s[%s] id=%d hex=%08x v=%.3f %-8s|",
                123456ul,
                "\033[0;32m",
                "Storage",
                i,
                (unsigned)i * 2654435761u,
                i * 0.125,
                "tail"
            );
        } else {
            n = __real_snprintf(
                buffer,
                sizeof(buffer),
                "%lu %s[%s] id=%d hex=%08x v=%.3f %-8s|",
                123456ul,
                "\033[0;32m",
                "Storage",
                i,
                (unsigned)i * 2654435761u,
                i * 0.125,
                "tail"
            );
        }
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buffer);
        i++;
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK_TEMPLATE(malloc_free_mix, host_malloc, host_free)->Name("malloc_free_mix/host");
BENCHMARK_TEMPLATE(malloc_free_mix, host_ruled_malloc, host_ruled_free)
    ->Name("malloc_free_mix/host_ruled");
BENCHMARK_TEMPLATE(malloc_free_mix, firmware_malloc, firmware_free)
    ->Name("malloc_free_mix/firmware");
BENCHMARK_TEMPLATE(format_mix, false)->Name("snprintf_mix/host");
BENCHMARK_TEMPLATE(format_mix, true)->Name("snprintf_mix/firmware");

/* Keeps every run's time per iteration so the ratios can be printed after the table. */
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                times_[run.benchmark_name()] = run.GetAdjustedCPUTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        print_ratio("heap malloc/free mix", "malloc_free_mix", "firmware", " (goal <= 2)");
        /* What the heap's rules cost by themselves, and what its search adds to them. */
        print_ratio("heap floor", "malloc_free_mix", "host_ruled", "");
        print_ratio("heap search", "malloc_free_mix", "firmware", "", "host_ruled");
        print_ratio("printf formatting", "snprintf_mix", "firmware", "");
    }

  private:
    void print_ratio(
        const char* label,
        const std::string& base,
        const char* measured,
        const char* goal,
        const char* baseline = "host"
    ) {
        const auto reference = times_.find(base + "/" + baseline);
        const auto subject = times_.find(base + "/" + measured);
        if (reference == times_.end() || subject == times_.end() || reference->second <= 0)
            return;
        fprintf(
            stdout,
            "ratio %-22s %s / %s = %.2f (time per operation)%s\n",
            label,
            measured,
            baseline,
            subject->second / reference->second,
            goal
        );
        fflush(stdout);
    }
    std::map<std::string, double> times_;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
