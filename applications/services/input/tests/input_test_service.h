#pragma once

/* The input service on its own thread, on manual time, fed through its channel-0 receiver, and
 * a subscriber that notes every event with the tick it was published at. */

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <input.h>
#include <input_i.h>
#include <ruvo/core/pubsub.h>
#include <ruvo/core/record.h>
#include <ruvo/core/thread.h>

#include "event_loop_test_harness.h"

namespace input_test {

struct Seen {
    InputKey key;
    InputType type;
    uint32_t sequence;
    uint8_t source;
    uint32_t tick;
};

inline std::string describe(const Seen& s) {
    return std::string(input_get_key_name(s.key)) + " " + input_get_type_name(s.type) + " #" +
           std::to_string(s.sequence) + " @" + std::to_string(s.tick);
}

class Recorder {
  public:
    void add(const Seen& seen) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!any_) {
            first_sequence_ = seen.sequence;
            any_ = true;
        }
        seen_.push_back(seen);
    }
    std::vector<Seen> take() {
        std::lock_guard<std::mutex> guard(mutex_);
        std::vector<Seen> out;
        out.swap(seen_);
        return out;
    }
    uint32_t first_sequence() {
        std::lock_guard<std::mutex> guard(mutex_);
        return first_sequence_;
    }

  private:
    std::mutex mutex_;
    std::vector<Seen> seen_;
    bool any_ = false;
    uint32_t first_sequence_ = 0;
};

inline Recorder& recorder() {
    static Recorder r;
    return r;
}

/* Runs `body` on a RuvoThread and waits for it without moving the tick. */
inline void on_thread(std::function<void()> body) {
    harness::TestThread thread(std::move(body), "TestBody");
    thread.wait();
}

inline void note_event(const void* message, void*) {
    const InputEvent* e = static_cast<const InputEvent*>(message);
    recorder().add({e->key, e->type, e->sequence_number, e->sequence_source, ruvo_get_tick()});
}

struct Service {
    Input* input = nullptr;
    InputAbsoluteState initial_state = {0xFF, InputSwitchPositionSettings};
};

inline int32_t service_body(void*) {
    Input* input = input_alloc(false);
    ruvo_event_loop_run(input->event_loop);
    return 0;
}

/* Starts the service once per process, subscribes the recorder and answers the service. */
inline Service& service() {
    static Service s = [] {
        Service started;
        harness::start_kernel();
        RuvoThread* thread = ruvo_thread_alloc_service("InputSrv", 1024, service_body, nullptr);
        ruvo_thread_set_appid(thread, "input");
        ruvo_thread_start(thread);
        on_thread([&] {
            started.input = (Input*)ruvo_record_open(RECORD_INPUT);
            RuvoPubSub* hub = (RuvoPubSub*)ruvo_record_open(RECORD_INPUT_EVENTS);
            ruvo_pubsub_subscribe(hub, note_event, nullptr);
            started.initial_state = input_get_absolute_state(started.input);
        });
        harness::settle();
        return started;
    }();
    return s;
}

inline Input* input() {
    return service().input;
}

inline uint32_t now() {
    return (uint32_t)host_time_tick64();
}

/* One channel-0 payload, as the intercom receive thread hands it over. */
inline void feed(const std::vector<uint8_t>& bytes) {
    Input* in = input();
    on_thread([&] { input_intercom_rx_callback(bytes.data(), bytes.size(), in); });
    harness::settle();
}

inline InputAbsoluteState state() {
    InputAbsoluteState s = {};
    Input* in = input();
    on_thread([&] { s = input_get_absolute_state(in); });
    return s;
}

} // namespace input_test
