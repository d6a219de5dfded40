/* The desktop when the application "message" is missing: a failed start cannot be shown, so the
 * desktop says so, uncovers the display and waits for the next move. */

#include "desktop_test_env.h"

MODULES_TEST_DISPLAY_STUBS()

using namespace desktop_test;
using loader_test::log;

namespace {

TEST(DesktopWithoutMessage, AFailedStartEndsIdleAndUncoveredUntilTheNextMove) {
    start();
    tick_of("start zolt thread=Zolt id=zolt args=none");
    ASSERT_TRUE(loader_test::advance_until([] { return !covered(); }));
    test_apps::trace_take();

    modules_test::run([] { EXPECT_TRUE(desktop_replace_current_app(g_desktop, "nothing", nullptr)); });
    ASSERT_TRUE(loader_test::advance_until([] {
        return log().has("Cannot show the start error: Application \"message\" not found");
    }));
    EXPECT_TRUE(log().has("Status [3]: Application \"nothing\" not found"));
    EXPECT_TRUE(log().has("Status [3]: Application \"message\" not found"));
    EXPECT_TRUE(loader_test::advance_until([] { return !covered(); }, 10));
    /* Idle: nothing runs, nothing is queued again, the display shows no cover. */
    harness::advance(2000);
    EXPECT_FALSE(covered());
    EXPECT_FALSE(loader_test::is_locked());
    EXPECT_EQ(test_apps::trace_take(), std::vector<std::string>{"end zolt"});
    /* "message" was tried once, not again and again. */
    const std::string text = log().text();
    const std::string tried = "Status [3]: Application \"message\" not found\r\n";
    EXPECT_EQ(text.find(tried), text.rfind(tried));
    modules_test::refresh();
    EXPECT_TRUE(all_black(front()));

    /* The next move starts the position's application again. */
    move_switch(InputSwitchPositionStatus);
    tick_of("start custom thread=Custom id=custom args=none");
    EXPECT_TRUE(loader_test::advance_until([] { return !covered(); }, 10));
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return loader_test::finish(RUN_ALL_TESTS());
}
