#pragma once

/* Test scaffolding of the command line: the kernel on manual time with a reaper, the "loader"
 * record the shell holds while a command runs, and a terminal on one end of a pipe with a shell
 * on the other. The test's main thread drives time and plays the terminal. */

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>

#include <unistd.h>

#include <cli/cli_registry.h>
#include <cli/cli_shell.h>
#include <containers/pipe.h>
#include <ruvo/core/record.h>
#include <ruvo/core/string.h>

#include "event_loop_test_harness.h"

namespace cli_test {

inline void start_kernel() {
    harness::start_kernel();
    static int loader = 0;
    if (!ruvo_record_exists("loader"))
        ruvo_record_create("loader", &loader);
}

/* Standard output of a test body: the host's stderr, so assertion messages stay visible. */
inline void to_host_stderr(const char* data, size_t size, void*) {
    (void)!write(2, data, size);
}

/* The registry's row for `name` runs `callback` with no context, default flags and the usual
 * 2048 bytes of stack. On a firmware thread. */
inline void expect_plain_row(CliRegistry* registry, const char* name, CliCommandExecuteCallback callback) {
    RuvoString* key = ruvo_string_alloc_set_str(name);
    CliRegistryCommand command = {};
    EXPECT_TRUE(cli_registry_get_command(registry, key, &command)) << name;
    EXPECT_EQ(command.stack_depth, 2048u) << name;
    EXPECT_EQ(command.flags, CliCommandFlagDefault) << name;
    EXPECT_EQ(command.context, nullptr) << name;
    EXPECT_EQ(command.execute_callback, callback) << name;
    ruvo_string_free(key);
}

/* Runs `body` on a RuvoThread and waits for it, moving the tick as long as it needs. */
inline void on_thread(std::function<void()> body, uint32_t limit = 2000) {
    harness::TestThread thread(
        [&body] {
            ruvo_thread_set_stdout_callback(to_host_stderr, nullptr);
            body();
        },
        "TestBody"
    );
    thread.advance_until_done(limit);
}

inline std::string cell(const std::string& name) {
    std::string text = name;
    text.resize(30, ' ');
    return text;
}

/* The terminal's end of a pipe whose other end belongs to the code under test. */
class Terminal {
  public:
    explicit Terminal(size_t capacity = 1024) {
        PipeSideBundle bundle = pipe_alloc(capacity, 1);
        side_ = bundle.alices_side;
        peer_ = bundle.bobs_side;
    }
    ~Terminal() {
        close();
    }
    PipeSide* peer() const {
        return peer_;
    }
    PipeSide* side() const {
        return side_;
    }
    void send(const std::string& bytes) {
        ASSERT_NE(side_, nullptr);
        ASSERT_EQ(pipe_send(side_, bytes.data(), bytes.size()), bytes.size());
    }
    /* Everything waiting now, once the other side has settled. */
    std::string read() {
        harness::settle();
        return take();
    }
    /* Moves the tick one step at a time until the output read so far ends with `suffix`. */
    std::string read_until(const std::string& suffix, uint32_t limit = 3000) {
        std::string text = read();
        for (uint32_t i = 0; i < limit && !ends_with(text, suffix); i++) {
            harness::advance(1);
            text += take();
        }
        EXPECT_TRUE(ends_with(text, suffix)) << "output: " << escape(text);
        return text;
    }
    void close() {
        if (side_) {
            pipe_free(side_);
            side_ = nullptr;
        }
    }

    static bool ends_with(const std::string& text, const std::string& suffix) {
        return text.size() >= suffix.size() &&
               text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
    }
    /* Control bytes made visible for failure messages. */
    static std::string escape(const std::string& text) {
        std::string out;
        for (unsigned char c : text) {
            if (c == 27)
                out += "\\e";
            else if (c == '\r')
                out += "\\r";
            else if (c == '\n')
                out += "\\n";
            else if (c < 32 || c > 126)
                out += "\\x" + std::to_string(c);
            else
                out += (char)c;
        }
        return out;
    }

  private:
    std::string take() {
        std::string text;
        if (!side_)
            return text;
        size_t available = pipe_bytes_available(side_);
        text.resize(available);
        if (available) {
            EXPECT_EQ(pipe_receive(side_, text.data(), available), available);
        }
        return text;
    }

    PipeSide* side_ = nullptr;
    PipeSide* peer_ = nullptr;
};

inline void test_motd(void*) {
    printf("MOTD");
}

/* A shell on the peer end of a terminal, owned by a thread that starts, joins and frees it. */
class ShellRun {
  public:
    explicit ShellRun(CliRegistry* registry, const char* prompt = nullptr, size_t capacity = 1024)
        : terminal_(capacity),
          owner_([this, registry, prompt] { body(registry, prompt); }, "ShellOwner") {
        for (int i = 0; i < 2000 && !shell_.load(); i++)
            harness::settle();
    }
    ~ShellRun() {
        if (!owner_.done()) {
            terminal_.close();
            owner_.advance_until_done(3000);
        }
        terminal_.close();
    }
    Terminal& terminal() {
        return terminal_;
    }
    CliShell* shell() const {
        return shell_.load();
    }
    bool ended() const {
        return owner_.done();
    }
    void wait_end(uint32_t limit = 3000) {
        owner_.advance_until_done(limit);
    }
    /* The text the terminal shows once the banner and the first prompt are out. */
    std::string banner(const char* prompt = "") {
        return terminal_.read_until(std::string("MOTD\r\n") + prompt + ">: ");
    }

  private:
    void body(CliRegistry* registry, const char* prompt) {
        CliShell* shell = cli_shell_alloc(test_motd, nullptr, terminal_.peer(), registry, nullptr);
        if (prompt)
            cli_shell_set_prompt(shell, prompt);
        cli_shell_free_pipe_on_exit(shell);
        cli_shell_start(shell);
        shell_.store(shell);
        cli_shell_join(shell);
        cli_shell_free(shell);
    }

    Terminal terminal_;
    std::atomic<CliShell*> shell_{nullptr};
    harness::TestThread owner_;
};

/* Types one line into a shell whose prompt is out and answers what the command printed
 * between the echoed line and the next prompt. */
inline std::string run_line(ShellRun& run, const std::string& line, const std::string& prompt = "\r\n>: ") {
    run.terminal().send(line + "\r");
    std::string output = run.terminal().read_until(prompt);
    std::string head = line + "\r\n";
    EXPECT_EQ(output.rfind(head, 0), 0u) << Terminal::escape(output);
    if (output.size() < head.size() + prompt.size())
        return output;
    return output.substr(head.size(), output.size() - head.size() - prompt.size());
}

} // namespace cli_test

#define CLI_TEST_MAIN()                                 \
    int main(int argc, char** argv) {                   \
        ::testing::InitGoogleTest(&argc, argv);         \
        GTEST_FLAG_SET(death_test_style, "threadsafe"); \
        cli_test::start_kernel();                       \
        return RUN_ALL_TESTS();                         \
    }
