/*
 * Drives the interactive shell through a simulated terminal and compares the bytes it sends back,
 * including cursor moves and colours, with exact expected strings. A fixture builds a registry of
 * small commands for each test; a shell then runs over that registry, its banner is read away, and
 * keys are sent and replies read in turn. Expected strings come from a few helpers that turn line
 * length and cursor offset into screen columns. Commands run by the shell report through their
 * output or through two shared atomics. The escape sequence parser is also tested by itself, fed
 * byte by byte.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <vector>

#include <cli/cli_ansi.h>
#include <cli/cli_command.h>
#include <cli/cli_registry.h>
#include <cli/cli_shell.h>
#include <ruvo/core/kernel.h>
#include <ruvo/core/thread.h>

#include "cli_test_harness.h"

using cli_test::cell;
using cli_test::on_thread;
using cli_test::ShellRun;
using cli_test::Terminal;

namespace {

const std::string UP = "\033[A";
const std::string DOWN = "\033[B";
const std::string RIGHT = "\033[C";
const std::string LEFT = "\033[D";
const std::string HOME = "\033[H";
const std::string END = "\033[F";
const std::string CTRL_LEFT = "\033[1;5D";
const std::string CTRL_RIGHT = "\033[1;5C";
// Holds the line break as well as the prompt, so it fits only where the shell starts a new line.
// Redraws on the same line are spelled out as "\033[1G>: " in the expected strings.
const std::string PROMPT = "\r\n>: ";

// The name is the command word alone: for the line `nope  a b` the message quotes just `nope`.
std::string not_found(const std::string& name) {
    return "\033[31mcould not find command `" + name + "`, try `help`\033[0m";
}

/* Prompt ">: " is 3 columns wide: the cursor at offset p is column p + 4. */
std::string no_completions(size_t cursor) {
    // The message goes on the row below the line, so the reply climbs one row and restores the
    // column. With `zz` typed the cursor offset is 2 and the last move is to column 6.
    return "\n\r\033[31mno completions\033[0m\033[0J\033[1A\033[" + std::to_string(cursor + 4) +
           "G";
}

// Erasing starts just after the last character of the line, not at the cursor, so text to the
// right of the cursor survives. The second move then puts the cursor back. For length 2 and cursor
// 2 both moves go to column 6.
std::string close_grid(size_t length, size_t cursor) {
    return "\033[" + std::to_string(length + 4) + "G\033[0J\033[" + std::to_string(cursor + 4) +
           "G";
}

// Full reply to typing an unknown name and Enter: the echo, the line break that Enter causes, the
// error and a new prompt. It holds only if the line was empty before.
std::string unknown_run(const std::string& name) {
    return name + "\r\n" + not_found(name) + PROMPT;
}

/* Commands that report what they see. */
std::atomic<int> g_ran{0};
// This flag and the counter above are set by command code in other threads and read by the test,
// hence atomic. The fixture resets both before each test.
std::atomic<bool> g_loop_ended{false};

// The brackets make spaces at either end of the arguments visible in the output.
void print_args(PipeSide*, RuvoString* args, void*) {
    printf("[%s]\r\n", ruvo_string_get_cstr(args));
}

// Registered twice, once with the flag for the shell's own thread and once without, so the printed
// name tells which thread ran the command.
void print_thread_name(PipeSide*, RuvoString* args, void*) {
    printf("thread %s\r\n", ruvo_thread_get_name(ruvo_thread_get_current_id()));
}

// Blocks until a byte arrives on standard input, and also reports whether a pipe was passed in.
void read_one_key(PipeSide* pipe, RuvoString*, void*) {
    int key = getchar();
    printf("got %c, pipe %s\r\n", key, pipe ? "given" : "none");
}

// The counter proves a run even where the printed text can't be read, as with the detached command
// or after the terminal has closed.
void count_run(PipeSide*, RuvoString*, void*) {
    g_ran++;
    printf("ran\r\n");
}

void wait_for_break(PipeSide* pipe, RuvoString*, void*) {
    printf("waiting\r\n");
    // The loop below may run for a long time, and tests wait for this text to know that the
    // command has started, so it must leave the buffer now.
    fflush(stdout);
    // Two things end the loop: a broken pipe or a ctrl-c byte next in the input. The ctrl-c is
    // used up here, since the shell prints no ^C for it afterwards.
    while (!cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
        ruvo_delay_tick(10);
    }
    // Set after the loop and before the last print, so a test can confirm a normal end of the loop
    // even when the terminal is gone.
    g_loop_ended = true;
    printf("stopped\r\n");
}

