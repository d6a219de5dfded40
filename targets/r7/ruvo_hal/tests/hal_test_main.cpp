#include "hal_test.h"

#include <log.h>

#include <freertos_host.h>

#include <unistd.h>

#include <mutex>

namespace hal_test {

namespace {
std::mutex& log_mutex = *new std::mutex;
std::string& log_buffer = *new std::string;

void log_to_stderr(const uint8_t* data, size_t size, void*) {
    ssize_t ignored = write(STDERR_FILENO, data, size);
    (void)ignored;
    std::lock_guard<std::mutex> guard(log_mutex);
    log_buffer.append((const char*)data, size);
}
} // namespace

void attach_log() {
    ruvo_log_add_handler({log_to_stderr, nullptr});
}

std::string log_text() {
    std::lock_guard<std::mutex> guard(log_mutex);
    return log_buffer;
}

void log_clear() {
    std::lock_guard<std::mutex> guard(log_mutex);
    log_buffer.clear();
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
