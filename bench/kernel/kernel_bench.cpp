/* Round trips through the kernel stand-in beside the same exchange over plain std::mutex and
 * std::condition_variable, measured in one run and reported as ratios. */

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "FreeRTOS.h"
#include "freertos_host.h"
#include "queue.h"
#include "semphr.h"
#include "task.h"

// Does not return: abort ends the process, so a failed assertion stops the benchmarks instead of
// letting them go on to a figure.
extern "C" void vAssertCalled(const char* file, int line) {
    fprintf(stderr, "FreeRTOS Assert %s:%d\n", file, line);
    abort();
}

namespace {

/* ---- kernel: an echo task between two queues, and two semaphores ---- */

struct KernelPair {
    // The kernel objects, task blocks and stacks are all storage inside this struct, so it has to
    // stay at its address for as long as the two tasks run.
    StaticQueue_t qa_buf, qb_buf;
    // Eight items of 4 bytes need 32 bytes, which is what eight uint32_t give; the length and item
    // size passed below must match this.
    uint32_t qa_storage[8], qb_storage[8];
    QueueHandle_t to_task = xQueueCreateStatic(8, 4, (uint8_t*)qa_storage, &qa_buf);
    QueueHandle_t to_bench = xQueueCreateStatic(8, 4, (uint8_t*)qb_storage, &qb_buf);
    StaticSemaphore_t sa_buf, sb_buf;
    // A binary semaphore starts empty, so the echo task blocks on ping until the bench gives it.
    SemaphoreHandle_t ping = xSemaphoreCreateBinaryStatic(&sa_buf);
    SemaphoreHandle_t pong = xSemaphoreCreateBinaryStatic(&sb_buf);
    StaticTask_t tcb[2];
    StackType_t stack[2][1024];