/* A registry like the system's: the common command names plus test commands. */
CliRegistry* make_registry() {
    // Filled in by the lambda through a reference and returned afterwards, so this relies on
    // on_thread finishing the work before it returns.
    CliRegistry* registry = nullptr;
    on_thread([&] {
        registry = cli_registry_alloc();
        // Completion tests depend on these names: `fr` matches exactly two of them and `up`
        // exactly one, while nothing in the registry starts with `zz`. A new name with one of
        // those prefixes changes their expected output.
        for (const char* name : {"echo", "free", "free_blocks", "uptime", "log", "top"}) {
            cli_registry_add_command_ex(registry, name, 0, print_args, nullptr, 2048);
        }
        cli_registry_add_command(registry, "whoami", 0, print_thread_name, nullptr);
        cli_registry_add_command(
            registry, "inline", CliCommandFlagUseShellThread, print_thread_name, nullptr
        );
        cli_registry_add_command(
            registry, "detached", CliCommandFlagDontAttachStdio, count_run, nullptr
        );
        cli_registry_add_command(registry, "readkey", 0, read_one_key, nullptr);
        cli_registry_add_command(registry, "count", 0, count_run, nullptr);
        cli_registry_add_command(registry, "wait_break", 0, wait_for_break, nullptr);
    });
    return registry;
}

void free_registry(CliRegistry* registry) {
    on_thread([&] { cli_registry_free(registry); });
}

/* Names of the registry that start with `prefix`, in the registry's own order. */
std::vector<std::string> walk(CliRegistry* registry, const std::string& prefix) {
    // All names are gathered first and filtered afterwards. Callers take the order from here
    // instead of assuming one, because the grid and help list names in this order.
    std::vector<std::string> names;
    on_thread([&] {
        cli_registry_lock(registry);
        cli_registry_commands_walk(
            cli_registry_get_commands(registry),
            [](const char* name, const CliRegistryCommand*, void* context) {
                // Builds a std::string from the name while the registry is locked, so the result
                // doesn't depend on registry memory after the unlock.
                static_cast<std::vector<std::string>*>(context)->push_back(name);
                return true;
            },
            &names
        );
        cli_registry_unlock(registry);
    });
    // Searching backwards from position 0 can match only at the start, so any other result means
    // the prefix is absent. An empty prefix matches at 0 and keeps every name.
    names.erase(
        std::remove_if(
            names.begin(),
            names.end(),
            [&](const std::string& name) { return name.rfind(prefix, 0) != 0; }
        ),
        names.end()
    );
    return names;
}

// Each test gets its own registry. A ShellRun declared in a test body is destroyed before TearDown
// runs, so no shell outlives the registry it uses.
class CliShellTest : public ::testing::Test {
  protected:
    void SetUp() override {
        registry_ = make_registry();
        g_ran = 0;
        g_loop_ended = false;
    }
    void TearDown() override {
        free_registry(registry_);
    }
    CliRegistry* registry_ = nullptr;
};

} // namespace

