/* input [clear]: the events the input service published, as its subscribers get them. The probe
 * subscribes on its first use and keeps the last events from then on. */

#include "service_probe.h"

#include <input.h>

#include <core/pubsub.h>
#include <core/record.h>

#include <atomic>
#include <deque>
#include <mutex>

namespace {

const char* const USAGE = "usage: input [clear]";
const size_t kKept = 64;
const uint32_t kWaitMs = 5000;

struct Recorder {
    std::mutex mutex;          /* the events; taken under the hub's own lock */
    std::mutex subscribe_mutex; /* never held with the one above */
    std::atomic<bool> subscribed{false};
    std::deque<InputEvent> events;
};

Recorder& recorder() {
    static Recorder& r = *new Recorder;
    return r;
}

void on_event(const void* message, void*) {
    Recorder& r = recorder();
    std::lock_guard<std::mutex> guard(r.mutex);
    r.events.push_back(*(const InputEvent*)message);
    if (r.events.size() > kKept)
        r.events.pop_front();
}

/* "<key> <type> <sequence>" with the service's own names, oldest first, joined by ", ". */
std::string event_list() {
    Recorder& r = recorder();
    std::lock_guard<std::mutex> guard(r.mutex);
    if (r.events.empty())
        return "none";
    std::string text;
    for (const InputEvent& e : r.events) {
        if (!text.empty())
            text += ", ";
        text += std::string(input_get_key_name(e.key)) + " " + input_get_type_name(e.type) + " " +
                std::to_string(e.sequence_number);
    }
    return text;
}

} // namespace

ControlReply input_probe_control(const std::vector<std::string>& args) {
    if (args.size() > 1 || (args.size() == 1 && args[0] != "clear"))
        return {false, USAGE};
    Recorder& r = recorder();
    std::unique_lock<std::mutex> once(r.subscribe_mutex);
    if (!r.subscribed) {
        if (!ruvo_record_exists(RECORD_INPUT_EVENTS))
            return {false, "the input service is not running"};
        const bool answered = service_probe_run(
            "InputProbe",
            [] {
                /* A run that outlived an earlier wait may have subscribed already. */
                if (!recorder().subscribed.exchange(true))
                    ruvo_pubsub_subscribe(
                        (RuvoPubSub*)ruvo_record_open(RECORD_INPUT_EVENTS), on_event, nullptr
                    );
            },
            kWaitMs
        );
        if (!answered)
            return {false, "the input service did not answer"};
    }
    once.unlock();
    if (!args.empty()) {
        std::lock_guard<std::mutex> guard(r.mutex);
        r.events.clear();
        return {true, "cleared"};
    }
    return {true, event_list()};
}
