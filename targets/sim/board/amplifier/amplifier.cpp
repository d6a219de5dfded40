/*
 * Follows one GPIO line and works out what an amplifier behind it would be doing from how long the
 * line stays low or high. Edges arrive in on_pin, which times them and counts the rises of the
 * current train; the getters and the one-line description read that record later. One mutex guards
 * the record, as edges and queries may come from different threads. Edges count only while the
 * listener that sim_amplifier_start adds is registered.
 */
#include "amplifier.h"

#include <sim_chip.h>
#include <sim_sai.h>

#include <freertos_host.h>

#include <stdio.h>

#include <mutex>

namespace {

const uint32_t kPort = 7; /* H */
const uint32_t kPin = 3;
/* A low this long ends a train (the driver holds 120 µs before one; pulses are 5 µs). */
const uint64_t kResetLowNs = 100000;
/* The mode is taken once the line stayed high this long after the last edge. */
const uint64_t kLatchNs = 1000000;

struct Amplifier {
    std::mutex mutex;
    bool attached = false;
    bool high = false;
    uint64_t fall_ns = 0;
    uint64_t rise_ns = 0;
    uint64_t high_before_fall_ns = 0;
    uint32_t count = 0;
    uint64_t edges = 0;
};

// Never freed, so the mutex still exists if a callback or query comes during static destruction.
Amplifier& amp = *new Amplifier;

void on_pin(uint32_t port, uint32_t pin, SimLine line, int, uint64_t time_ns, void*) {
    if (port != kPort || pin != kPin)
        return;
    const bool high = line == SimLineHigh;
    std::lock_guard<std::mutex> guard(amp.mutex);
    if (high == amp.high)
        return;
    amp.high = high;
    if (!high) {
        amp.fall_ns = time_ns;
        // Kept for the next rise, which uses it to tell a 5 µs pulse (5000) from a held line
        // (1000000 or more).
        amp.high_before_fall_ns = time_ns - amp.rise_ns;
        return;
    }
    // This total runs on across trains, while count restarts. After a 2 ms high and a 120 µs low
    // the next rise sets count to 1; after a 5 µs high and the same low it adds one instead.
    amp.edges++;
    /* A new train starts after a long low that followed a held line (on, or off since long).
     * Lows inside a train never restart the count: the host may stretch a 5 us gap. */
    if (amp.count == 0 ||
        (time_ns - amp.fall_ns >= kResetLowNs && amp.high_before_fall_ns >= kLatchNs))
        amp.count = 1;
    else
        amp.count++;
    amp.rise_ns = time_ns;
}

// The caller holds the mutex. The time passed must not lie before rise_ns, or the unsigned
// difference wraps; 400000 ns after the rise gives Starting, 1000000 gives On.
SimAmplifierState state_locked(uint64_t now) {
    if (!amp.high)
        return SimAmplifierState::Off;
    return now - amp.rise_ns >= kLatchNs ? SimAmplifierState::On : SimAmplifierState::Starting;
}

} // namespace

void sim_amplifier_start(void) {
    {
        std::lock_guard<std::mutex> guard(amp.mutex);
        if (amp.attached)
            return;
        amp.attached = true;
        // on_pin drops reports that change nothing, so the level has to be right before the first
        // one arrives.
        amp.high = sim_gpio_line(kPort, kPin) == SimLineHigh;
        amp.fall_ns = amp.rise_ns = host_time_fine_ns();
        amp.high_before_fall_ns = 0;
        amp.count = 0;
    }
    // on_pin takes the same mutex, so registering waits until the guard is gone.
    sim_gpio_add_listener(on_pin, nullptr);
}

void sim_amplifier_stop(void) {
    sim_gpio_remove_listener(on_pin, nullptr);
    std::lock_guard<std::mutex> guard(amp.mutex);
    amp.attached = false;
}

SimAmplifierState sim_amplifier_state(void) {
    std::lock_guard<std::mutex> guard(amp.mutex);
    return state_locked(host_time_fine_ns());
}

uint32_t sim_amplifier_pulses(void) {
    std::lock_guard<std::mutex> guard(amp.mutex);
    return amp.count;
}

uint64_t sim_amplifier_rising_edges(void) {
    std::lock_guard<std::mutex> guard(amp.mutex);
    return amp.edges;
}

const char* sim_amplifier_mode_name(uint32_t pulses) {
    switch (pulses) {
    case 1:
        return "28Hz";
    case 3:
        return "40Hz";
    case 4:
        return "65Hz";
    case 5:
        return "120Hz";
    case 6:
        return "240Hz";
    case 7:
        return "458Hz";
    case 8:
        return "910Hz";
    case 9:
        return "1820Hz";
    case 10:
        return "3500Hz";
    case 11:
        return "6600Hz";
    case 12:
        return "20Hz";
    default:
        return "unknown";
    }
}

const char* sim_amplifier_state_name(SimAmplifierState state) {
    switch (state) {
    case SimAmplifierState::Starting:
        return "starting";
    case SimAmplifierState::On:
        return "on";
    default:
        return "off";
    }
}

std::string sim_amplifier_describe(void) {
    const SimAmplifierState state = sim_amplifier_state();
    const uint32_t pulses = sim_amplifier_pulses();
    char text[256];
    // Millihertz, split with integers: 44642857 prints as 44642.857, and the padding keeps leading
    // zeros of the fraction.
    const uint64_t mhz = sim_sai_frame_rate_mhz();
    snprintf(
        text,
        sizeof(text),
        "amplifier %s, mode %s (%u pulses), i2s %s at %llu.%03llu Hz, frames %llu, underruns %llu"
        ", captured %zu",
        sim_amplifier_state_name(state),
        sim_amplifier_mode_name(pulses),
        (unsigned)pulses,
        sim_sai_enabled() ? "playing" : "stopped",
        (unsigned long long)(mhz / 1000),
        (unsigned long long)(mhz % 1000),
        (unsigned long long)sim_sai_frames_played(),
        (unsigned long long)sim_sai_underruns(),
        sim_sai_capture_count()
    );
    return text;
}
