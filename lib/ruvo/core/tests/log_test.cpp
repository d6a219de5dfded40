/*
 * Checks the log by registering a byte sink as a handler and comparing what reaches it. The
 * fixture starts the kernel once per process, then gives every test the info level and its own
 * sink, which has to be unregistered again because the handler keeps a pointer into the fixture
 * object. Bodies write from a RuvoThread while the gtest thread moves the tick, and the sink is
 * compared after that thread has stopped. The death tests use no fixture and expect exit status
 * 70.
 */
#include "log.h"

#include "kernel.h"
#include "kernel_test_start.h"
#include "ruvo.h"
#include "thread.h"

#include <gtest/gtest.h>

#include <chrono>

#include <FreeRTOS.h>
#include <freertos_host.h>
#include <task.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

void run_in_thread(std::function<void()> body) {
    kernel_test::run_in_thread(std::move(body), "LogTest");
}

// The same data is kept twice: `bytes` joins everything for text comparison, `writes` has one
// entry per callback call, so a test can see how a record is split.
struct Sink {
    std::mutex mutex;
    std::string bytes;
    std::vector<std::string> writes;
};

void sink_callback(const uint8_t* data, size_t size, void* context) {
    Sink* sink = (Sink*)context;
    std::lock_guard<std::mutex> guard(sink->mutex);
    // Both copies take the explicit size, so zero bytes inside the data survive; RawNumbers
    // depends on that.
    sink->bytes.append((const char*)data, size);
    sink->writes.emplace_back((const char*)data, size);
}

class Log : public testing::Test {
  protected:
    void SetUp() override {
        kernel_test::start_kernel_once();
        ruvo_log_set_level(RuvoLogLevelInfo);
        ASSERT_TRUE(ruvo_log_add_handler({sink_callback, &sink}));
    }
    void TearDown() override {
        // Removal needs the same callback and context pair as the registration, since the two
        // together identify a handler.
        ruvo_log_remove_handler({sink_callback, &sink});
        ruvo_log_set_level(RuvoLogLevelInfo);
    }
    Sink sink;
};

} // namespace

TEST_F(Log, RecordBytesPerLevel) {
    ruvo_log_set_level(RuvoLogLevelTrace);
    const struct {
        RuvoLogLevel level;
        const char* head;
    } rows[] = {
        {RuvoLogLevelError, "\033[0;31m[E]"},
        {RuvoLogLevelWarn, "\033[0;33m[W]"},
        {RuvoLogLevelInfo, "\033[0;32m[I]"},
        {RuvoLogLevelDebug, "\033[0;34m[D]"},
        {RuvoLogLevelTrace, "\033[0;35m[T]"},
        {RuvoLogLevelDefault, "\033[0m[ ]"},
        {RuvoLogLevelNone, "\033[0m[ ]"},
    };
    for (const auto& row : rows) {
        sink.bytes.clear();
        std::string expected;
        run_in_thread([&] {
            // The record begins with the current tick, so the expected text is built on the same
            // thread just before the print. At tick 2001 the info row gives "2001
            // \033[0;32m[I][SvcStartup] \033[0mBoot mode 3\r\n".
            expected = std::to_string(ruvo_get_tick()) + " " + row.head + "[SvcStartup] \033[0m" +
                       "Boot mode 3\r\n";
            ruvo_log_print_format(row.level, "SvcStartup", "Boot mode %d", 3);
        });
        EXPECT_EQ(sink.bytes, expected) << (int)row.level;
    }
}

TEST_F(Log, LevelFilters) {
    run_in_thread([] {
        RUVO_LOG_D("Gui", "hidden");
        RUVO_LOG_T("Gui", "hidden");
        RUVO_LOG_I("Gui", "shown");
        RUVO_LOG_W("Gui", "shown");
        RUVO_LOG_E("Gui", "shown");
    });
    EXPECT_EQ(sink.bytes.find("hidden"), std::string::npos);
    // Three shown records times three writes make 9; the two hidden ones must not add even an
    // empty write.
    EXPECT_EQ(sink.writes.size(), 9u) << "header, message and line end per shown record";

    ruvo_log_set_level(RuvoLogLevelNone);
    sink.bytes.clear();
    run_in_thread([] { RUVO_LOG_E("Gui", "gone"); });
    EXPECT_EQ(sink.bytes, "");
}

TEST_F(Log, SetLevelDefaultMeansInfo) {
    // Starting from debug makes sure that the info read below comes from the default value and is
    // not left over from the fixture.
    ruvo_log_set_level(RuvoLogLevelDebug);
    EXPECT_EQ(ruvo_log_get_level(), RuvoLogLevelDebug);
    ruvo_log_set_level(RuvoLogLevelDefault);
    EXPECT_EQ(ruvo_log_get_level(), RuvoLogLevelInfo);
}

TEST_F(Log, LevelNames) {
    const char* names[] = {"default", "none", "error", "warn", "info", "debug", "trace"};
    // The level doubles as the index into `names`, so that list must stay in numeric order from 0
    // to 6.
    for (RuvoLogLevel level = 0; level < 7; level++) {
        const char* name = nullptr;
        ASSERT_TRUE(ruvo_log_level_to_string(level, &name));
        EXPECT_STREQ(name, names[level]);
        // 99 lies outside the valid range, so the comparison passes only if the call really wrote
        // a level.
        RuvoLogLevel back = 99;
        ASSERT_TRUE(ruvo_log_level_from_string(names[level], &back));
        EXPECT_EQ(back, level);
    }
    const char* name = nullptr;
    EXPECT_FALSE(ruvo_log_level_to_string(7, &name));
    RuvoLogLevel level = 0;
    // Names match by exact case: "info" was accepted above, "Info" is not.
    EXPECT_FALSE(ruvo_log_level_from_string("Info", &level));
    EXPECT_FALSE(ruvo_log_level_from_string("verbose", &level));
}

