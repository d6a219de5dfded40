#include "storage_benchmark.h"

#include <dir_walk.h>
#include <storage.h>

#include <ruvo_hal_cortex.h>
#include <stm32u5xx.h>

#include <log.h>
#include <record.h>
#include <thread.h>

#include <atomic>

#include <stdlib.h>

#define STORAGE_BENCHMARK_TAG    "StorageBenchmark"
#define STORAGE_BENCHMARK_BLOCK  512
#define STORAGE_BENCHMARK_REPEAT 10

static const size_t storage_benchmark_blocks[] = {1, 2, 5, 10, 50, 64, 128, 256};

typedef struct {
    Storage* storage;
    std::atomic<bool> stop; /* set by the exit signal, read between the steps */
} StorageBenchmark;

void storage_benchmark_fill(uint8_t* buffer, size_t size) {
    for (size_t i = 0; i < size; i++)
        buffer[i] = (uint8_t)(i % 256);
}

bool storage_benchmark_check(const uint8_t* buffer, size_t size) {
    for (size_t i = 0; i < size; i++) {
        const uint8_t expected = (uint8_t)(i % 256);
        if (buffer[i] != expected) {
            RUVO_LOG_E(
                STORAGE_BENCHMARK_TAG,
                "Data mismatch at address %zu: %u != %u",
                i,
                (unsigned)buffer[i],
                (unsigned)expected
            );
            return false;
        }
    }
    return true;
}

static bool storage_benchmark_signal(uint32_t signal, void* arg, void* context) {
    (void)arg;
    if (signal != RuvoSignalExit)
        return false;
    ((StorageBenchmark*)context)->stop = true;
    return true;
}

/* Seconds per buffer from the cycles that ten transfers took. */
static double storage_benchmark_seconds(uint32_t cycles) {
    return (double)cycles / (double)ruvo_hal_cortex_instructions_per_microsecond() / 1000000.0 /
           STORAGE_BENCHMARK_REPEAT;
}

static void storage_benchmark_list(StorageBenchmark* app) {
    RUVO_LOG_I(STORAGE_BENCHMARK_TAG, "Listing /ext directory");
    DirWalk* walk = dir_walk_alloc(app->storage);
    uint32_t files = 0, dirs = 0;
    if (dir_walk_open(walk, STORAGE_EXT_PATH_PREFIX)) {
        FileInfo info;
        while (dir_walk_read(walk, NULL, &info) == DirWalkOK) {
            if (file_info_is_dir(&info))
                dirs++;
            else
                files++;
        }
        RUVO_LOG_I(STORAGE_BENCHMARK_TAG, "Total files: %lu", (unsigned long)files);
        RUVO_LOG_I(STORAGE_BENCHMARK_TAG, "Total directories: %lu", (unsigned long)dirs);
    } else {
        RUVO_LOG_E(
            STORAGE_BENCHMARK_TAG,
            "Storage error: %s\r\n",
            storage_error_get_desc(dir_walk_get_error(walk))
        );
    }
    dir_walk_close(walk);
    dir_walk_free(walk);
}

static void storage_benchmark_report(const char* what, size_t size, uint32_t cycles) {
    const double t = storage_benchmark_seconds(cycles);
    const double kib = (double)size / t / 1024.0;
    RUVO_LOG_I(
        STORAGE_BENCHMARK_TAG,
        "%s %zu bytes took %0.3f ms, speed %0.2f KiB/s (%0.2f MiB/s)",
        what,
        size,
        t * 1000.0,
        kib,
        kib / 1024.0
    );
}

/* Ten transfers of the buffer in a row, timed; a short one logs both lines and stops. */
static void storage_benchmark_transfer(StorageBenchmark* app, uint8_t* buffer, size_t size, size_t blocks, bool write) {
    File* file = storage_file_alloc(app->storage);
    const bool opened = write
        ? storage_file_open(file, STORAGE_BENCHMARK_FILE, FSAM_WRITE, FSOM_CREATE_ALWAYS)
        : storage_file_open(file, STORAGE_BENCHMARK_FILE, FSAM_READ, FSOM_OPEN_EXISTING);
    if (!opened) {
        RUVO_LOG_E(STORAGE_BENCHMARK_TAG, "Failed to open file");
        storage_file_free(file);
        return;
    }
    if (write)
        storage_benchmark_fill(buffer, size);
    const uint32_t start = DWT->CYCCNT;
    for (uint32_t i = 0; i < STORAGE_BENCHMARK_REPEAT; i++) {
        const size_t done = write ? storage_file_write(file, buffer, size)
                                  : storage_file_read(file, buffer, size);
        if (done == size)
            continue;
        if (write) {
            RUVO_LOG_E(STORAGE_BENCHMARK_TAG, "Tried to write %zu bytes, wrote %zu", size, done);
            RUVO_LOG_E(STORAGE_BENCHMARK_TAG, "Failed to write %zu blocks", blocks);
        } else {
            RUVO_LOG_E(STORAGE_BENCHMARK_TAG, "Tried to read %zu bytes, read %zu", size, done);
            RUVO_LOG_E(STORAGE_BENCHMARK_TAG, "Failed to read %zu blocks", blocks);
        }
        storage_file_free(file);
        return;
    }
    const uint32_t cycles = DWT->CYCCNT - start;
    storage_benchmark_report(write ? "Write" : "Read", size, cycles);
    if (!write)
        storage_benchmark_check(buffer, size);
    storage_file_free(file);
}

int32_t storage_benchmark(void* args) {
    (void)args;
    StorageBenchmark* app = new StorageBenchmark();
    RuvoThread* thread = ruvo_thread_get_current();
    ruvo_thread_set_signal_callback(thread, storage_benchmark_signal, app);
    app->storage = (Storage*)ruvo_record_open(RECORD_STORAGE);

    if (storage_sd_status(STORAGE_EXT_PATH_PREFIX) != FSE_OK) {
        RUVO_LOG_E(STORAGE_BENCHMARK_TAG, "SD card is dead");
    } else {
        RUVO_LOG_I(STORAGE_BENCHMARK_TAG, "SD card is alive");
        storage_benchmark_list(app);
        for (size_t blocks : storage_benchmark_blocks) {
            const size_t size = blocks * STORAGE_BENCHMARK_BLOCK;
            uint8_t* buffer = (uint8_t*)malloc(size);
            if (!app->stop)
                storage_benchmark_transfer(app, buffer, size, blocks, true);
            if (!app->stop)
                storage_benchmark_transfer(app, buffer, size, blocks, false);
            free(buffer);
            if (app->stop)
                break;
        }
    }

    ruvo_record_close(RECORD_STORAGE);
    ruvo_thread_set_signal_callback(thread, NULL, NULL);
    delete app;
    return 0;
}
