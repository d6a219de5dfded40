// Channel-0 payloads as the intercom receive thread hands them over: any bytes, cut into pieces
// of any length (a length byte before each). Every event the service publishes names one of its
// keys and types, and its absolute state keeps to its three buttons and five switch positions.
#include "input_test_service.h"

#include <stdlib.h>

#include <algorithm>

/* The service and the kernel start once and live as long as the process: what they hold at exit
 * is no leak of a run. */
extern "C" const char* __lsan_default_options() {
    return "detect_leaks=0";
}

namespace {

/* The thread that plays the intercom's receiver and reads the state, kept for every input. */
harness::KeptThread& receiver() {
    static harness::KeptThread* thread = new harness::KeptThread("TestBody", 4096);
    return *thread;
}

/* Runs `body` there without moving the tick, as the tests' `on_thread` does. */
void on_receiver(std::function<void()> body) {
    if (!receiver().run(std::move(body), 0))
        abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    harness::keep_to_one_cpu();
    input_test::input();
    receiver();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace input_test;
    Input* service = input();
    std::vector<std::vector<uint8_t>> pieces;
    size_t at = 0;
    while (at < size && pieces.size() < 16) {
        const size_t length = std::min<size_t>(data[at] % 8, size - at - 1);
        at++;
        pieces.emplace_back(data + at, data + at + length);
        at += length;
    }
    /* one receive thread hands them all over, as the intercom's does */
    on_receiver([&] {
        for (const auto& piece : pieces)
            input_intercom_rx_callback(piece.data(), piece.size(), service);
    });
    /* a long press is timed: one tick further each run, its timers fire over many runs */
    harness::advance(1);
    for (const Seen& seen : recorder().take()) {
        if (seen.key >= InputKeyMAX || seen.type >= InputTypeMAX)
            abort();
    }
    InputAbsoluteState now = {};
    on_receiver([&] { now = input_get_absolute_state(service); });
    if ((now.buttons & ~(InputButtonMaskOk | InputButtonMaskBack | InputButtonMaskStart)) != 0 ||
        now.switch_position > InputSwitchPositionSettings)
        abort();
    return 0;
}
