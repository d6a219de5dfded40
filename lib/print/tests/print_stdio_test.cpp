/*
 * Checks the replaced stdio calls from both sides: on a firmware thread, where output and input
 * pass through callbacks, and on the test runner's own thread. The stream tests hand a lambda to
 * run_on_thread, which starts the kernel if needed and returns once the thread is done, so locals
 * captured by reference stay valid and can be checked afterwards.
 */
#include <print.h>
#include <stdio_wrap.h>

#include <gtest/gtest.h>

#include <FreeRTOS.h>
#include <freertos_host.h>
#include <task.h>

#include <functional>
#include <stdio.h>
#include <string>

#include <ruvo.h>
#include <thread.h>

#include "kernel_test_start.h"

/* Truncation is what some of these tests check. */
#pragma GCC diagnostic ignored "-Wformat-truncation"

namespace {

/* Runs `body` on a firmware thread and waits until the reaper has stopped it. */
void run_on_thread(std::function<void()> body) {
    kernel_test::start_kernel_once();
    kernel_test::run_in_thread(std::move(body), "StdioTest");
}

void collect(const char* data, size_t size, void* context) {
    ((std::string*)context)->append(data, size);
}

size_t give_q(char* buffer, size_t size, uint32_t timeout, void* context) {
    (void)timeout;
    (void)context;
    // With no room there is nothing to store, so the answer is 0 and the buffer stays untouched.
    if (size == 0)
        return 0;
    buffer[0] = 'Q';
    return 1;
}

} // namespace

TEST(PrintStdio, StandardOutputGoesToTheThreadsStream) {
    std::string out;
    std::string after_partial;
    run_on_thread([&] {
        // Set inside the body because the callback belongs to the thread that calls this.
        ruvo_thread_set_stdout_callback(collect, &out);
        int count = printf("x=%d\n", 5);
        EXPECT_EQ(count, 4);
        count = puts("hi");
        EXPECT_EQ(count, 3);
        putchar('a');
        putc('b', stdout);
        // Taken before the flush: the two finished lines have arrived by now, while "ab" is still
        // held back for want of a newline.
        after_partial = out;
        fflush(stdout);
        printf("%s", "tail\n");
    });
    EXPECT_EQ(after_partial, "x=5\nhi\n");
    EXPECT_EQ(out, "x=5\nhi\nabtail\n");
}

TEST(PrintStdio, StandardInputComesFromTheThreadsStream) {
    int first = 0;
    int second = 0;
    run_on_thread([&] {
        ruvo_thread_set_stdin_callback(give_q, nullptr);
        first = getchar();
        second = fgetc(stdin);
    });
    EXPECT_EQ(first, 'Q');
    EXPECT_EQ(second, 'Q');
}

TEST(PrintStdio, StandardInputWithoutSourceAnswersMinusOne) {
    int byte = 0;
    // No input callback is set on this thread, so the read yields no byte and getchar answers at
    // once despite its unlimited wait.
    run_on_thread([&] { byte = getchar(); });
    EXPECT_EQ(byte, -1);
}

TEST(PrintStdio, FormattingCallsUseTheEngine) {
    char buffer[32];
    /* the engine's %p: the host's pointer width, upper case, no prefix */
    EXPECT_EQ(snprintf(buffer, sizeof(buffer), "%p", (void*)0x1A2B3C4D), 16);
    EXPECT_STREQ(buffer, "000000001A2B3C4D");
    EXPECT_EQ(sprintf(buffer, "%b", 5), 3);
    EXPECT_STREQ(buffer, "101");
    char small[4];
    // Three digits and the terminator fill the array, yet the answer counts all five digits.
    EXPECT_EQ(snprintf(small, sizeof(small), "%d", 12345), 5);
    EXPECT_STREQ(small, "123");
    EXPECT_EQ(snprintf(nullptr, 0, "%s", "abc"), 3);
}

TEST(PrintStdio, HostThreadsKeepTheHostStreams) {
    /* The test runner is no firmware thread: its output is the process's own. */
    testing::internal::CaptureStdout();
    printf("host %d\n", 1);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "host 1\n");
}

TEST(PrintStdioDeath, AssertionHookCrashesWithTheExpression) {
    // This style runs the death test in a freshly started process, which suits a program that
    // already has kernel threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        __wrap___assert_func("file.c", 1, "fn", "x > 0"), testing::ExitedWithCode(70), "x > 0"
    );
}
