/*
 * Tests the command registry, the argument readers and the helpers a running command uses for its
 * usage text and for noticing Ctrl-C. Most of the work runs inside on_thread, with results checked
 * there or carried out through captured variables. The registry tests add and delete commands,
 * then compare a copied snapshot or a lookup result with what was registered. The reader tests run
 * from a table, and the last test talks to a command's end of a pipe through a Terminal.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <cli/cli_args.h>
#include <cli/cli_command.h>
#include <cli/cli_registry.h>
#include <ruvo/core/thread.h>

#include "cli_test_harness.h"

using cli_test::on_thread;
using cli_test::Terminal;

namespace {

// The bodies are empty because the tests only compare the function addresses; two are needed to
// tell a replaced callback from the first one.
void command_a(PipeSide*, RuvoString*, void*) {}
void command_b(PipeSide*, RuvoString*, void*) {}

// Copies every entry while the registry is locked, so the tests can look at the result after the
// lock is released. The callback captures nothing and reaches the map through the context pointer.
std::map<std::string, CliRegistryCommand> entries(CliRegistry* registry) {
    std::map<std::string, CliRegistryCommand> found;
    cli_registry_lock(registry);
    cli_registry_commands_walk(
        cli_registry_get_commands(registry),
        [](const char* name, const CliRegistryCommand* command, void* context) {
            (*static_cast<std::map<std::string, CliRegistryCommand>*>(context))[name] = *command;
            return true;
        },
        &found
    );
    cli_registry_unlock(registry);
    return found;
}

} // namespace

TEST(CliRegistry, AddingANameTwiceKeepsTheSecondRegistration) {
    on_thread([] {
        CliRegistry* registry = cli_registry_alloc();
        int first = 1, second = 2;
        // The two registrations differ in callback, context, flags and stack size, so an entry
        // that mixed old and new values would fail one of the checks.
        cli_registry_add_command(registry, "cmd", CliCommandFlagParallelSafe, command_a, &first);
        cli_registry_add_command_ex(
            registry, "cmd", CliCommandFlagUseShellThread, command_b, &second, 2048
        );
        auto found = entries(registry);
        // Has to stop the test on failure: looking up "cmd" in a map without it would quietly
        // create an empty entry.
        ASSERT_EQ(found.size(), 1u);
        const CliRegistryCommand& entry = found["cmd"];
        EXPECT_EQ(entry.execute_callback, command_b);
        EXPECT_EQ(entry.context, &second);
        EXPECT_EQ(entry.flags, CliCommandFlagUseShellThread);
        EXPECT_EQ(entry.stack_depth, 2048u);

        cli_registry_add_command(registry, "other", CliCommandFlagDefault, command_a, nullptr);
        // Without the _ex form no stack size is given, and the entry is expected to get 4096.
        EXPECT_EQ(entries(registry)["other"].stack_depth, 4096u);
        cli_registry_free(registry);
    });
}

TEST(CliRegistry, LookupCopiesTheEntryOrLeavesTheResultAlone) {
    on_thread([] {
        CliRegistry* registry = cli_registry_alloc();
        int context = 0;
        cli_registry_add_command(registry, "echo", CliCommandFlagDefault, command_a, &context);

        RuvoString* name = ruvo_string_alloc_set_str("echo");
        CliRegistryCommand result = {};
        EXPECT_TRUE(cli_registry_get_command(registry, name, &result));
        EXPECT_EQ(result.execute_callback, command_a);
        EXPECT_EQ(result.context, &context);

        /* Names match whole, exactly. */
        CliRegistryCommand untouched = {(void*)0x1234, command_b, 7, 99};
        // A shorter name, a longer one, other capitals and a leading space must all miss; unlike
        // deletion, lookup does not trim.
        for (const char* miss : {"ech", "echo2", "ECHO", " echo"}) {
            ruvo_string_set_str(name, miss);
            // A fresh copy of the marker values for each miss, so a lookup that writes any field
            // before giving up is caught.
            CliRegistryCommand probe = untouched;
            EXPECT_FALSE(cli_registry_get_command(registry, name, &probe)) << miss;
            EXPECT_EQ(probe.context, untouched.context);
            EXPECT_EQ(probe.execute_callback, command_b);
            EXPECT_EQ(probe.flags, 7);
            EXPECT_EQ(probe.stack_depth, 99u);
        }
        ruvo_string_free(name);
        cli_registry_free(registry);
    });
}

TEST(CliRegistry, DeletionTrimsAndMapsInnerSpacesToUnderscores) {
    on_thread([] {
        CliRegistry* registry = cli_registry_alloc();
        for (const char* name : {"gpio", "factory_reset", "otp", "keep"}) {
            cli_registry_add_command(registry, name, CliCommandFlagDefault, command_a, nullptr);
        }
        // The name is cleaned before the search: blanks around "gpio" go, and "factory reset"
        // finds "factory_reset". Deleting "missing" must do nothing, so of the four commands only
        // "keep" is left.
        cli_registry_delete_command(registry, " \tgpio\r\n");
        cli_registry_delete_command(registry, "factory reset");
        cli_registry_delete_command(registry, "missing");
        cli_registry_delete_command(registry, "otp");
        auto found = entries(registry);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found.begin()->first, "keep");
        cli_registry_free(registry);
    });
}