TEST_F(Log, HandlersAreDistinctByCallbackAndContextNewestFirst) {
    Sink other;
    std::vector<std::string> order;
    EXPECT_FALSE(ruvo_log_add_handler({sink_callback, &sink}));
    ASSERT_TRUE(ruvo_log_add_handler({sink_callback, &other}));
    run_in_thread([] { ruvo_log_puts("x"); });
    EXPECT_EQ(sink.bytes, "x");
    EXPECT_EQ(other.bytes, "x");
    EXPECT_TRUE(ruvo_log_remove_handler({sink_callback, &other}));
    EXPECT_FALSE(ruvo_log_remove_handler({sink_callback, &other}));

    struct Ordered {
        static void first(const uint8_t*, size_t, void* context) {
            ((std::vector<std::string>*)context)->push_back("old");
        }
        static void second(const uint8_t*, size_t, void* context) {
            ((std::vector<std::string>*)context)->push_back("new");
        }
    };
    // Handlers are plain function pointers, so the shared vector travels as context; both must be
    // removed before it goes out of scope.
    ASSERT_TRUE(ruvo_log_add_handler({Ordered::first, &order}));
    ASSERT_TRUE(ruvo_log_add_handler({Ordered::second, &order}));
    run_in_thread([] { ruvo_log_puts("y"); });
    ruvo_log_remove_handler({Ordered::first, &order});
    ruvo_log_remove_handler({Ordered::second, &order});
    EXPECT_EQ(order, (std::vector<std::string>{"new", "old"}));
}

TEST_F(Log, RawNumbers) {
    run_in_thread([] {
        ruvo_log_puthex32(0);
        ruvo_log_puts("|");
        ruvo_log_puthex32(255);
        ruvo_log_puts("|");
        ruvo_log_puthex32(0xDEADBEEF);
        ruvo_log_puts("|");
        ruvo_log_putu32(0);
        ruvo_log_puts("|");
        ruvo_log_putu32(4294967295u);
        const uint8_t raw[] = {'a', 0, 'b'};
        ruvo_log_tx(raw, sizeof(raw));
    });
    // The length is given because the text contains a zero byte: 1+1+2+1+8+1+1+1+10 characters of
    // numbers and bars, plus 3 raw bytes, make 29.
    EXPECT_EQ(sink.bytes, std::string("0|ff|deadbeef|0|4294967295a\0b", 29));
}

namespace {

std::atomic<bool> hold_entered{false};
std::atomic<bool> hold_release{false};

void holding_callback(const uint8_t* data, size_t size, void* context) {
    // Only the exact bytes "hold" make this handler block, so other log writes pass through it.
    if (size == 4 && memcmp(data, "hold", 4) == 0) {
        hold_entered = true;
        while (!hold_release)
            std::this_thread::yield();
    }
}

void interrupt_write(void*) {
    ruvo_log_puts("isr");
}

} // namespace

TEST_F(Log, InterruptWritesWhileAThreadHoldsTheLog) {
    /* with no holder the bytes go out at once */
    host_run_in_interrupt(interrupt_write, nullptr);
    EXPECT_EQ(sink.bytes, "isr");

    sink.bytes.clear();
    // Added after the sink and therefore called before it, so the thread stalls while the sink is
    // still empty.
    ASSERT_TRUE(ruvo_log_add_handler({holding_callback, nullptr}));
    RuvoThread* holder = ruvo_thread_alloc_ex(
        "Holder",
        4096,
        [](void*) -> int32_t {
            ruvo_log_puts("hold");
            return 0;
        },
        nullptr
    );
    ruvo_thread_start(holder);
    /* bounded in real time: under load the holder may take a while to get there */
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!hold_entered && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    ASSERT_TRUE(hold_entered);
    // This write must return without waiting for the holder, because the holder is let go only by
    // the line after it.
    host_run_in_interrupt(interrupt_write, nullptr);
    hold_release = true;
    for (int i = 0; i < 10000 && ruvo_thread_get_state(holder) != RuvoThreadStateStopped; i++) {
        host_time_advance(1);
    }
    ruvo_thread_free(holder);
    ruvo_log_remove_handler({holding_callback, nullptr});
    EXPECT_EQ(sink.bytes, "hold") << "the interrupt's bytes are dropped";
}

TEST(LogDeath, Misuse) {
    // In this style gtest starts the test binary anew for the child instead of going on in a fork
    // of a process that has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ruvo_log_set_level(7), testing::ExitedWithCode(70), "ruvo_check failed");
    EXPECT_EXIT(
        ruvo_log_add_handler({nullptr, nullptr}), testing::ExitedWithCode(70), "ruvo_check failed"
    );
    const char* volatile none = nullptr;
    EXPECT_EXIT(ruvo_log_puts(none), testing::ExitedWithCode(70), "ruvo_check failed");
}