TEST(CliAnsiParser, SequencesToKeys) {
    // `done` says whether the last byte, or the timeout if there is one, completes a key. When it
    // is false, the modifiers and key of the row are not compared.
    struct Case {
        std::string bytes;
        bool timeout;
        bool done;
        CliModKey modifiers;
        CliKey key;
    };
    // The number after the semicolon picks the modifier: 5 gives ctrl, 3 and 2 give alt, 9 gives
    // meta. An unknown final letter still completes a key, as unrecognized, and keeps the
    // modifier. A lone escape needs the timeout to become a key, while a sequence cut off after
    // `[` or `;` yields nothing on timeout.
    const std::vector<Case> cases = {
        {"a", false, true, CliModKeyNo, 'a'},
        {"\r", false, true, CliModKeyNo, CliKeyCR},
        {"\x7f", false, true, CliModKeyNo, CliKeyDEL},
        {"\033[A", false, true, CliModKeyNo, CliKeyUp},
        {"\033[B", false, true, CliModKeyNo, CliKeyDown},
        {"\033[C", false, true, CliModKeyNo, CliKeyRight},
        {"\033[D", false, true, CliModKeyNo, CliKeyLeft},
        {"\033[H", false, true, CliModKeyNo, CliKeyHome},
        {"\033[F", false, true, CliModKeyNo, CliKeyEnd},
        {"\033[Z", false, true, CliModKeyNo, CliKeyUnrecognized},
        {"\033[1;5D", false, true, CliModKeyCtrl, CliKeyLeft},
        {"\033[1;5C", false, true, CliModKeyCtrl, CliKeyRight},
        {"\033[1;3A", false, true, CliModKeyAlt, CliKeyUp},
        {"\033[1;2B", false, true, CliModKeyAlt, CliKeyDown},
        {"\033[1;9H", false, true, CliModKeyMeta, CliKeyHome},
        {"\033[1x", false, true, CliModKeyNo, CliKeyUnrecognized},
        {"\033[1;5Q", false, true, CliModKeyCtrl, CliKeyUnrecognized},
        {"\033x", false, true, CliModKeyAlt, 'x'},
        {"\033\033", false, true, CliModKeyNo, CliKeyEsc},
        {"\033", true, true, CliModKeyNo, CliKeyEsc},
        {"\033[", true, false, CliModKeyNo, CliKeyUnrecognized},
        {"\033[1;", true, false, CliModKeyNo, CliKeyUnrecognized},
        {"", true, false, CliModKeyNo, CliKeyUnrecognized},
    };
    on_thread([&] {
        // One parser serves all rows, so state left over from one sequence would show up in the
        // next.
        CliAnsiParser* parser = cli_ansi_parser_alloc();
        for (const Case& test : cases) {
            SCOPED_TRACE(Terminal::escape(test.bytes) + (test.timeout ? " + timeout" : ""));
            CliAnsiParserResult result = {false, {0, 0}};
            for (size_t i = 0; i < test.bytes.size(); i++) {
                result = cli_ansi_parser_feed(parser, test.bytes[i]);
                // Without a timeout only the last byte may complete the key. With one, even the
                // last byte must leave it open, since the timeout call below has to decide.
                if (i + 1 < test.bytes.size() || test.timeout) {
                    EXPECT_FALSE(result.is_done) << "early at byte " << i;
                }
            }
            if (test.timeout)
                result = cli_ansi_parser_feed_timeout(parser);
            EXPECT_EQ(result.is_done, test.done);
            if (test.done) {
                EXPECT_EQ(result.result.modifiers, test.modifiers);
                EXPECT_EQ(result.result.key, test.key);
            }
            /* Every sequence leaves the parser ready for the next one. */
            CliAnsiParserResult next = cli_ansi_parser_feed(parser, 'z');
            EXPECT_TRUE(next.is_done);
            EXPECT_EQ(next.result.key, 'z');
        }
        cli_ansi_parser_free(parser);
    });
}

/* One step: bytes from the terminal, ticks of silence after them, and the exact reply. */
struct Step {
    std::string input;
    // Zero means the clock is not moved. Otherwise output from before and after the wait is joined
    // and compared with `expected` as one string.
    uint32_t ticks;
    std::string expected;
};

// Steps of a case share one shell, so line, cursor, history and grid carry over from step to step;
// nothing carries over between cases.
struct KeyCase {
    const char* title;
    std::vector<Step> steps;
};

