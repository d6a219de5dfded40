#include "hal_test.h"

#include <log.h>

#include <freertos_host.h>

#include <unistd.h>

#include <string.h>

#include <atomic>

namespace hal_test {

namespace {
/* The crash report is logged from the fault's signal handler: the handler only copies into a
 * fixed buffer through atomics (no allocation, no lock), which is safe there. */
char log_buffer[1 << 20];
std::atomic<size_t> log_reserved{0};
std::atomic<size_t> log_written{0};

void log_to_stderr(const uint8_t* data, size_t size, void*) {
    ssize_t ignored = write(STDERR_FILENO, data, size);
    (void)ignored;
    const size_t at = log_reserved.fetch_add(size);
    if (at >= sizeof(log_buffer))
        return;
    const size_t n = size < sizeof(log_buffer) - at ? size : sizeof(log_buffer) - at;
    memcpy(log_buffer + at, data, n);
    log_written.fetch_add(n);
}
} // namespace

void attach_log() {
    ruvo_log_add_handler({log_to_stderr, nullptr});
}

std::string log_text() {
    return std::string(log_buffer, log_written.load());
}

void log_clear() {
    log_written = 0;
    log_reserved = 0;
}

void spin_us(uint64_t microseconds) {
    const uint64_t until = host_time_fine_ns() + microseconds * 1000;
    while (host_time_fine_ns() < until) {
    }
}

} // namespace hal_test

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ruvo_log_init();
    hal_test::attach_log();
    return RUN_ALL_TESTS();
}
