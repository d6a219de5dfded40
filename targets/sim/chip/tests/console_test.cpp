/* The simulator's standard error gives whole lines: its own messages never land inside a line of
 * the log port's stream, even when part of that line went out after a quiet moment. */
#include "sim_console.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

/* Standard error into a file for the span of one test. */
class CapturedStderr {
  public:
    CapturedStderr() {
        fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        file_ = tmpfile();
        dup2(fileno(file_), STDERR_FILENO);
    }
    ~CapturedStderr() {
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        fclose(file_);
    }
    std::string text() {
        std::string out;
        char buf[512];
        rewind(file_);
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), file_)) > 0)
            out.append(buf, n);
        return out;
    }

  private:
    int saved_ = -1;
    FILE* file_ = nullptr;
};

void pause_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void stream(const std::string& text) {
    sim_console_stream(text.data(), text.size());
}

TEST(Console, AMessageBetweenTwoLinesGoesOutAtOnce) {
    CapturedStderr err;
    stream("one\n");
    sim_console_printf("zolt-sim: note %d\n", 1);
    stream("two\n");
    EXPECT_EQ(err.text(), "one\nzolt-sim: note 1\ntwo\n");
}

TEST(Console, AMessageWaitsForTheEndOfALineAlreadyPartlyOut) {
    CapturedStderr err;
    stream("191 Sta");
    pause_ms(200); /* the open part goes out after its quiet time */
    sim_console_printf("zolt-sim: usb host: forward\n");
    EXPECT_EQ(err.text(), "191 Sta");
    stream("rtup complete\n");
    EXPECT_EQ(err.text(), "191 Startup complete\nzolt-sim: usb host: forward\n");
}

TEST(Console, AMessageBehindALineThatStaysOpenGetsALineOfItsOwn) {
    CapturedStderr err;
    stream(">: ");
    pause_ms(200);
    sim_console_printf("zolt-sim: stopped\n");
    pause_ms(1500);
    EXPECT_EQ(err.text(), ">: \nzolt-sim: stopped\n");
    stream("next\n");
    sim_console_flush();
    EXPECT_EQ(err.text(), ">: \nzolt-sim: stopped\nnext\n");
}

} // namespace
