/* TCP throughput over the stack's loopback interface (two firmware threads) beside the same
 * transfer over the host kernel's loopback, measured in the same run; the ratio is printed after
 * the table. */

#include "host_loopback.h"
#include "lwip_loopback.h"

#include <benchmark/benchmark.h>

#include <map>
#include <stdio.h>
#include <string>

namespace {

constexpr size_t kBytes = 64u << 20;
constexpr size_t kChunk = 16u << 10;

template <double (*transfer)(size_t, size_t)> void tcp_loopback(benchmark::State& state) {
    for (auto _ : state) {
        const double seconds = transfer(kBytes, kChunk);
        if (seconds < 0) {
            state.SkipWithError("transfer failed");
            break;
        }
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * kBytes));
}

BENCHMARK_TEMPLATE(tcp_loopback, host_loopback_transfer)
    ->Name("tcp_loopback_64MiB/host")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(tcp_loopback, lwip_loopback_transfer)
    ->Name("tcp_loopback_64MiB/lwip")
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

/* Keeps each run's time per transfer so the ratio can be printed after the table. */
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                times_[run.benchmark_name()] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const auto host = times_.find("tcp_loopback_64MiB/host/iterations:3/manual_time");
        const auto lwip = times_.find("tcp_loopback_64MiB/lwip/iterations:3/manual_time");
        if (host == times_.end() || lwip == times_.end() || lwip->second <= 0) {
            return;
        }
        fprintf(
            stdout,
            "ratio TCP loopback throughput lwIP / host kernel = %.3f (64 MiB per transfer)\n",
            host->second / lwip->second
        );
        fflush(stdout);
    }

  private:
    std::map<std::string, double> times_;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    lwip_loopback_start();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