TEST_F(CliShellTest, KeysToExactOutput) {
    // The order of the two names isn't fixed here, so the strings below use whatever order the
    // registry gives.
    std::vector<std::string> fr = walk(registry_, "fr");
    ASSERT_EQ(fr.size(), 2u);
    // The first name starts out selected, shown in reverse video. The cursor then returns to the
    // end of `fr`: offset 2, column 6.
    const std::string grid_fr =
        "\n\r\033[7m" + cell(fr[0]) + "\033[0m" + cell(fr[1]) + "\033[0J\033[1A\033[6G";
    // Moving the selection redraws two cells only: the old one without reverse video, then the new
    // one with it. Cells are 30 columns wide, so the second starts at column 31.
    const std::string move_fr_right = "\n\r\033[1G" + cell(fr[0]) + "\033[1A\033[1G" +
                                      "\n\r\033[31G\033[7m" + cell(fr[1]) +
                                      "\033[0m\033[1A\033[1G" + "\033[6G";
    // The chosen name is written over the whole line from column 4, the rest of the row is erased,
    // and only then is the grid closed.
    const std::string select_fr1 =
        "\033[4G" + fr[1] + "\033[0K" + close_grid(fr[1].size(), fr[1].size());

    // Columns are offset plus 4. In `echo hello`, ctrl-w goes to offset 5, column 9; the next one
    // takes only the space, to column 8, and the third takes `echo`, to column 4. So spaces form a
    // run of their own, and `a.b` has three runs. Inserting inside a line switches the terminal's
    // insert mode on and off instead of rewriting the tail. Deleting rewrites the tail and steps
    // back over it. The escape case sits on the boundary: nine ticks give no reply, the tenth
    // closes the grid.
    std::vector<KeyCase> cases = {
        {"typing appends and echoes", {{"ab", 0, "ab"}}},
        {"left and right stay within the line",
         {{"ab" + LEFT + LEFT + LEFT + RIGHT, 0, "ab\033[1D\033[1D\033[1C"},
          {RIGHT + RIGHT, 0, "\033[1C"}}},
        {"insert inside the line, home and end",
         {{"ac" + LEFT + "b", 0, "ac\033[1D\033[4hb\033[4l"},
          {HOME, 0, "\033[4G"},
          {END, 0, "\033[7G"}}},
        {"backspace and delete",
         {{"\x7f", 0, "\x07"},
          {"\x08", 0, "\x07"},
          {"abc" + LEFT + "\x08", 0, "abc\033[1D\033[1Dc\033[0K\033[1D"},
          {END + "\x7f", 0, "\033[6G\033[1D\033[0K"},
          {"\r", 0, "\r\n" + not_found("a") + PROMPT}}},
        {"ctrl-w removes the run before the cursor",
         {{"\x17", 0, ""},
          {"echo hello\x17", 0, "echo hello\033[9G\033[0K\033[9G"},
          {"x", 0, "x"},
          {"\x17", 0, "\033[9G\033[0K\033[9G"},
          {"\x17", 0, "\033[8G\033[0K\033[8G"},
          {"\x17", 0, "\033[4G\033[0K\033[4G"},
          {"ab cd" + LEFT + LEFT + "\x17", 0, "ab cd\033[1D\033[1D\033[6Gcd\033[0K\033[6G"},
          {END + "\r", 0, "\033[8G\r\n" + not_found("abcd") + PROMPT}}},
        {"ctrl+left and ctrl+right walk runs",
         {{CTRL_LEFT, 0, ""},
          {CTRL_RIGHT, 0, ""},
          {"ab cd", 0, "ab cd"},
          {CTRL_RIGHT, 0, ""},
          {CTRL_LEFT, 0, "\033[7G"},
          {CTRL_LEFT, 0, "\033[6G"},
          {CTRL_LEFT, 0, "\033[4G"},
          {CTRL_LEFT, 0, ""},
          {CTRL_RIGHT, 0, "\033[6G"},
          {CTRL_RIGHT, 0, "\033[7G"},
          {CTRL_RIGHT, 0, "\033[9G"},
          {"\x03", 0, "^C" + PROMPT},
          {"a.b" + CTRL_LEFT + CTRL_LEFT + CTRL_LEFT, 0, "a.b\033[6G\033[5G\033[4G"}}},
        {"ctrl-l redraws on a clear screen",
         {{"ab" + LEFT + "\x0c", 0, "ab\033[1D\033[2J\033[3J\033[1;1H>: ab\033[5G"}}},
        {"ctrl-c drops the line",
         {{"ab\x03", 0, "ab^C" + PROMPT}, {"x", 0, "x"}, {HOME, 0, "\033[4G"}, {UP, 0, ""}}},
        {"lone escape after 10 ms closes the grid",
         {{"zz\t", 0, "zz" + no_completions(2)},
          {"\033", 9, ""},
          {"", 1, close_grid(2, 2)},
          {"a", 0, "a"}}},
        {"escape and a letter is alt, handled by nothing",
         {{"\033x", 0, ""}, {"", 20, ""}, {"y", 0, "y"}}},
        {"unknown sequences and control bytes are dropped",
         {{"\033[Z", 0, ""},
          {"\033[1x", 0, ""},
          {"\033[1;5Q", 0, ""},
          {"\x01\x1f", 0, ""},
          {"a", 0, "a"},
          {"\033[1;3D", 0, ""},
          {CTRL_LEFT, 0, "\033[4G"}}},
        {"unknown command", {{"nope\r", 0, unknown_run("nope")}}},
        {"arguments go after the first space only",
         {{"nope  a b\r", 0, "nope  a b\r\n" + not_found("nope") + PROMPT}}},
        {"empty and blank lines",
         {{"\r", 0, PROMPT}, {"  \r", 0, "  " + PROMPT}, {"x", 0, "x"}, {END, 0, "\033[5G"}}},
        {"history up and down",
         {{"c1\r", 0, unknown_run("c1")},
          {"c2\r", 0, unknown_run("c2")},
          {UP, 0, "\033[1G>: c2\033[0K"},
          {UP, 0, "\033[1G>: c1\033[0K"},
          {UP, 0, ""},
          {DOWN, 0, "\033[1G>: c2\033[0K"},
          {DOWN, 0, "\033[1G>: \033[0K"},
          {DOWN, 0, ""}}},
        {"history keeps a command once",
         {{"c1\r", 0, unknown_run("c1")},
          {"c2\r", 0, unknown_run("c2")},
          {" c1 \r", 0, " c1 \r\n" + not_found("c1") + PROMPT},
          {UP, 0, "\033[1G>: c1\033[0K"},
          {UP, 0, "\033[1G>: c2\033[0K"},
          {UP, 0, ""},
          {"\r", 0, "\r\n" + not_found("c2") + PROMPT},
          {UP, 0, "\033[1G>: c2\033[0K"},
          {UP, 0, "\033[1G>: c1\033[0K"},
          {UP, 0, ""}}},
        {"typing on a history entry edits a copy",
         {{"c1\r", 0, unknown_run("c1")},
          {UP, 0, "\033[1G>: c1\033[0K"},
          {"x", 0, "x"},
          {UP, 0, "\033[1G>: c1\033[0K"},
          {DOWN, 0, "\033[1G>: c1x\033[0K"}}},
        {"unique prefix completes without a grid",
         {{"up\t", 0, "up\033[4Guptime\033[0K"}, {"x", 0, "x"}}},
        {"unique completion inside the line keeps the cursor",
         {{"upz" + LEFT + "\t", 0, "upz\033[1D\033[4Guptimez\033[0K\033[10G"},
          {"\x08", 0, "\033[1Dz\033[0K\033[1D"}}},
        {"grid, selection and choice",
         {{"fr\t", 0, "fr" + grid_fr},
          {"\t", 0, move_fr_right},
          {"\r", 0, select_fr1},
          {"x", 0, "x"}}},
        {"grid closes on another key, which still counts",
         {{"fr\t", 0, "fr" + grid_fr}, {"e", 0, close_grid(2, 2) + "e"}}},
        {"no completions",
         {{"zz\t", 0, "zz" + no_completions(2)},
          {"\r", 0, close_grid(2, 2)},
          {"\r", 0, "\r\n" + not_found("zz") + PROMPT}}},
        {"tab in the arguments", {{"echo \t", 0, "echo " + no_completions(5)}}},
    };

    for (const KeyCase& test : cases) {
        SCOPED_TRACE(test.title);
        ShellRun run(registry_);
        // Besides checking the greeting, this takes it out of the output, so the first step sees
        // only its own reply.
        ASSERT_EQ(run.banner(), "MOTD" + PROMPT);
        for (size_t i = 0; i < test.steps.size(); i++) {
            const Step& step = test.steps[i];
            SCOPED_TRACE("step " + std::to_string(i) + ": " + Terminal::escape(step.input));
            // A step with empty input only lets time pass, which is how the second half of the
            // escape timeout is tested.
            if (!step.input.empty())
                run.terminal().send(step.input);
            std::string output = run.terminal().read();
            if (step.ticks) {
                harness::advance(step.ticks);
                output += run.terminal().read();
            }
            EXPECT_EQ(Terminal::escape(output), Terminal::escape(step.expected));
        }
        EXPECT_FALSE(run.ended());
    }
}