// EXPECT_DEATH runs its statement in a child process, so the crash leaves this process and its
// registry usable, and one registry serves all the cases. They cover a name with a space, a null
// name, a null callback and two flags that may not be combined.
TEST(CliRegistryDeathTest, MisuseStopsTheSystem) {
    CliRegistry* registry = nullptr;
    on_thread([&] { registry = cli_registry_alloc(); });
    EXPECT_DEATH(
        cli_registry_add_command(registry, "two words", 0, command_a, nullptr), "ruvo_check failed"
    );
    EXPECT_DEATH(cli_registry_add_command(registry, nullptr, 0, command_a, nullptr), "ruvo_check");
    EXPECT_DEATH(cli_registry_add_command(registry, "name", 0, nullptr, nullptr), "ruvo_check");
    EXPECT_DEATH(
        cli_registry_add_command(
            registry,
            "name",
            CliCommandFlagDontAttachStdio | CliCommandFlagUseShellThread,
            command_a,
            nullptr
        ),
        "ruvo_check failed"
    );
    on_thread([&] { cli_registry_free(registry); });
}

// When a reader succeeds, the rest must have lost the word and the blanks around it; when it
// fails, the argument text must be exactly as before.
TEST(CliArgs, ReadersTakeTheFirstWordAndTrimTheRest) {
    struct Case {
        const char* reader;
        const char* args;
        bool ok;
        std::string word; /* or the number */
        std::string rest;
    };
    // Some rows are easy to misread. "12abc next" gives 12 and drops "abc" along with the first
    // word. 99999999999 does not fit an int32_t, so it fails instead of wrapping. An opening quote
    // without a closing one fails, yet a lone quote character is taken as a plain word. After a
    // closing quote no blank is needed: "a"b c leaves b c.
    const std::vector<Case> cases = {
        {"string", "first second third", true, "first", "second third"},
        {"string", "only", true, "only", ""},
        {"string", "word   \t rest \r\n", true, "word", "rest"},
        {"string", "", false, "", ""},
        {"string", " leading", false, "", " leading"},
        {"int", "42 rest", true, "42", "rest"},
        {"int", "-17", true, "-17", ""},
        {"int", "12abc next", true, "12", "next"},
        {"int", "abc 12", false, "", "abc 12"},
        {"int", "", false, "", ""},
        {"int", "99999999999 x", false, "", "99999999999 x"},
        {"int", "+", false, "", "+"},
        {"quoted", "\"two words\" rest here", true, "two words", "rest here"},
        {"quoted", "\"\" rest", true, "", "rest"},
        {"quoted", "\"no closing quote", false, "", "\"no closing quote"},
        {"quoted", "\"", true, "\"", ""},
        {"quoted", "plain words", true, "plain", "words"},
        {"quoted", "\"a\"b c", true, "a", "b c"},
    };
    on_thread([&] {
        for (const Case& test : cases) {
            SCOPED_TRACE(std::string(test.reader) + " on '" + test.args + "'");
            RuvoString* args = ruvo_string_alloc_set_str(test.args);
            RuvoString* word = ruvo_string_alloc();
            bool ok = false;
            std::string got;
            if (std::string(test.reader) == "int") {
                int32_t value = 0;
                ok = args_read_int_and_trim(args, &value);
                got = ok ? std::to_string(value) : "";
            } else {
                ok = std::string(test.reader) == "string"
                         ? args_read_string_and_trim(args, word)
                         : args_read_probably_quoted_string_and_trim(args, word);
                // The word is compared only on success; what a failed reader leaves in it is not
                // checked.
                got = ok ? ruvo_string_get_cstr(word) : "";
            }
            EXPECT_EQ(ok, test.ok);
            EXPECT_EQ(got, test.word);
            EXPECT_EQ(std::string(ruvo_string_get_cstr(args)), test.rest);
            ruvo_string_free(word);
            ruvo_string_free(args);
        }
        // The first word ends at the space, or at the end of the text when there is none.
        RuvoString* args = ruvo_string_alloc_set_str("abc def");
        EXPECT_EQ(args_get_first_word_length(args), 3u);
        ruvo_string_set_str(args, "abcdef");
        EXPECT_EQ(args_get_first_word_length(args), 6u);
        ruvo_string_free(args);
    });
}

TEST(CliCommand, UsageReplyAndCtrlCPoll) {
    Terminal terminal;
    PipeSide* command_side = terminal.peer();
    std::vector<bool> polls;
    // Both bytes are waiting in the pipe before the command side polls, so the three polls below
    // have a fixed order: 'x', Ctrl-C, then nothing.
    terminal.send("x\x03");
    on_thread([&] {
        // The usage text goes to stdout, so the pipe has to be installed first, and the flush
        // below pushes the text out before the terminal reads it.
        pipe_install_as_stdio(command_side);
        cli_print_usage("power reboot", "<sw|hw|u5|917>", "bogus");
        fflush(stdout);
        /* A waiting key other than Ctrl-C is swallowed, Ctrl-C ends, nothing waiting goes on. */
        polls.push_back(cli_is_pipe_broken_or_is_etx_next_char(command_side));
        polls.push_back(cli_is_pipe_broken_or_is_etx_next_char(command_side));
        polls.push_back(cli_is_pipe_broken_or_is_etx_next_char(command_side));
    });
    // The usage line ends without a line break, and the comparison is exact.
    EXPECT_EQ(
        terminal.read(),
        "power reboot: illegal option -- bogus\r\nusage: power reboot <sw|hw|u5|917>"
    );
    EXPECT_EQ(polls, (std::vector<bool>{false, true, false}));
    // Both waiting bytes must have been consumed by the polls, the Ctrl-C included.
    EXPECT_EQ(pipe_bytes_available(command_side), 0u);

    // With the terminal's end gone the same poll must return true although no key is waiting, so a
    // command that loops on it ends.
    terminal.close();
    bool broken = false;
    on_thread([&] { broken = cli_is_pipe_broken_or_is_etx_next_char(command_side); });
    EXPECT_TRUE(broken);
    pipe_free(command_side);
}

CLI_TEST_MAIN()