    // The member initialisers have created the queues and semaphores by now, so a task that runs
    // at once finds valid handles. The depth of 1024 counts StackType_t elements, as in the stack
    // array.
    KernelPair() {
        xTaskCreateStatic(echo_queue, "EchoQueue", 1024, this, 16, stack[0], &tcb[0]);
        xTaskCreateStatic(echo_semaphore, "EchoSem", 1024, this, 16, stack[1], &tcb[1]);
    }
    static void echo_queue(void* arg) {
        auto* p = static_cast<KernelPair*>(arg);
        uint32_t v;
        for (;;) {
            xQueueReceive(p->to_task, &v, portMAX_DELAY);
            xQueueSend(p->to_bench, &v, portMAX_DELAY);
        }
    }
    static void echo_semaphore(void* arg) {
        auto* p = static_cast<KernelPair*>(arg);
        for (;;) {
            xSemaphoreTake(p->ping, portMAX_DELAY);
            xSemaphoreGive(p->pong);
        }
    }
};

// Built on first use, which is inside a benchmark and so after main has started the kernel. Both
// kernel benchmarks and their repetitions share the one pair, and it is not deleted because its
// tasks loop forever on a pointer to it.
KernelPair* kernel_pair() {
    static KernelPair* pair = new KernelPair();
    return pair;
}

// One value is in flight at a time, so the queues of eight never fill and the sends do not wait
// for room. Starting at 0, the task echoes 0 and the next trip carries 1.
void BM_KernelQueueRoundTrip(benchmark::State& state) {
    KernelPair* p = kernel_pair();
    uint32_t v = 0;
    for (auto _ : state) {
        xQueueSend(p->to_task, &v, portMAX_DELAY);
        xQueueReceive(p->to_bench, &v, portMAX_DELAY);
        v++;
    }
}

// Each iteration takes back the pong its own ping caused, leaving both semaphores empty for the
// next iteration or run.
void BM_KernelSemaphorePingPong(benchmark::State& state) {
    KernelPair* p = kernel_pair();
    for (auto _ : state) {
        xSemaphoreGive(p->ping);
        xSemaphoreTake(p->pong, portMAX_DELAY);
    }
}

/* ---- baseline: the same over std::mutex and std::condition_variable ---- */

template <typename T> struct StdQueue {
    std::mutex mx;
    std::condition_variable cv;
    std::deque<T> items;
    // The deque has no bound, so unlike xQueueSend this never waits for room; with one value in
    // flight that makes no difference to the exchange.
    void put(T v) {
        {
            std::lock_guard<std::mutex> lk(mx);
            items.push_back(v);
        }
        // Notified after the lock is released, so the woken thread need not block again on the
        // mutex.
        cv.notify_one();
    }
    T get() {
        std::unique_lock<std::mutex> lk(mx);
        // The predicate covers both a spurious wake-up and an item put before the wait began.
        cv.wait(lk, [&] { return !items.empty(); });
        T v = items.front();
        items.pop_front();
        return v;
    }
};

// Binary like its kernel counterpart: two gives before a take count as one.
struct StdSemaphore {
    std::mutex mx;
    std::condition_variable cv;
    bool given = false;
    void give() {
        {
            std::lock_guard<std::mutex> lk(mx);
            given = true;
        }
        cv.notify_one();
    }
    void take() {
        std::unique_lock<std::mutex> lk(mx);
        cv.wait(lk, [&] { return given; });
        // Cleared under the lock, so one give lets one take through.
        given = false;
    }
};

struct StdPair {
    StdQueue<uint32_t> to_thread, to_bench;
    StdSemaphore ping, pong;
    // The detached threads hold this pointer and never end, so the object must outlive them;
    // std_pair therefore never deletes it.
    StdPair() {
        std::thread([this] {
            for (;;)
                to_bench.put(to_thread.get());
        }).detach();
        std::thread([this] {
            for (;;) {
                ping.take();
                pong.give();
            }
        }).detach();
    }
};

StdPair* std_pair() {
    static StdPair* pair = new StdPair();
    return pair;
}

void BM_StdQueueRoundTrip(benchmark::State& state) {
    StdPair* p = std_pair();
    uint32_t v = 0;
    for (auto _ : state) {
        p->to_thread.put(v);
        v = p->to_bench.get() + 1;
    }
}

void BM_StdSemaphorePingPong(benchmark::State& state) {
    StdPair* p = std_pair();
    for (auto _ : state) {
        p->ping.give();
        p->pong.take();
    }
}

/* A round trip is two wake-ups across threads, which a loaded host stretches now and then:
 * each figure is the median of five runs. */
BENCHMARK(BM_KernelQueueRoundTrip)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
// Wall time is used because half of each trip runs on another thread, which the calling thread's
// CPU time would not show.
BENCHMARK(BM_StdQueueRoundTrip)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_KernelSemaphorePingPong)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_StdSemaphorePingPong)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

/* Keeps each benchmark's median time per iteration so the ratios can be printed at the end. */
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> per_iteration;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            // The repetitions also yield other aggregates such as the mean, which are passed over.
            // The key is the bare function name, without the suffixes for repeats and real time,
            // so main can look it up by that name.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                per_iteration[run.run_name.function_name] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char** argv) {
    host_time_configure(HostTimeModeReal, 1);
    // Returns with the kernel running on other threads, leaving this one to drive the benchmarks;
    // the echo tasks need it before the first round trip.
    host_kernel_start_scheduler_async();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto ratio = [&](const char* kernel, const char* baseline) {
        // Looking up a benchmark that a filter left out inserts 0, and the check below then drops
        // the line. Medians of 6000 and 5000 ns would print 1.20.
        double k = reporter.per_iteration[kernel];
        double b = reporter.per_iteration[baseline];
        if (k > 0 && b > 0)
            printf("ratio %s / %s: %.2f (goal <= 1.2)\n", kernel, baseline, k / b);
    };
    ratio("BM_KernelQueueRoundTrip", "BM_StdQueueRoundTrip");
    ratio("BM_KernelSemaphorePingPong", "BM_StdSemaphorePingPong");
    return 0;
}