TEST_F(CliShellTest, HistoryKeepsNineCommands) {
    ShellRun run(registry_);
    run.banner();
    for (int i = 0; i < 10; i++) {
        // The names must differ: a repeated command moves to the newest place instead of taking
        // another slot, and the list would never fill.
        std::string name = "c" + std::to_string(i);
        run.terminal().send(name + "\r");
        EXPECT_EQ(run.terminal().read(), unknown_run(name));
    }
    /* The tenth command pushed the first one out: the list is the editing line plus nine. */
    for (int i = 9; i >= 1; i--) {
        run.terminal().send(UP);
        EXPECT_EQ(run.terminal().read(), "\033[1G>: c" + std::to_string(i) + "\033[0K");
    }
    run.terminal().send(UP);
    EXPECT_EQ(run.terminal().read(), "");
}

/* A line holds at most 4096 characters: keys past that get the bell and leave the line as it
 * is, in the editing line and in a history entry alike; a shorter line takes keys again. */
TEST_F(CliShellTest, ALineStopsAtItsBoundWithTheBell) {
    ShellRun run(registry_);
    run.banner();
    const std::string full(4096, 'a');
    // Eight chunks of 512 make up the 4096 characters, and each echo is read before the next chunk
    // goes out.
    for (size_t at = 0; at < full.size(); at += 512) {
        run.terminal().send(full.substr(at, 512));
        EXPECT_EQ(run.terminal().read(), full.substr(at, 512));
    }
    // `b` and `c` each ring the bell. Left still moves the cursor, and `d` is refused too, so the
    // bound covers inserting as well as appending.
    run.terminal().send("bc" + LEFT + "d");
    EXPECT_EQ(run.terminal().read(), "\a\a\033[1D\a");
    // End goes to column 4100, which is 4096 plus 4. Deleting one character makes room for `z`,
    // and `y` is over the bound again.
    run.terminal().send(END + "\x7f" + "z" + "y");
    EXPECT_EQ(run.terminal().read(), "\033[4100G\033[1D\033[0Kz\a");
    // What is left is 4095 times `a` and then `z`.
    const std::string line = full.substr(1) + "z";
    run.terminal().send("\r");
    EXPECT_EQ(run.terminal().read_until(PROMPT), "\r\n" + not_found(line) + PROMPT);
    /* The same bound on the entry brought back from the history. */
    run.terminal().send(UP);
    EXPECT_EQ(run.terminal().read_until("\033[0K"), "\033[1G>: " + line + "\033[0K");
    run.terminal().send("q");
    EXPECT_EQ(run.terminal().read(), "\a");
    run.terminal().send("\x7f" + std::string("q"));
    EXPECT_EQ(run.terminal().read(), "\033[1D\033[0Kq");
}

