/*
 * Checks what a crash prints and how the process ends, using death tests whose child process
 * crashes on purpose. The parent compares the child's exit status and its stderr output with the
 * expected report. Tests that need a named thread go through crash_in_thread, which starts a
 * kernel, runs the body and moves the tick. Others crash on the child's main thread or inside a
 * simulated interrupt.
 */
#include "crash.h"

#include "kernel_test_start.h"
#include "log.h"
#include "ruvo.h"
#include "thread.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <FreeRTOS.h>
#include <freertos_host.h>
#include <task.h>

#include <atomic>
#include <stdlib.h>
#include <string.h>
#include <thread>
#include <unistd.h>

namespace {

// Writes straight to the descriptor, so no text sits in a stdio buffer when the process ends
// abruptly.
void to_stderr(const uint8_t* data, size_t size, void* context) {
    ssize_t ignored = write(STDERR_FILENO, data, size);
    (void)ignored;
}

/* Every death test's child starts its own kernel with the log on stderr. */
void start_kernel() {
    kernel_test::start_kernel("Reaper", [] { ruvo_log_add_handler({to_stderr, nullptr}); });
}

/* Starts a thread named `name` running `body` and drives the tick until the process ends. */
void crash_in_thread(const char* name, RuvoThreadCallback body) {
    start_kernel();
    RuvoThread* thread = ruvo_thread_alloc_ex(name, 4096, body, nullptr);
    ruvo_thread_start(thread);
    // The tick limit keeps a body that fails to crash from hanging the test: the function then
    // returns, and EXPECT_EXIT reports that the child did not die.
    for (int i = 0; i < 10000; i++)
        host_time_advance(1);
}

class CrashDeath : public testing::Test {
  protected:
    void SetUp() override {
        // In this style the child runs the test binary afresh instead of continuing from a bare
        // fork, so it does not depend on threads of the parent.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

} // namespace

TEST_F(CrashDeath, CheckInInit) {
    EXPECT_EXIT(
        crash_in_thread(
            "Init",
            [](void*) -> int32_t {
                // The thread's name must show up in the second pair of brackets of the report.
                ruvo_check(false);
                return 0;
            }
        ),
        testing::ExitedWithCode(RUVO_CRASH_EXIT_STATUS),
        "\r\n\033\\[0;31m\\[CRASH\\]\\[Init\\] ruvo_check failed\r\n"
    );
}

TEST_F(CrashDeath, FullReportFromAThread) {
    // Watermarks, heap figures and lr vary between runs and are matched by pattern, while the
    // registers r0 to r11 must read 0. The final $ allows no output after the closing line.
    const char* expected =
        "\\[CRASH\\]\\[Worker\\] Kernel is Dead"
        "\r\n\tr0 : 0\r\n\tr1 : 0\r\n\tr2 : 0\r\n\tr3 : 0\r\n\tr4 : 0\r\n\tr5 : 0"
        "\r\n\tr6 : 0\r\n\tr7 : 0\r\n\tr8 : 0\r\n\tr9 : 0\r\n\tr10 : 0\r\n\tr11 : 0"
        "\r\n\tlr : [0-9a-f]+"
        "\r\n\tstack watermark: [0-9]+"
        "\r\n\t     heap total: [0-9]+"
        "\r\n\t      heap free: [0-9]+"
        "\r\n\t heap watermark: [0-9]+"
        "\r\n\n"
        "No additional crash handler defined.\r\n"
        "\r\nSystem halted. Connect debugger for more info\r\n"
        "\033\\[0m\r\n$";
    // The body has no return statement, which is valid only because ruvo_crash does not come back.
    EXPECT_EXIT(
        crash_in_thread("Worker", [](void*) -> int32_t { ruvo_crash("Kernel is Dead"); }),
        testing::ExitedWithCode(RUVO_CRASH_EXIT_STATUS),
        expected
    );
}

/* The hook runs once the whole report is out, then the process ends with the crash status, on
 * manual time too (nothing moves the tick while the report goes out). */
TEST_F(CrashDeath, TheReportDoneHookRunsAfterTheReportAndTheProcessEnds) {
    // The hook is set inside the statement so that it exists in the child, the process that
    // crashes.
    EXPECT_EXIT(
        {
            ruvo_crash_host_set_report_done_hook([] {
                static const char text[] = "report done\n";
                // The size less one leaves out the terminating NUL, which would otherwise end up
                // in the compared output.
                ssize_t ignored = write(STDERR_FILENO, text, sizeof(text) - 1);
                (void)ignored;
            });
            crash_in_thread("Worker", [](void*) -> int32_t { ruvo_crash("late"); });
        },
        testing::ExitedWithCode(RUVO_CRASH_EXIT_STATUS),
        "\\[CRASH\\]\\[Worker\\] late\r\n(.|\r|\n|\t)*System halted\\. Connect debugger for "
        "more info\r\n\033\\[0m\r\nreport done\n$"
    );
}

// No kernel is started here, so the crashes happen directly on the child's main thread. The
// patterns begin at the bracket that closes the thread name and so leave the name open.
TEST_F(CrashDeath, CodesAndTexts) {
    const auto crashes = testing::ExitedWithCode(RUVO_CRASH_EXIT_STATUS);
    EXPECT_EXIT(ruvo_crash_fatal(), crashes, "\\] Fatal Error\r\n");
    EXPECT_EXIT(ruvo_assert(1 == 2), crashes, "\\] ruvo_assert failed\r\n");
    EXPECT_EXIT(ruvo_crash("out of memory"), crashes, "\\] out of memory\r\n");
    // A plain abort() must end in the same report and exit status as a crash raised by the
    // runtime.
    EXPECT_EXIT(abort(), crashes, "\\] AbortHandler\r\n");
    /* A kernel assertion names the file and line it was given. */
    EXPECT_EXIT(configASSERT(0), crashes, "\\] FreeRTOS Assert at crash_test\\.cpp:[0-9]+\r\n");
}

namespace {

void crash_from_interrupt(void*) {
    ruvo_crash("bad interrupt");
}

} // namespace

// An interrupt has no thread, so the report names the ISR and leaves out the stack watermark but
// still gives the heap figures. HasSubstr compares plain text, which is why the brackets are not
// escaped here.
TEST_F(CrashDeath, FromInterruptHasNoStackLine) {
    EXPECT_EXIT(
        {
            start_kernel();
            host_run_in_interrupt(crash_from_interrupt, nullptr);
        },
        testing::ExitedWithCode(RUVO_CRASH_EXIT_STATUS),
        testing::AllOf(
            testing::HasSubstr("[CRASH][ISR 0] bad interrupt"),
            testing::Not(testing::HasSubstr("stack watermark")),
            testing::HasSubstr("heap total: ")
        )
    );
}

namespace {

// Set on the holder thread and polled by the main thread, hence atomic.
std::atomic<bool> holding{false};

// Sees the other log output too, so only the exact text "hold" blocks. It never returns from that
// call, which leaves the log occupied by its thread.
void hold_forever(const uint8_t* data, size_t size, void* context) {
    // The size is tested first so that memcmp never reads beyond a shorter piece.
    if (size == 4 && memcmp(data, "hold", 4) == 0) {
        holding = true;
        for (;;)
            std::this_thread::yield();
    }
}

} // namespace

// The main thread crashes only after the handler has signalled that it is inside the log call. The
// stderr handler is registered as well, so a missing report means it was held back, not that it
// had no output. The exit status must still be the crash status.
TEST_F(CrashDeath, ReportIsSuppressedWhileAThreadHoldsTheLog) {
    EXPECT_EXIT(
        {
            start_kernel();
            ruvo_log_add_handler({hold_forever, nullptr});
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
            while (!holding)
                std::this_thread::yield();
            ruvo_crash("unseen");
        },
        testing::ExitedWithCode(RUVO_CRASH_EXIT_STATUS),
        testing::Not(testing::HasSubstr("[CRASH]"))
    );
}

// With neither a kernel nor a log handler set up, the report must still reach stderr, under the
// name "main".
TEST_F(CrashDeath, WithoutLogOutputsTheReportGoesToStderr) {
    EXPECT_EXIT(
        ruvo_crash("early"),
        testing::ExitedWithCode(RUVO_CRASH_EXIT_STATUS),
        "\\[CRASH\\]\\[main\\] early"
    );
}
