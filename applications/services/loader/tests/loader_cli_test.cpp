/* The command "loader" through a shell over a pipe, with the real loader and a desktop that
 * notes what it is asked. */

#include <cli/cli_registry.h>

#include "cli_test_harness.h"
#include "desktop_fake.h"
#include "loader_cli.h"
#include "loader_test_harness.h"

#include <desktop.h>

using cli_test::ShellRun;
using cli_test::Terminal;
using namespace loader_test;

namespace {

const std::string USAGE = "Usage:\r\n"
                          "loader <cmd> <args>\r\n"
                          "Cmd list:\r\n"
                          "\topen <Application Name:string>\t - Open application by name\r\n"
                          "\tkill\t - Kill the current application\r\n";

// Only its address is used, to give the record a non-null pointer; the desktop calls in these
// tests ignore it.
int g_desktop_record;

class LoaderCliTest : public ::testing::Test {
  protected:
    // The desktop record must exist before a command runs, since each run of "loader" opens it.
    // What the start-up itself traced and published is thrown away at the end, so a test sees only
    // its own events.
    void SetUp() override {
        start_loader();
        cli_test::start_kernel();
        call([&] {
            ruvo_record_create(RECORD_DESKTOP, &g_desktop_record);
            registry_ = cli_registry_alloc();
            loader_cli_register(registry_);
        });
        test_apps::trace_take();
        events_take();
    }
    std::string run_line(ShellRun& run, const std::string& line) {
        return cli_test::run_line(run, line);
    }
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> guard(desktop_fake::state().mutex);
        std::vector<std::string> out;
        // Swapped out, so each call gives only the requests since the last one.
        out.swap(desktop_fake::state().requests);
        return out;
    }
    CliRegistry* registry_ = nullptr;
};

TEST_F(LoaderCliTest, RegisteredWithItsRow) {
    call([&] { cli_test::expect_plain_row(registry_, "loader", loader_cli_command); });
}

TEST_F(LoaderCliTest, OpenAsksTheDesktopWithTheNameAndTrimmedArguments) {
    ShellRun run(registry_);
    run.banner();
    struct Case {
        const char* line;
        std::string output;
        std::vector<std::string> requests;
    };
    // An unquoted name ends at the first space; the rest loses its outer spaces and keeps the
    // inner ones. With a missing or unterminated name the desktop is not asked at all, so the
    // expected list is empty.
    const std::vector<Case> cases = {
        {"loader open custom", "", {"custom|(none)"}},
        {"loader open \"Lottie Player\" a  b   ", "", {"Lottie Player|a  b"}},
        {"loader open \"Software Power Off\"", "", {"Software Power Off|(none)"}},
        {"loader open message    hello world   ", "", {"message|hello world"}},
        {"loader open Custom      ", "", {"Custom|(none)"}},
        {"loader open", "No application provided\r\n", {}},
        {"loader open   ", "No application provided\r\n", {}},
        {"loader open \"unterminated", "No application provided\r\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(Terminal::escape(run_line(run, c.line)), Terminal::escape(c.output));
        EXPECT_EQ(requests(), c.requests);
    }
    /* Nothing reaches the loader itself. */
    EXPECT_TRUE(events_take().empty());
}

TEST_F(LoaderCliTest, OpenRefusedByTheDesktopSaysSoWithoutALineEnd) {
    desktop_fake::state().accept = false;
    ShellRun run(registry_);
    run.banner();
    EXPECT_EQ(run_line(run, "loader open zolt"), "Failed to launch zolt");
    EXPECT_EQ(run_line(run, "loader open \"Input Test\" x"), "Failed to launch Input Test");
    EXPECT_EQ(requests(), (std::vector<std::string>{"zolt|(none)", "Input Test|x"}));
}

TEST_F(LoaderCliTest, KillAnswersForEachLoaderStatus) {
    ShellRun run(registry_);
    run.banner();
    EXPECT_EQ(run_line(run, "loader kill"), "No app running\r\n");

    ASSERT_EQ(start("custom", nullptr), LoaderStatusOk);
    EXPECT_EQ(run_line(run, "loader kill"), "App stopped successfully\r\n");
    // The answer before only means that the signal was accepted. The loader holds the thread until
    // the end is cleaned up, so the next kill must wait for this event to find nothing running.
    ASSERT_TRUE(advance_until([] { return events_have("Stopped"); }));
    EXPECT_EQ(run_line(run, "loader kill"), "No app running\r\n");

    ASSERT_EQ(start("stubborn", nullptr), LoaderStatusOk);
    // This application has a signal callback and declines, so the answer comes without the 5000 ms
    // of retries.
    EXPECT_EQ(run_line(run, "loader kill"), "Failed to stop: update app to support signals\r\n");
    EXPECT_TRUE(is_locked());
    // The one signal this application ends on, so that it is not left running after the test.
    call([] { loader_send_signal(loader(), RuvoSignalCustom, nullptr); });
    ASSERT_TRUE(advance_until([] { return !is_locked(); }));
}

TEST_F(LoaderCliTest, UsageForEverythingElse) {
    ShellRun run(registry_);
    run.banner();
    // Words are matched whole and with case, so OPEN and kil fall through to the usage text just
    // as an unknown word or no word does.
    for (const char* line : {"loader", "loader OPEN custom", "loader start custom", "loader kil"}) {
        EXPECT_EQ(run_line(run, line), USAGE) << line;
    }
    EXPECT_TRUE(requests().empty());
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Makes a death test run the program anew for its child instead of only forking, which matters
    // in a process that already has several threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return loader_test::finish(RUN_ALL_TESTS());
}