TEST_F(CliShellTest, SelectionMovesThroughTheGrid) {
    std::vector<std::string> names = {"cmd0", "cmd1", "cmd2", "cmd3", "cmd4", "cmd5", "cmd6"};
    on_thread([&] {
        for (const std::string& name : names)
            cli_registry_add_command(registry_, name.c_str(), 0, print_args, nullptr);
    });
    // Everything below is expressed as indexes into this order, not into the order in which the
    // commands were added.
    std::vector<std::string> order = walk(registry_, "cmd");
    ASSERT_EQ(order.size(), 7u);

    ShellRun run(registry_);
    run.banner();
    run.terminal().send("cmd\t");
    std::string grid = run.terminal().read();
    // The grid has rows of 3, 3 and 1. A break follows each full row but not the partial last one,
    // so the output ends three rows below the line and climbs three. Column 7 is offset 3, after
    // `cmd`.
    std::string expected = "cmd\n\r\033[7m" + cell(order[0]) + "\033[0m";
    for (size_t i = 1; i < order.size(); i++) {
        expected += cell(order[i]);
        if ((i + 1) % 3 == 0)
            expected += "\r\n";
    }
    expected += "\033[0J\033[3A\033[7G";
    EXPECT_EQ(Terminal::escape(grid), Terminal::escape(expected));

    /* Seven names: column 0 holds 0, 3, 6; column 1 holds 1, 4; column 2 holds 2, 5. */
    const std::vector<std::pair<std::string, size_t>> moves = {
        {RIGHT, 1},
        {DOWN, 4},
        {DOWN, 2},
        {DOWN, 5},
        {DOWN, 0},
        {UP, 5},
        {UP, 2},
        {UP, 4},
        {LEFT, 3},
        {DOWN, 6},
        {RIGHT, 0},
        {LEFT, 6},
        {"\t", 0},
    };
    // Left and right step through the indexes and wrap, so right from 6 gives 0. Down goes to the
    // top of the next column when its own ends, as from 4 to 2, and from the last column back to
    // 0. Up does the reverse, and tab acts like right here.
    size_t previous = 0;
    for (const auto& [key, index] : moves) {
        SCOPED_TRACE(Terminal::escape(key) + " to " + std::to_string(index));
        run.terminal().send(key);
        std::string output = run.terminal().read();
        // Path from the line to a cell. Index 4 is in row 1 and column 1, giving one row further
        // down and screen column 31. Row 0 omits the down move, because terminals commonly treat a
        // count of 0 as 1.
        auto cell_at = [](size_t at) {
            std::string moves = "\n\r";
            if (at / 3 > 0)
                moves += "\033[" + std::to_string(at / 3) + "B";
            return moves + "\033[" + std::to_string((at % 3) * 30 + 1) + "G";
        };
        // The way back climbs one row more than the row index, as row 0 already lies below the
        // line. From index 4 that is two rows.
        std::string back = "\033[" + std::to_string(previous / 3 + 1) + "A\033[1G";
        std::string back_new = "\033[" + std::to_string(index / 3 + 1) + "A\033[1G";
        EXPECT_EQ(
            Terminal::escape(output),
            Terminal::escape(
                cell_at(previous) + cell(order[previous]) + back + cell_at(index) + "\033[7m" +
                cell(order[index]) + "\033[0m" + back_new + "\033[7G"
            )
        );
        previous = index;
    }
    // The last move went back to index 0, so Enter takes the first name. All these names have four
    // letters, hence the 4 for both length and cursor.
    run.terminal().send("\r");
    EXPECT_EQ(
        Terminal::escape(run.terminal().read()),
        Terminal::escape("\033[4G" + order[0] + "\033[0K" + close_grid(4, 4))
    );
}

