/*
 * Drives the general commands through a shell on a test terminal and compares the text that comes
 * back, exactly or by regex. The fixture registers the command table in a new registry for each
 * test; a test then starts a ShellRun on it, consumes the banner, sends a line and reads up to the
 * prompt. The uptime formatter and the stalled log client are also run without a shell, on a
 * Terminal whose peer end the test installs as standard I/O and frees itself. The log level is
 * shared by all tests, so teardown puts it back to Info, the value the log tests start from.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <vector>

#include <applications.h>
#include <cli/cli_registry.h>
#include <ruvo/core/kernel.h>
#include <ruvo/core/log.h>
#include <ruvo/core/thread.h>

#include "cli_commands_common.h"
#include "cli_test_harness.h"

using cli_test::on_thread;
using cli_test::ShellRun;
using cli_test::Terminal;

namespace {

// Begins with its own line break, so a command that ends its output with one leaves both: "echo"
// alone gives "\r\n" and then "\r\n>: ".
const std::string PROMPT = "\r\n>: ";

// The command's strings end in "\r" and its printf adds the "\n", hence the full "\r\n" here.
const char* const LOG_USAGE =
    "<log> — start logging using the current level from the system settings\r\n"
    "<log error> — only critical errors and other important messages\r\n"
    "<log warn> — non-critical errors and warnings including <log error>\r\n"
    "<log info> — non-critical information including <log warn>\r\n"
    "<log default> — the default system log level (equivalent to <log info>)\r\n"
    "<log debug> — debug information including <log info> (may impact system performance)\r\n"
    "<log trace> — system traces including <log debug> (may impact system performance)\r\n";

const std::string LOG_BANNER_TAIL =
    "Use <log ?> to list available log levels\r\nPress CTRL+C to stop...\r\n";

class CliCommandsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        on_thread([&] {
            registry_ = cli_registry_alloc();
            velmora_cli_commands_register(registry_);
        });
    }
    void TearDown() override {
        on_thread([&] { cli_registry_free(registry_); });
        // The level outlives the registry; a test that ended with a log command still running
        // would otherwise hand its level to the next one.
        ruvo_log_set_level(RuvoLogLevelInfo);
    }
    /* Runs one command line and answers what it printed before the next prompt. */
    std::string run_line(ShellRun& run, const std::string& line) {
        run.terminal().send(line + "\r");
        std::string output = run.terminal().read_until(PROMPT);
        std::string head = line + "\r\n";
        // rfind with position 0 is a prefix test: the shell must first have echoed the line.
        EXPECT_EQ(output.rfind(head, 0), 0u) << Terminal::escape(output);
        // For "echo" the output is 13 bytes: 6 of echoed line and 5 of prompt come off, leaving
        // the 2 of "\r\n".
        return output.substr(head.size(), output.size() - head.size() - PROMPT.size());
    }
    CliRegistry* registry_ = nullptr;
};

void log_from_thread(const char* text) {
    // Passed through "%s" so that a percent sign in the text is not taken as a format.
    on_thread([&] { RUVO_LOG_I("Test", "%s", text); });
}

} // namespace

TEST_F(CliCommandsTest, RegisteredAsTableRows) {
    std::vector<std::string> seen;
    on_thread([&] {
        for (const char* name : {"echo", "free_blocks", "uptime", "free", "log", "top"}) {
            RuvoString* key = ruvo_string_alloc_set_str(name);
            CliRegistryCommand command = {};
            EXPECT_TRUE(cli_registry_get_command(registry_, key, &command)) << name;
            EXPECT_EQ(command.stack_depth, 2048u);
            EXPECT_EQ(command.flags, CliCommandFlagDefault);
            EXPECT_EQ(command.context, nullptr);
            ruvo_string_free(key);
        }
    });
}

TEST_F(CliCommandsTest, EchoPrintsItsArguments) {
    ShellRun run(registry_);
    run.banner();
    // The double space must survive, which shows that the arguments arrive as one unsplit string.
    EXPECT_EQ(run_line(run, "echo hello  there"), "hello  there\r\n");
    EXPECT_EQ(run_line(run, "echo"), "\r\n");
}

