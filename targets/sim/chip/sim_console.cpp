#include <pthread.h>
#include "sim_console.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace {

/* How long an open line of the stream may wait for its end. */
const auto kOpenLineWait = std::chrono::milliseconds(50);
/* How long a message of the simulator's own waits for the end of a line the stream left open
 * on the terminal (a prompt waits for ever): then it goes out on a line of its own. */
const auto kHeldMessageWait = std::chrono::milliseconds(1000);

struct Console {
    std::mutex mutex;
    std::condition_variable cv;
    std::string open_line;
    std::chrono::steady_clock::time_point open_since;
    /* Part of a line of the stream is out, its end not yet. */
    bool mid_line = false;
    std::string held;
    std::chrono::steady_clock::time_point held_since;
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
    console.mid_line = console.open_line.back() != '\n';
    console.open_line.clear();
}

/* The held messages, once the stream's line has ended (or on a line of their own). */
void write_held_locked() {
    if (console.held.empty())
        return;
    if (console.mid_line)
        write_whole("\n", 1);
    console.mid_line = false;
    write_whole(console.held.data(), console.held.size());
    console.held.clear();
}

void start_flusher_locked();

/* Sleeps while nothing waits; writes out an open line once it has waited long enough, and held
 * messages once theirs ran out. */
void flusher() {
    pthread_setname_np(pthread_self(), "sim-console");
    std::unique_lock<std::mutex> lk(console.mutex);
    for (;;) {
        console.cv.wait(lk, [] { return !console.open_line.empty() || !console.held.empty(); });
        auto due = std::chrono::steady_clock::time_point::max();
        if (!console.open_line.empty())
            due = console.open_since + kOpenLineWait;
        if (!console.held.empty())
            due = std::min(due, console.held_since + kHeldMessageWait);
        console.cv.wait_until(lk, due);
        const auto now = std::chrono::steady_clock::now();
        if (!console.open_line.empty() && now >= console.open_since + kOpenLineWait)
            flush_locked();
        if (!console.held.empty() && now >= console.held_since + kHeldMessageWait)
            write_held_locked();
    }
}

void start_flusher_locked() {
    if (!console.flusher_started) {
        console.flusher_started = true;
        std::thread(flusher).detach();
    }
    console.cv.notify_all();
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
        write_held_locked();
    }
    if (end < size) {
        if (console.open_line.empty())
            console.open_since = std::chrono::steady_clock::now();
        console.open_line.append(data + end, size - end);
        start_flusher_locked();
    }
}

void sim_console_printf(const char* format, ...) {
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    const int n = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(n > 0 ? (size_t)n : 0, '\0');
    if (n > 0)
        vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    if (text.empty())
        return;
    std::lock_guard<std::mutex> guard(console.mutex);
    if (!console.mid_line) {
        /* Between two lines: an open line not yet out stays behind it. */
        write_whole(text.data(), text.size());
        return;
    }
    if (console.held.empty())
        console.held_since = std::chrono::steady_clock::now();
    console.held += text;
    start_flusher_locked();
}

void sim_console_flush(void) {
    std::lock_guard<std::mutex> guard(console.mutex);
    flush_locked();
    write_held_locked();
}
