/*
 * Collects log output through a handler registered for the object's lifetime, joins the chunks it
 * gets, cuts them at CRLF and keeps the text that follows the tag marker, which get() returns as a
 * copy.
 */
#pragma once

#include <log.h>

#include <mutex>
#include <string>
#include <vector>

/* The message texts of one tag's log records, in order. */
class LogLines {
  public:
    explicit LogLines(const std::string& tag) : marker_("][" + tag + "] \033[0m") {
        ruvo_log_add_handler({collect, this});
    }
    ~LogLines() {
        ruvo_log_remove_handler({collect, this});
    }
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> guard(mutex_);
        return lines_;
    }

  private:
    static void collect(const uint8_t* data, size_t size, void* context) {
        LogLines* self = static_cast<LogLines*>(context);
        std::lock_guard<std::mutex> guard(self->mutex_);
        self->pending_.append(reinterpret_cast<const char*>(data), size);
        size_t end;
        /* A record may arrive in several chunks, so an unfinished tail stays in pending_ until its
           CRLF comes. */
        while ((end = self->pending_.find("\r\n")) != std::string::npos) {
            const std::string record = self->pending_.substr(0, end);
            self->pending_.erase(0, end + 2);
            const size_t at = record.find(self->marker_);
            if (at != std::string::npos)
                self->lines_.push_back(record.substr(at + self->marker_.size()));
        }
    }

    const std::string marker_;
    std::mutex mutex_;
    std::string pending_;
    std::vector<std::string> lines_;
};
