#include <pthread.h>
#include "sim_console.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace {

/* How long an open line of the stream may wait for its end. */
const auto kOpenLineWait = std::chrono::milliseconds(50);

struct Console {
    std::mutex mutex;
    std::condition_variable cv;
    std::string open_line;
    std::chrono::steady_clock::time_point open_since;
    bool flusher_started = false;
};

Console& console = *new Console;

void write_whole(const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(STDERR_FILENO, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data += n;
        size -= (size_t)n;
    }
}

void flush_locked() {
    if (console.open_line.empty())
        return;
    write_whole(console.open_line.data(), console.open_line.size());
    console.open_line.clear();
}

/* Sleeps while no line is open; otherwise writes it out once it has waited long enough. */
void flusher() {
    pthread_setname_np(pthread_self(), "sim-console");
    std::unique_lock<std::mutex> lk(console.mutex);
    for (;;) {
        console.cv.wait(lk, [] { return !console.open_line.empty(); });
        const auto due = console.open_since + kOpenLineWait;
        if (console.cv.wait_until(lk, due) == std::cv_status::timeout &&
            !console.open_line.empty() && std::chrono::steady_clock::now() >= due)
            flush_locked();
    }
}

} // namespace

void sim_console_stream(const char* data, size_t size) {
    std::lock_guard<std::mutex> guard(console.mutex);
    size_t end = size;
    while (end > 0 && data[end - 1] != '\n')
        end--;
    if (end > 0) {
        console.open_line.append(data, end);
        flush_locked();
    }
    if (end < size) {
        if (console.open_line.empty())
            console.open_since = std::chrono::steady_clock::now();
        console.open_line.append(data + end, size - end);
        if (!console.flusher_started) {
            console.flusher_started = true;
            std::thread(flusher).detach();
        }
        console.cv.notify_all();
    }
}

void sim_console_printf(const char* format, ...) {
    char buf[1024];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buf, sizeof(buf), format, args);
    va_end(args);
    if (n < 0)
        return;
    if ((size_t)n >= sizeof(buf))
        n = sizeof(buf) - 1;
    std::lock_guard<std::mutex> guard(console.mutex);
    write_whole(buf, (size_t)n);
}

void sim_console_flush(void) {
    std::lock_guard<std::mutex> guard(console.mutex);
    flush_locked();
}