TEST_F(CliShellTest, HelpListsBothRegistriesInThreeColumns) {
    std::vector<std::string> names = walk(registry_, "");
    ShellRun run(registry_);
    run.banner();
    run.terminal().send("?\r");
    std::string output = run.terminal().read();

    const std::string head = "?\r\nAvailable commands:\r\n\033[32m";
    const std::string tail = "\033[0m\r\nFind out more: https://docs.zolt.example/cli" + PROMPT;
    // Both ends are checked before the lengths are subtracted, because the sizes are unsigned and
    // a short reply would wrap around.
    ASSERT_EQ(output.rfind(head, 0), 0u) << Terminal::escape(output);
    ASSERT_TRUE(Terminal::ends_with(output, tail)) << Terminal::escape(output);
    std::string body = output.substr(head.size(), output.size() - head.size() - tail.size());

    /* The given registry first in its own order, then help, ? and exit. */
    std::vector<std::string> listed;
    size_t position = 0;
    while (position < body.size()) {
        // Near the end substr returns fewer characters instead of failing, so the size check below
        // catches a cell that lacks its padding.
        std::string name = body.substr(position, 30);
        ASSERT_EQ(name.size(), 30u);
        position += 30;
        // Strips the padding. For a cell of blanks alone, npos plus 1 wraps to 0 and the name
        // comes out empty.
        listed.push_back(name.substr(0, name.find_last_not_of(' ') + 1));
        // The fixture's 12 commands and the shell's 3 make five full rows, so the last row also
        // ends in a line break, before the colour reset.
        if (listed.size() % 3 == 0) {
            ASSERT_EQ(body.substr(position, 2), "\r\n");
            position += 2;
        }
    }
    ASSERT_EQ(listed.size(), names.size() + 3);
    // The order is compared exactly for the given registry, but only as a set for the shell's own
    // three commands.
    EXPECT_EQ(std::vector<std::string>(listed.begin(), listed.begin() + names.size()), names);
    EXPECT_EQ(
        std::set<std::string>(listed.begin() + names.size(), listed.end()),
        (std::set<std::string>{"help", "?", "exit"})
    );

    run.terminal().send("help\r");
    std::string again = run.terminal().read();
    // Cutting off the echoed `help` and `?` leaves two replies that must be identical.
    EXPECT_EQ(again.substr(4), output.substr(1));
}

TEST_F(CliShellTest, CommandsRunInThreadsNamedAfterThemWithThePipe) {
    ShellRun run(registry_);
    run.banner();

    run.terminal().send("whoami\r");
    EXPECT_EQ(run.terminal().read_until(PROMPT), "whoami\r\nthread whoami\r\n" + PROMPT);

    run.terminal().send("inline\r");
    EXPECT_EQ(run.terminal().read(), "inline\r\nthread CliShell\r\n" + PROMPT);

    run.terminal().send("echo  two  words \r");
    // The first space separates name and arguments, the second stays as part of the arguments, and
    // the one at the end of the line is dropped.
    EXPECT_EQ(run.terminal().read_until(PROMPT), "echo  two  words \r\n[ two  words]\r\n" + PROMPT);

    /* Without the shell's pipe the output goes elsewhere. */
    run.terminal().send("detached\r");
    EXPECT_EQ(run.terminal().read_until(PROMPT), "detached\r\n" + PROMPT);
    EXPECT_EQ(g_ran.load(), 1);

    /* While a command runs, every byte from the terminal is the command's input. */
    run.terminal().send("readkey\r");
    // Gives the command time to start before the key is sent. The `q` then reaches its getchar and
    // is not echoed as shell input.
    harness::advance(5);
    run.terminal().send("q");
    EXPECT_EQ(run.terminal().read_until(PROMPT), "readkey\r\ngot q, pipe given\r\n" + PROMPT);

    /* Keys typed while a command runs wait for the shell once it is done. */
    run.terminal().send("wait_break\r");
    EXPECT_EQ(run.terminal().read_until("waiting\r\n"), "wait_break\r\nwaiting\r\n");
    // The literal is split because a hex escape takes in all hex digits that follow, and `a` and
    // `b` are hex digits.
    run.terminal().send("\x03"
                        "ab");
    EXPECT_EQ(run.terminal().read_until(PROMPT + "ab"), "stopped\r\n" + PROMPT + "ab");
    EXPECT_TRUE(g_loop_ended.load());
}

TEST_F(CliShellTest, BrokenPipeEndsTheRunningCommandAndTheShell) {
    ShellRun run(registry_);
    run.banner();
    run.terminal().send("wait_break\r");
    // Closing the terminal before this text appears could break the pipe before the command is in
    // its loop.
    run.terminal().read_until("waiting\r\n");
    run.terminal().close();
    run.wait_end();
    EXPECT_TRUE(g_loop_ended.load());
}

TEST_F(CliShellTest, BytesSentBeforeThePipeBrokeAreStillRun) {
    ShellRun run(registry_);
    run.banner();
    // Both lines are sent before the close, so the shell has to work through the input it already
    // has before it acts on the broken pipe.
    run.terminal().send("count\rcount\r");
    run.terminal().close();
    run.wait_end();
    EXPECT_EQ(g_ran.load(), 2);
}

