/* Sequential write and read of 16 MiB through the storage API beside plain host file I/O of the
 * same sizes, measured in the same run; the ratios are printed after the table. The medium is
 * the image-file disk, which has no card model: the card's time that the simulator charges for
 * file data is not part of these figures, only what the storage service and the FAT stand-in
 * cost beyond it. A third run sends the read's requests without data (a tell each), the floor
 * the request pattern itself sets: two thread hand-overs and one completion lock per request,
 * and 64 KiB take two requests (65535 bytes and 1). */

#include <benchmark/benchmark.h>

#include <storage.h>
#include <storage_bench_service.h>

#include "core/record.h"
#include "core/ruvo.h"
#include "core/thread.h"

#include <FreeRTOS.h>
#include <freertos_host.h>
#include <task.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr size_t kBytes = 16u << 20;
constexpr size_t kChunk = 64u << 10;
std::string g_dir;
std::vector<uint8_t> g_buffer(kChunk, 0x5A);

void start() {
    char tmpl[] = "/tmp/zolt-storage-bench-XXXXXX";
    g_dir = mkdtemp(tmpl);
    std::filesystem::create_directories(g_dir + "/bkp");
    std::filesystem::create_directories(g_dir + "/ext");
    std::filesystem::create_directories(g_dir + "/host");
    bench_storage::start(g_dir);
}

/* Seconds `body` takes on a firmware thread. */
double on_thread(std::function<void()> body) {
    return bench_storage::seconds_on_thread(std::move(body), 100);
}

void storage_transfer(bool write) {
    Storage* storage = (Storage*)ruvo_record_open(RECORD_STORAGE);
    File* file = storage_file_alloc(storage);
    storage_file_open(
        file,
        "/ext/bench.bin",
        write ? FSAM_WRITE : FSAM_READ,
        write ? FSOM_CREATE_ALWAYS : FSOM_OPEN_EXISTING
    );
    for (size_t done = 0; done < kBytes; done += kChunk) {
        if (write)
            storage_file_write(file, g_buffer.data(), kChunk);
        else
            storage_file_read(file, g_buffer.data(), kChunk);
    }
    storage_file_free(file);
    ruvo_record_close(RECORD_STORAGE);
}

/* As many requests as the 16 MiB read sends, each without data. */
void storage_requests_only() {
    Storage* storage = (Storage*)ruvo_record_open(RECORD_STORAGE);
    File* file = storage_file_alloc(storage);
    storage_file_open(file, "/ext/bench.bin", FSAM_READ, FSOM_OPEN_EXISTING);
    const size_t per_chunk = (kChunk + 65534) / 65535;
    for (size_t done = 0; done < kBytes; done += kChunk) {
        for (size_t i = 0; i < per_chunk; i++)
            storage_file_tell(file);
    }
    storage_file_free(file);
    ruvo_record_close(RECORD_STORAGE);
}

void host_transfer(bool write) {
    const std::string path = g_dir + "/host/bench.bin";
    int fd = write ? open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)
                   : open(path.c_str(), O_RDONLY);
    for (size_t done = 0; done < kBytes; done += kChunk) {
        if (write)
            (void)!::write(fd, g_buffer.data(), kChunk);
        else
            (void)!::read(fd, g_buffer.data(), kChunk);
    }
    close(fd);
}

void BM_Transfer(benchmark::State& state, bool storage, bool write) {
    for (auto _ : state) {
        /* Both sides on a firmware thread, so the thread start costs the same. */
        state.SetIterationTime(on_thread([&] {
            storage ? storage_transfer(write) : host_transfer(write);
        }));
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * kBytes));
}

void BM_RequestsOnly(benchmark::State& state) {
    for (auto _ : state)
        state.SetIterationTime(on_thread([] { storage_requests_only(); }));
}

BENCHMARK_CAPTURE(BM_Transfer, write_16MiB_host, false, true)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Transfer, write_16MiB_storage, true, true)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Transfer, read_16MiB_host, false, false)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Transfer, read_16MiB_storage, true, false)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RequestsOnly)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

class RatioReporter : public bench_storage::TimesReporter {
  public:
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const char* op : {"write", "read"}) {
            const std::string suffix = "/iterations:5/manual_time";
            auto host = times_.find(std::string("BM_Transfer/") + op + "_16MiB_host" + suffix);
            auto storage =
                times_.find(std::string("BM_Transfer/") + op + "_16MiB_storage" + suffix);
            if (host == times_.end() || storage == times_.end() || storage->second <= 0)
                continue;
            fprintf(
                stdout,
                "ratio sequential %s throughput storage API / host file I/O = %.3f (16 MiB; "
                "goal >= 0.5; image-file medium: no card time charged, the card is not the "
                "limit)\n",
                op,
                host->second / storage->second
            );
        }
        auto requests = times_.find("BM_RequestsOnly/iterations:5/manual_time");
        auto host = times_.find("BM_Transfer/read_16MiB_host/iterations:5/manual_time");
        auto read = times_.find("BM_Transfer/read_16MiB_storage/iterations:5/manual_time");
        if (requests != times_.end() && host != times_.end() && read != times_.end() &&
            requests->second > 0 && read->second > 0) {
            fprintf(
                stdout,
                "ratio 16 MiB read's requests without data / the storage API read = %.3f (the "
                "share of the read that is request round trips)\n",
                requests->second / read->second
            );
            fprintf(
                stdout,
                "ratio host file read / the read's requests without data = %.3f (the highest "
                "read ratio the request pattern allows)\n",
                host->second / requests->second
            );
        }
        fflush(stdout);
    }
};

} // namespace

int main(int argc, char** argv) {
    RatioReporter reporter;
    return bench_storage::run_benchmarks(argc, argv, start, &reporter, g_dir);
}