TEST_F(CliCommandsTest, UptimeText) {
    struct Case {
        unsigned long seconds;
        const char* text;
    };
    // The values sit on either side of the carries: 90000 is 86400 + 3600, one day and one hour.
    // In the last, 3723 is 1 h 2 min 3 s, and 100 days shows that the two-digit width is a minimum
    // and cuts nothing off.
    const std::vector<Case> cases = {
        {0, "Uptime: 00d 00h 00m 00s"},
        {59, "Uptime: 00d 00h 00m 59s"},
        {61, "Uptime: 00d 00h 01m 01s"},
        {3599, "Uptime: 00d 00h 59m 59s"},
        {86399, "Uptime: 00d 23h 59m 59s"},
        {90000, "Uptime: 01d 01h 00m 00s"},
        {100UL * 86400 + 3723, "Uptime: 100d 01h 02m 03s"},
    };
    Terminal terminal;
    on_thread([&] {
        pipe_install_as_stdio(terminal.peer());
        for (const Case& test : cases) {
            cli_command_uptime_print(test.seconds);
            // The formatter writes no line end, so the bar marks where one text stops and the next
            // begins.
            printf("|");
        }
        // Pushes buffered text into the pipe before the terminal is read below.
        fflush(stdout);
    });
    std::string expected;
    for (const Case& test : cases)
        expected += std::string(test.text) + "|";
    EXPECT_EQ(terminal.read(), expected);
    pipe_free(terminal.peer());

    /* From the shell: the kernel's own seconds, and the next prompt on a new line. */
    ShellRun run(registry_);
    run.banner();
    run.terminal().send("uptime\r");
    std::string output = run.terminal().read_until(PROMPT);
    unsigned long seconds = ruvo_get_tick() / ruvo_kernel_get_tick_frequency();
    std::smatch match;
    // Days, hours and minutes are fixed at zero, so this matches only while the kernel's tick
    // count is below one minute.
    std::regex pattern("uptime\r\nUptime: 00d 00h 00m (\\d\\d)s\r\n>: ");
    ASSERT_TRUE(std::regex_match(output, match, pattern)) << Terminal::escape(output);
    // The command read the tick before this test did, so its value cannot be larger. It may be one
    // smaller when a second passed in between, such as 2 printed against 3 here.
    EXPECT_LE(std::stoul(match[1]), seconds);
    EXPECT_GE(std::stoul(match[1]) + 1, seconds);
}

TEST_F(CliCommandsTest, FreeAndFreeBlocks) {
    ShellRun run(registry_);
    run.banner();
    std::string free_text = run_line(run, "free");
    std::regex lines("Free heap size: \\d+\r\nTotal heap size: \\d+\r\nMinimum heap size: \\d+\r\n"
                     "Maximum heap block: \\d+\r\nPool free: \\d+\r\nMaximum pool block: \\d+\r\n");
    EXPECT_TRUE(std::regex_match(free_text, lines)) << Terminal::escape(free_text);

    std::string blocks = run_line(run, "free_blocks");
    // At least one free block is required, and the address may come with or without "0x".
    std::regex block_lines("(A (0x)?[0-9A-Fa-f]+ S \\d+\r\n)+");
    EXPECT_TRUE(std::regex_match(blocks, block_lines)) << Terminal::escape(blocks);
}

TEST_F(CliCommandsTest, LogWithAnUnknownLevelPrintsTheLevels) {
    ShellRun run(registry_);
    run.banner();
    // "?" has no handling of its own: like "loud" it fails to parse as a level, and the command
    // returns before it changes anything.
    for (const char* line : {"log ?", "log loud"}) {
        EXPECT_EQ(run_line(run, line), LOG_USAGE);
        EXPECT_EQ(ruvo_log_get_level(), RuvoLogLevelInfo);
    }
}

