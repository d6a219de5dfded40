#pragma once

/* The log as the unit tests read it: every line still goes to stderr, and the text is kept for
 * the test to look at. */

#include <mutex>
#include <string>

#include <unistd.h>

#include "log.h"

namespace kernel_test {

struct KeptLog {
    std::mutex lock;
    std::string text;
};

/* Never destroyed: firmware threads may still log while the process exits. */
inline KeptLog& kept_log() {
    static KeptLog& log = *new KeptLog;
    return log;
}

inline void keep_log_line(const uint8_t* data, size_t size, void*) {
    (void)!write(STDERR_FILENO, data, size);
    KeptLog& log = kept_log();
    std::lock_guard<std::mutex> guard(log.lock);
    log.text.append((const char*)data, size);
}

inline void keep_log() {
    ruvo_log_add_handler({keep_log_line, nullptr});
}

inline void stop_keeping_log() {
    ruvo_log_remove_handler({keep_log_line, nullptr});
}

inline std::string log_text() {
    KeptLog& log = kept_log();
    std::lock_guard<std::mutex> guard(log.lock);
    return log.text;
}

inline void log_clear() {
    KeptLog& log = kept_log();
    std::lock_guard<std::mutex> guard(log.lock);
    log.text.clear();
}

/* How often `needle` is in the kept text. */
inline size_t log_count(const std::string& needle) {
    KeptLog& log = kept_log();
    std::lock_guard<std::mutex> guard(log.lock);
    size_t count = 0;
    for (size_t at = log.text.find(needle); at != std::string::npos; at = log.text.find(needle, at + 1))
        count++;
    return count;
}

} // namespace kernel_test
