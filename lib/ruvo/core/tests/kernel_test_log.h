#pragma once

/* The log as the unit tests read it: every line still goes to stderr, and the text is kept for
 * the test to look at (for the whole process, or while a LogCapture lives). */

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

/* The log's text while a capture lives, safe from any thread. */
class LogCapture {
  public:
    LogCapture() {
        ruvo_log_add_handler({on_log, this});
    }
    ~LogCapture() {
        ruvo_log_remove_handler({on_log, this});
    }
    std::string text() {
        std::lock_guard<std::mutex> guard(mutex_);
        return text_;
    }

  private:
    static void on_log(const uint8_t* data, size_t size, void* context) {
        LogCapture* self = static_cast<LogCapture*>(context);
        std::lock_guard<std::mutex> guard(self->mutex_);
        self->text_.append(reinterpret_cast<const char*>(data), size);
    }
    std::mutex mutex_;
    std::string text_;
};

} // namespace kernel_test
