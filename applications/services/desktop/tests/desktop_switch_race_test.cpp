/* A switch move that the input service publishes while the desktop reads the switch at its start
 * is not lost: the desktop listens to the switch before it reads where it stands. The read is
 * wrapped (the linker's --wrap) so that the move lands exactly between the answer and the
 * desktop's next step. */

#include "desktop_test_env.h"

#include <string.h>

#include <atomic>

MODULES_TEST_DISPLAY_STUBS()

using namespace desktop_test;

extern "C" InputAbsoluteState __real_input_get_absolute_state(Input* input);

namespace {
std::atomic<bool> g_moved{false};
}

extern "C" InputAbsoluteState __wrap_input_get_absolute_state(Input* input) {
    InputAbsoluteState state = __real_input_get_absolute_state(input);
    const char* appid = ruvo_thread_get_appid(ruvo_thread_get_current_id());
    if (!appid || strcmp(appid, "desktop") != 0 || g_moved.exchange(true))
        return state;
    /* The co-processor's record of a move to Status, published before the desktop goes on. */
    const uint8_t record[] = {InputDeviceSwitch, 0, (uint8_t)InputSwitchPositionStatus, 0};
    input_intercom_rx_callback(record, sizeof(record), input);
    for (int i = 0; i < 5000 &&
                    __real_input_get_absolute_state(input).switch_position != InputSwitchPositionStatus;
         i++)
        ruvo_thread_yield();
    /* The service answers requests on the loop that published the move: this answer comes
     * after the publication. */
    (void)__real_input_get_absolute_state(input);
    return state;
}

namespace {

const std::vector<std::string> kLabels = {"zolt", "custom"};

TEST(DesktopSwitchRace, AMoveWhileTheDesktopReadsTheSwitchAtItsStartIsFollowed) {
    start(kLabels);
    ASSERT_TRUE(g_moved.load());
    tick_of("start custom thread=Custom id=custom args=none");
    EXPECT_TRUE(loader_test::advance_until([] { return !covered(); }));
    modules_test::refresh();
    EXPECT_EQ(front(), g_label_pictures["custom"]);
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return loader_test::finish(RUN_ALL_TESTS());
}