TEST_F(CliShellTest, ExitAndCtrlDEndTheShellWithoutAPrompt) {
    {
        ShellRun run(registry_);
        run.banner();
        run.terminal().send("exit\r");
        run.wait_end();
        EXPECT_EQ(run.terminal().read(), "exit\r\n");
        // Seen from the terminal's end, the pipe is broken: the shell gives up its side when it
        // ends.
        EXPECT_EQ(pipe_state(run.terminal().side()), PipeStateBroken);
    }
    {
        ShellRun run(registry_);
        run.banner();
        // Ctrl-D ends the shell even with text on the line. That text is dropped, as no error for
        // a command `ab` follows.
        run.terminal().send("ab\x04");
        run.wait_end();
        EXPECT_EQ(run.terminal().read(), "ab^D");
    }
}

TEST_F(CliShellTest, NotificationsPrintAboveTheLine) {
    // Without a prompt name the tag falls back to `notification`; with one, the name serves both
    // as tag and as the start of the prompt. The cast gives the list a single element type, which
    // nullptr next to a string literal would not.
    for (const char* prompt : {(const char*)nullptr, "matter"}) {
        const std::string name = prompt ? prompt : "";
        const std::string tag = prompt ? prompt : "notification";
        SCOPED_TRACE(tag);
        ShellRun run(registry_, prompt);
        EXPECT_EQ(run.banner(prompt ? prompt : ""), "MOTD\r\n" + name + ">: ");
        // Leaves the cursor inside the line, so the redraw has to restore its position and not
        // merely end after the text.
        run.terminal().send("ab" + LEFT);
        run.terminal().read();

        std::atomic<bool> shown{false};
        harness::TestThread notifier(
            [&] {
                cli_shell_notification_print(run.shell(), "first\r\nsecond");
                shown = true;
            },
            "Notifier"
        );
        notifier.wait();
        EXPECT_TRUE(shown.load());
        // Name, three columns of `>: `, cursor offset 1, and 1 because columns count from one: 5
        // without a name, 11 for `matter`.
        const size_t column = name.size() + 3 + 1 + 1;
        // Each line of the message gets its own tag. The first overwrites the row of the prompt,
        // and the prompt with the typed text is drawn again below the last.
        EXPECT_EQ(
            Terminal::escape(run.terminal().read()),
            Terminal::escape(
                "\033[1G\033[96m[" + tag + "]\033[0m first\033[0m\033[0K\r\n\033[96m[" + tag +
                "]\033[0m second\033[0m\033[0K\r\n\033[1G" + name + ">: ab\033[0K\033[" +
                std::to_string(column) + "G"
            )
        );
    }
}

TEST_F(CliShellTest, NotificationRedrawsAnOpenGrid) {
    ShellRun run(registry_);
    run.banner();
    run.terminal().send("zz\t");
    run.terminal().read();
    harness::TestThread notifier([&] { cli_shell_notification_print(run.shell(), "hi"); });
    notifier.wait();
    // After the line has been redrawn the open grid follows, here the message that nothing
    // matched, with the cursor back at column 6.
    EXPECT_EQ(
        Terminal::escape(run.terminal().read()),
        Terminal::escape(
            "\033[1G\033[96m[notification]\033[0m hi\033[0m\033[0K\r\n\033[1G>: zz\033[0K\033[6G" +
            no_completions(2)
        )
    );
}

TEST_F(CliShellTest, NotificationWaitsForTheRunningCommand) {
    ShellRun run(registry_);
    run.banner();
    run.terminal().send("wait_break\r");
    run.terminal().read_until("waiting\r\n");

    std::atomic<bool> shown{false};
    harness::TestThread notifier([&] {
        cli_shell_notification_print(run.shell(), "later");
        shown = true;
    });
    // After 50 ticks the call must still be blocked, as the command holds the terminal.
    harness::advance(50);
    EXPECT_FALSE(shown.load());
    run.terminal().send("\x03");
    // The prompt that follows the command comes first; the notification then overwrites it and
    // draws it again, so these bytes mark the end of the redraw.
    std::string output = run.terminal().read_until("\033[0K\033[4G");
    EXPECT_EQ(
        Terminal::escape(output),
        Terminal::escape(
            "stopped\r\n" + PROMPT +
            "\033[1G\033[96m[notification]\033[0m later\033[0m\033[0K\r\n\033[1G>: \033[0K\033[4G"
        )
    );
    // Must come after the ctrl-c: the notifier returns only once the command has ended, so waiting
    // earlier would never finish.
    notifier.wait();
    EXPECT_TRUE(shown.load());
}

TEST(CliShellDeathTest, MissingPartsStopTheSystem) {
    // The statement runs in a child process, so the stop doesn't end the test program. The child
    // must die with `ruvo_check` in its error output.
    EXPECT_DEATH(cli_shell_alloc(nullptr, nullptr, nullptr, nullptr, nullptr), "ruvo_check");
}

CLI_TEST_MAIN()
