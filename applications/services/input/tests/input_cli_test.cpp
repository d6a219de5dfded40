/*
 * Drives the "input" command through a simulated terminal and checks both the printed text and the
 * events that reach the hub. The fixture starts the kernel and the input service, then builds a
 * fresh command registry for each test. A test opens a shell on that registry, sends lines and
 * compares the output up to the next prompt. The recorder shows on its own what was published, so
 * a command that prints the right text but publishes the wrong event still fails.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <applications.h>
#include <cli/cli_registry.h>

#include "cli_test_harness.h"
#include "input_cli.h"
#include "input_test_service.h"

using cli_test::ShellRun;
using cli_test::Terminal;
using namespace input_test;

namespace {

// A command is taken as finished when this text appears, so it also marks where its output ends.
const std::string PROMPT = "\r\n>: ";
const std::string USAGE = "Usage: input <command>\r\n"
                          "Commands:\r\n"
                          "\tdump - Dumps incoming input events\r\n"
                          "\tsend <key> <type> - Inject input\r\n";

class InputCliTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The kernel has to run before the service and the registry calls on its threads.
        cli_test::start_kernel();
        service();
        on_thread([&] {
            registry_ = cli_registry_alloc();
            velmora_cli_commands_register(registry_);
        });
        // Drops events left over from an earlier test, so the counts below start from nothing.
        recorder().take();
    }
    void TearDown() override {
        on_thread([&] { cli_registry_free(registry_); });
    }
    // Returns only what the command printed, without the echoed line and the prompt. For "input"
    // the terminal shows the echo, the usage text and the prompt, and the usage text alone comes
    // back.
    std::string run_line(ShellRun& run, const std::string& line) {
        run.terminal().send(line + "\r");
        std::string output = run.terminal().read_until(PROMPT);
        std::string head = line + "\r\n";
        EXPECT_EQ(output.rfind(head, 0), 0u) << Terminal::escape(output);
        return output.substr(head.size(), output.size() - head.size() - PROMPT.size());
    }
    CliRegistry* registry_ = nullptr;
};

} // namespace

TEST_F(InputCliTest, RegisteredWithItsRow) {
    on_thread([&] { cli_test::expect_plain_row(registry_, "input", input_cli_command); });
}

TEST_F(InputCliTest, UsageForEverythingItDoesNotKnow) {
    ShellRun run(registry_);
    run.banner();
    // Covers a missing word, wrong case, the MAX enumerators, which have no name, and numbers in
    // place of names.
    for (const char* line : {
             "input",
             "input help",
             "input DUMP",
             "input send",
             "input send InputKeyOk",
             "input send InputKeyok InputTypeShort",
             "input send InputKeyMAX InputTypeShort",
             "input send InputKeyOk InputTypeMAX",
             "input send 4 2",
         }) {
        EXPECT_EQ(run_line(run, line), USAGE) << line;
    }
    EXPECT_TRUE(recorder().take().empty());
}

TEST_F(InputCliTest, SendPublishesOneEventWithoutTimingOrState) {
    // The service outlives a single test, so the state is compared with its value before the sends
    // and not with fixed numbers.
    InputAbsoluteState before = state();
    ShellRun run(registry_);
    run.banner();
    struct Case {
        const char* line;
        InputKey key;
        InputType type;
    };
    const std::vector<Case> cases = {
        {"input send InputKeyOk InputTypeLong", InputKeyOk, InputTypeLong},
        {"input send InputKeyApps InputTypePress", InputKeyApps, InputTypePress},
        {"input send InputKeyStart InputTypeRepeat", InputKeyStart, InputTypeRepeat},
        {"input send InputKeySettings InputTypeRelease", InputKeySettings, InputTypeRelease},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(run_line(run, c.line), "");
        // A real press held this long would give Long at 300 ms and Repeats after it; exactly one
        // event shows that send starts no timer.
        harness::advance(1000);
        std::vector<Seen> seen = recorder().take();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].key, c.key);
        EXPECT_EQ(seen[0].type, c.type);
        EXPECT_EQ(seen[0].sequence, 0u);
        EXPECT_EQ(seen[0].source, 0);
    }
    InputAbsoluteState after = state();
    EXPECT_EQ(after.buttons, before.buttons);
    EXPECT_EQ(after.switch_position, before.switch_position);
}

TEST_F(InputCliTest, DumpPrintsEventsUntilCtrlC) {
    ShellRun run(registry_);
    run.banner();
    run.terminal().send("input dump\r");
    run.terminal().read_until("input dump\r\nPress CTRL+C to stop\r\n");

    feed({InputDeviceSwitch, 0, InputSwitchPositionApps, 0});
    // The button stays down, so after its Press the next event is Long, with no Short between
    // them.
    feed({InputDeviceButton, 0, InputButtonBack, InputActionPress});
    std::string out = run.terminal().read_until("key: InputKeyBack type: InputTypeLong\r\n", 400);
    EXPECT_EQ(
        out,
        "key: InputKeyApps type: InputTypePress\r\n"
        "key: InputKeyApps type: InputTypeShort\r\n"
        "key: InputKeyApps type: InputTypeRelease\r\n"
        "key: InputKeyBack type: InputTypePress\r\n"
        "key: InputKeyBack type: InputTypeLong\r\n"
    );
    feed({InputDeviceButton, 0, InputButtonBack, InputActionRelease});
    run.terminal().read_until("key: InputKeyBack type: InputTypeRelease\r\n");

    // Byte 3 is what a terminal sends for Ctrl-C, and dump leaves its loop on it.
    run.terminal().send("\x03");
    run.terminal().read_until(PROMPT);
    /* Unsubscribed: later events print nothing. */
    feed({InputDeviceSwitch, 0, InputSwitchPositionZolt, 0});
    harness::advance(300);
    EXPECT_EQ(run.terminal().read(), "");
    // Send still publishes, yet the output is empty because no dump is subscribed any more.
    EXPECT_EQ(run_line(run, "input send InputKeyOk InputTypeShort"), "");
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return RUN_ALL_TESTS();
}
