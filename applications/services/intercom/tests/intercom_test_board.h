#pragma once

/* The board for the link tests: the kernel on manual time, the first bring-up stage's clocks,
 * buses, DMA and pins, the serial control thread, and a log buffer. The main thread drives time;
 * serial transfers run on the fine clock by themselves. Each test runs in a process of its own
 * (the intercom service is never freed): main() runs every selected test as a child process. */

#include <gtest/gtest.h>

#include <log.h>
#include <ruvo.h>
#include <thread.h>

#include <ruvo_hal_bus.h>
#include <ruvo_hal_clock.h>
#include <ruvo_hal_cortex.h>
#include <ruvo_hal_dma.h>
#include <ruvo_hal_interrupt.h>
#include <ruvo_hal_mpu.h>
#include <ruvo_hal_resources.h>
#include <ruvo_hal_serial_control.h>

#include <freertos_host.h>
#include <sim_chip.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace link_test {

inline std::mutex& log_mutex() {
    static std::mutex& m = *new std::mutex;
    return m;
}

inline std::string& log_buffer() {
    static std::string& s = *new std::string;
    return s;
}

inline void log_output(const uint8_t* data, size_t size, void*) {
    ssize_t ignored = write(STDERR_FILENO, data, size);
    (void)ignored;
    std::lock_guard<std::mutex> guard(log_mutex());
    log_buffer().append((const char*)data, size);
}

inline std::string log_text() {
    std::lock_guard<std::mutex> guard(log_mutex());
    return log_buffer();
}

inline size_t log_count(const std::string& needle) {
    const std::string text = log_text();
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        count++;
    return count;
}

/* Ticks at the start of each log record that contains `needle` (records begin with the tick). */
inline std::vector<uint32_t> log_ticks(const std::string& needle) {
    const std::string text = log_text();
    std::vector<uint32_t> ticks;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        size_t line = text.rfind('\n', at);
        line = line == std::string::npos ? 0 : line + 1;
        ticks.push_back((uint32_t)strtoul(text.c_str() + line, nullptr, 10));
    }
    return ticks;
}

inline int32_t reaper_body(void*) {
    ruvo_background();
}

inline void start_board() {
    host_time_configure(HostTimeModeManual, 1);
    ruvo_init();
    ruvo_log_add_handler({log_output, nullptr});
    ruvo_hal_mpu_init();
    RuvoThread* init = ruvo_thread_alloc_ex("Init", 4096, reaper_body, nullptr);
    ruvo_thread_set_priority(init, RuvoThreadPriorityInit);
    ruvo_thread_start(init);
    host_kernel_start_scheduler_async();
    ruvo_hal_cortex_init_early();
    ruvo_hal_clock_init_early();
    ruvo_hal_bus_init_early();
    ruvo_hal_dma_init_early();
    ruvo_hal_resources_init_early();
    ruvo_hal_clock_init();
    ruvo_hal_serial_control_init();
    ruvo_hal_interrupt_init();
    sim_usart_set_terminal(SimUsart6, false);
}

/* Advances the tick one at a time, leaving the host's own threads (the wire, the co-processor) a
 * moment between ticks, until `done` holds; false when `max_ticks` passed first. */
inline bool advance_until(const std::function<bool()>& done, uint32_t max_ticks) {
    for (uint32_t i = 0; i < max_ticks; i++) {
        if (done())
            return true;
        host_time_advance(1);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return done();
}

inline void advance(uint32_t ticks) {
    advance_until([] { return false; }, ticks);
}

/* Waits in real time for something driven by the fine clock (frames on the wire). */
inline bool wait_real(const std::function<bool()>& done, uint32_t max_real_ms = 5000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_real_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

/* Runs `fn` on a RuvoThread (kernel calls need one) while the main thread advances time. */
inline void run_in_thread(std::function<void()> fn, uint32_t max_ticks = 20000) {
    struct Body {
        std::function<void()> fn;
        std::atomic<bool> done{false};
    } body;
    body.fn = std::move(fn);
    RuvoThread* thread = ruvo_thread_alloc_ex(
        "TestBody",
        16384,
        [](void* context) -> int32_t {
            Body* b = (Body*)context;
            b->fn();
            b->done = true;
            return 0;
        },
        &body
    );
    ruvo_thread_start(thread);
    ASSERT_TRUE(advance_until([&] { return body.done.load(); }, max_ticks)) << "body did not end";
    ASSERT_TRUE(wait_real([&] { return ruvo_thread_get_state(thread) == RuvoThreadStateStopped; }));
    ruvo_thread_free(thread);
}

/* Every selected test in a child process of its own; answers the exit code. */
inline int run_each_test_in_own_process(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (GTEST_FLAG_GET(list_tests))
        return RUN_ALL_TESTS();
    if (getenv("LINK_TEST_CHILD")) {
        start_board();
        return RUN_ALL_TESTS();
    }
    std::string list_cmd = std::string("'") + argv[0] + "' --gtest_list_tests --gtest_filter='" +
                           GTEST_FLAG_GET(filter) + "'";
    FILE* list = popen(list_cmd.c_str(), "r");
    if (!list)
        return 1;
    std::vector<std::string> names;
    std::string suite;
    char line[512];
    while (fgets(line, sizeof(line), list)) {
        std::string l(line);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
            l.pop_back();
        if (l.empty())
            continue;
        if (l[0] != ' ') {
            suite = l;
        } else {
            const size_t start = l.find_first_not_of(' ');
            const size_t end = l.find_first_of(" #", start);
            names.push_back(suite + l.substr(start, end - start));
        }
    }
    pclose(list);
    int failures = 0;
    for (const std::string& name : names) {
        const std::string cmd =
            std::string("LINK_TEST_CHILD=1 '") + argv[0] + "' --gtest_filter='" + name + "'";
        const int status = system(cmd.c_str());
        if (status != 0) {
            failures++;
            fprintf(stderr, "FAILED: %s\n", name.c_str());
        }
    }
    fprintf(stderr, "%zu tests, %d failed\n", names.size(), failures);
    return failures ? 1 : 0;
}

} // namespace link_test
