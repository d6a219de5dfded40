/* Unpacking a tar package of many small files to "/ext" through the storage service: 1,000 and
 * 10,000 files of 100 bytes into a folder each, measured in the same run. Work that grows
 * linearly with the number of files gives a ratio of about 10; the ratio is printed after the
 * table beside its goal. GNU tar makes the packages. */

#include <benchmark/benchmark.h>

#include <storage.h>
#include <storage_bench_service.h>
#include <tar_archive.h>

#include "core/record.h"
#include "core/ruvo.h"
#include "core/thread.h"

#include <FreeRTOS.h>
#include <freertos_host.h>
#include <task.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

namespace {

std::string g_dir;

/* A package of `count` files of 100 bytes in one folder, at ext/pkg<count>.tar. */
bool make_package(int count) {
    const std::string src = g_dir + "/src" + std::to_string(count);
    std::filesystem::create_directories(src + "/files");
    for (int i = 0; i < count; i++) {
        std::ofstream(src + "/files/f" + std::to_string(i) + ".txt") << std::string(100, 'z');
    }
    const std::string cmd = "tar -cf " + g_dir + "/ext/pkg" + std::to_string(count) + ".tar -C " +
                            src + " files";
    return system(cmd.c_str()) == 0;
}

void start() {
    char tmpl[] = "/tmp/zolt-tar-bench-XXXXXX";
    g_dir = mkdtemp(tmpl);
    std::filesystem::create_directories(g_dir + "/bkp");
    std::filesystem::create_directories(g_dir + "/ext");
    if (!make_package(1000) || !make_package(10000)) {
        fprintf(stderr, "tar_unpack: cannot make the packages\n");
        exit(1);
    }
    bench_storage::start(g_dir);
}

/* Seconds `body` takes on a firmware thread. */
double on_thread(std::function<void()> body) {
    return bench_storage::seconds_on_thread(std::move(body), 1000);
}

int g_run = 0;

bool unpack(int count) {
    Storage* storage = (Storage*)ruvo_record_open(RECORD_STORAGE);
    TarArchive* archive = tar_archive_alloc(storage);
    const std::string package = "/ext/pkg" + std::to_string(count) + ".tar";
    const std::string out = "/ext/out" + std::to_string(count) + "_" + std::to_string(g_run++);
    bool ok = tar_archive_open(archive, package.c_str(), TarOpenModeRead) &&
              storage_simply_mkdir(out.c_str()) &&
              tar_archive_unpack_to(archive, out.c_str(), nullptr);
    tar_archive_free(archive);
    ruvo_record_close(RECORD_STORAGE);
    return ok;
}

void BM_Unpack(benchmark::State& state, int count) {
    for (auto _ : state) {
        bool ok = false;
        state.SetIterationTime(on_thread([&] { ok = unpack(count); }));
        if (!ok)
            state.SkipWithError("unpacking failed");
    }
    state.counters["files"] = count;
}

BENCHMARK_CAPTURE(BM_Unpack, files_1000, 1000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Unpack, files_10000, 10000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

class RatioReporter : public bench_storage::TimesReporter {
  public:
    void Finalize() override {
        ConsoleReporter::Finalize();
        const std::string suffix = "/iterations:1/manual_time";
        auto small = times_.find("BM_Unpack/files_1000" + suffix);
        auto big = times_.find("BM_Unpack/files_10000" + suffix);
        if (small != times_.end() && big != times_.end() && small->second > 0)
            fprintf(stdout, "ratio tar unpacking time 10,000 files / 1,000 files = %.1f (goal <= 12)\n",
                    big->second / small->second);
        fflush(stdout);
    }
};

} // namespace

int main(int argc, char** argv) {
    RatioReporter reporter;
    return bench_storage::run_benchmarks(argc, argv, start, &reporter, g_dir);
}