TEST_F(CliCommandsTest, LogStreamsRecordsAndRestoresTheLevel) {
    struct Case {
        const char* line;
        const char* shown;
        RuvoLogLevel while_running;
    };
    const std::vector<Case> cases = {
        {"log debug", "debug", RuvoLogLevelDebug},
        {"log", "info", RuvoLogLevelInfo},
        {"log error", "error", RuvoLogLevelError},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.line);
        ShellRun run(registry_);
        run.banner();
        // run_line would not do here, since the prompt does not return until the command is
        // stopped.
        run.terminal().send(std::string(test.line) + "\r");
        std::string head = run.terminal().read_until(LOG_BANNER_TAIL);
        EXPECT_EQ(
            head,
            std::string(test.line) + "\r\nCurrent log level: " + test.shown + "\r\n" +
                LOG_BANNER_TAIL
        );
        // The command sets the level before it prints the banner, so having read the banner is
        // enough to check it.
        EXPECT_EQ(ruvo_log_get_level(), test.while_running);

        on_thread([] {
            RUVO_LOG_D("Test", "detail %d", 7);
            RUVO_LOG_W("Test", "careful %d", 8);
        });
        std::string stream = run.terminal().read();
        // Levels grow with detail: Error shows neither record, Info only the warning, Debug both.
        // The finds are compared with these flags, so a record that should be filtered out fails
        // the test too.
        const bool debug = test.while_running >= RuvoLogLevelDebug;
        const bool warn = test.while_running >= RuvoLogLevelWarn;
        EXPECT_EQ(stream.find("[D][Test] \033[0mdetail 7\r\n") != std::string::npos, debug)
            << Terminal::escape(stream);
        EXPECT_EQ(stream.find("[W][Test] \033[0mcareful 8\r\n") != std::string::npos, warn)
            << Terminal::escape(stream);

        // The Ctrl-C byte the command polls for. Waiting for the prompt matters: by then the
        // handler is removed and the level restored.
        run.terminal().send("\x03");
        run.terminal().read_until(PROMPT);
        EXPECT_EQ(ruvo_log_get_level(), RuvoLogLevelInfo);

        /* The output is gone with the command. */
        log_from_thread("after");
        EXPECT_EQ(run.terminal().read(), "");
    }
}

TEST_F(CliCommandsTest, LogDropsWhatAStalledClientCannotTake) {
    // A small pipe, so that a few records fill it.
    Terminal terminal(128);
    // Atomic because the callback adds to it on the logging thread while the test reads it here.
    std::atomic<size_t> logged{0};
    RuvoLogHandler counter = {
        [](const uint8_t*, size_t size, void* context) {
            *static_cast<std::atomic<size_t>*>(context) += size;
        },
        &logged,
    };

    harness::TestThread command(
        [&] {
            pipe_install_as_stdio(terminal.peer());
            RuvoString* args = ruvo_string_alloc();
            cli_command_log(terminal.peer(), args, nullptr);
            ruvo_string_free(args);
        },
        "log"
    );
    // Also empties the pipe, so the whole 128 bytes are free for records.
    terminal.read_until(LOG_BANNER_TAIL);
    // A second handler that sees the same bytes but never drops, which gives the total to measure
    // the loss against.
    ruvo_log_add_handler(counter);

    /* Nobody reads: the logging thread gives up on the client instead of hanging. */
    harness::TestThread logger([] {
        for (int i = 0; i < 20; i++)
            RUVO_LOG_I("Test", "record number %02d with some padding text", i);
    });
    // Only the first piece that finds the pipe full waits, up to 100 ms; later ones are dropped at
    // once. A wait for each of the 20 records could take 2000 ms or more.
    logger.advance_until_done(400);
    // Removed before the next record is logged, so the total covers the 20 records and nothing
    // after them.
    ruvo_log_remove_handler(counter);

    std::string stalled = terminal.read();
    // The sender fills the remaining room before it gives up, so the pipe holds exactly its
    // capacity.
    EXPECT_EQ(stalled.size(), 128u);
    // 14 is the 9 characters of "[I][Test]", a space and the 4 bytes of the colour reset.
    EXPECT_EQ(stalled.find("record number 00"), stalled.find("[I][Test]") + 14);
    const size_t dropped = logged.load() - stalled.size();

    /* Once there is room again the client learns how much it missed. */
    log_from_thread("caught up");
    std::string resumed = terminal.read();
    /* A record cut off when the drop began gets its line ended first. */
    const std::string line_end = Terminal::ends_with(stalled, "\r\n") ? "" : "\r\n";
    EXPECT_EQ(
        resumed.rfind(
            line_end + "\033[33m[log] " + std::to_string(dropped) + " bytes dropped\033[0m\r\n", 0
        ),
        0u
    ) << Terminal::escape(resumed);
    // The record that ends the drop is itself delivered whole, after the notice.
    EXPECT_TRUE(Terminal::ends_with(resumed, "[I][Test] \033[0mcaught up\r\n"))
        << Terminal::escape(resumed);

    terminal.send("\x03");
    // The command still polls the pipe until it sees the Ctrl-C, so it must finish before the peer
    // is freed.
    command.advance_until_done(300);
    pipe_free(terminal.peer());
}

TEST_F(CliCommandsTest, TopWithIntervalZeroPrintsOneTable) {
    ShellRun run(registry_);
    run.banner();
    std::string table = run_line(run, "top 0");
    // With interval 0 the cursor-home sequence is left out, so the table starts directly with its
    // text.
    ASSERT_EQ(table.rfind("Threads: ", 0), 0u) << Terminal::escape(table);
    EXPECT_TRUE(Terminal::ends_with(table, "\033[0J"));

    std::regex head(
        "Threads: (\\d+), ISR Time: \\d+\\.\\d\\d%, Uptime: 0h0m\\d+s\033\\[0K\r\n"
        "Heap: total \\d+, free \\d+, minimum \\d+, max block \\d+\033\\[0K\r\n\033\\[0K\r\n"
    );
    std::smatch match;
    ASSERT_TRUE(std::regex_search(table, match, head)) << Terminal::escape(table);
    // regex_search accepts a match at any place; this pins it to the start.
    EXPECT_EQ(match.position(0), 0);
    size_t threads = std::stoul(match[1]);

    char header[160];
    // Uses the command's own header format, so the column widths must agree exactly. The text
    // takes 106 bytes: 92 of columns, 8 spaces and 6 of line ending.
    snprintf(
        header,
        sizeof(header),
        "%-17s %-20s %-10s %5s %12s %6s %10s %7s %5s\033[0K\r\n",
        "AppID",
        "Name",
        "State",
        "Prio",
        "Stack start",
        "Stack",
        "Stack Min",
        "Heap",
        "%CPU"
    );
    size_t rows_at = table.find(header);
    ASSERT_NE(rows_at, std::string::npos);

    std::string rows = table.substr(rows_at + strlen(header));
    // Group 2 is the thread name and group 5 the stack size; the stack address is matched but not
    // captured.
    std::regex row(
        "(\\S+) +(\\S+) +(\\S+) +(\\d+)   0x[0-9a-f]{8} +(\\d+) +(\\d+) +(\\d+) +(\\d+\\.\\d)"
        "\033\\[0K\r\n"
    );
    size_t count = 0;
    bool saw_shell = false, saw_top = false;
    for (std::sregex_iterator it(rows.begin(), rows.end(), row), end; it != end; ++it) {
        count++;
        saw_shell = saw_shell || (*it)[2] == "CliShell";
        if ((*it)[2] == "top") {
            saw_top = true;
            // The stack size the command was registered with.
            EXPECT_EQ((*it)[5], "2048");
        }
    }
    // The iterator passes over text that does not fit the pattern, so a malformed row shows up as
    // a count below the one in the header line.
    EXPECT_EQ(count, threads);
    EXPECT_TRUE(saw_shell);
    EXPECT_TRUE(saw_top);
}

TEST_F(CliCommandsTest, TopRefreshesInPlaceUntilCtrlC) {
    ShellRun run(registry_);
    run.banner();
    run.terminal().send("top 100\r");
    // Each table ends with this clear sequence, so one read takes one whole refresh. The first
    // also carries the echoed command line.
    std::string first = run.terminal().read_until("\033[0J");
    EXPECT_EQ(first.rfind("top 100\r\n\033[1;1HThreads: ", 0), 0u) << Terminal::escape(first);
    std::string second = run.terminal().read_until("\033[0J");
    EXPECT_EQ(second.rfind("\033[1;1HThreads: ", 0), 0u) << Terminal::escape(second);
    run.terminal().send("\x03");
    std::string last = run.terminal().read_until(PROMPT);
    // Another table may have been printed before the command noticed the Ctrl-C, so both endings
    // are accepted.
    EXPECT_TRUE(last == PROMPT || Terminal::ends_with(last, "\033[0J" + PROMPT))
        << Terminal::escape(last);
}

CLI_TEST_MAIN()
