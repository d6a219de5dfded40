/* The desktop on manual time: the switch, requests, pins and failures as timelines, checked by
 * what the test applications saw and by the front frame buffer. Each test runs in a process of
 * its own. */

#include "desktop_test_env.h"

MODULES_TEST_DISPLAY_STUBS()

using namespace desktop_test;
using loader_test::log;

namespace {

constexpr uint32_t kFadeDoneMs =
    DESKTOP_OVERLAY_FADE_MS + 2 * LV_DEF_REFR_PERIOD + GUI_TICK_MS;

const std::vector<std::string> kLabels = {"zolt", "custom", "settings", "canvas",
                                          "message Application \"nothing\" not found"};

class DesktopTest : public ::testing::Test {
  protected:
    void SetUp() override {
        start(kLabels);
        /* At boot the switch reads Zolt until the co-processor's first record. */
        ASSERT_NE(tick_of("start zolt thread=Zolt id=zolt args=none"), 0u);
        modules_test::refresh();
    }
    /* Switch to Status and wait until "custom" runs and the overlay is gone. */
    void settle_on_status() {
        move_switch(InputSwitchPositionStatus);
        tick_of("start custom thread=Custom id=custom args=none");
        ASSERT_TRUE(loader_test::advance_until([] { return !covered(); }));
        modules_test::refresh();
        test_apps::trace_take();
    }
};

TEST_F(DesktopTest, AtBootThePositionsApplicationStartsBeforeTheRecordExists) {
    EXPECT_EQ(loader_test::g_before_load_without_desktop.load(), 1);
    EXPECT_FALSE(covered());
    EXPECT_EQ(front(), g_label_pictures["zolt"]);
}

TEST_F(DesktopTest, MovesWithin300msGiveOneInteractionAndTheLastPositionWins) {
    settle_on_status();
    const size_t interactions_before = log().text().size();
    move_switch(InputSwitchPositionApps);
    const uint32_t first_move = now();
    EXPECT_TRUE(covered());
    harness::advance(100);
    move_switch(InputSwitchPositionSettings);
    const uint32_t last_move = now();
    EXPECT_EQ(desktop_get_switch_direction(g_desktop), DesktopSwitchDirectionDown);

    /* The black cover, complete since the first move. */
    harness::advance(first_move + kFadeDoneMs - now());
    EXPECT_TRUE(all_black(front()));

    const uint32_t started = tick_of("start settings thread=Settings id=settings args=none");
    /* 300 ms after the last move; the loader's join looks every 2 ticks. */
    EXPECT_GE(started, last_move + 300);
    EXPECT_LE(started, last_move + 303);
    EXPECT_GT(started, first_move + 300);
    EXPECT_EQ(
        test_apps::trace_take(),
        (std::vector<std::string>{
            "signal 1 on LoaderSrv true", "signal 0 on LoaderSrv true", "end custom",
            "start settings thread=Settings id=settings args=none"})
    );
    std::string later = log().text().substr(interactions_before);
    size_t first = later.find("Switch interaction started");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(later.find("Switch interaction started", first + 1), std::string::npos);
    EXPECT_TRUE(loader_test::advance_until([] { return !covered(); }, 10));
    modules_test::refresh();
    EXPECT_EQ(front(), g_label_pictures["settings"]);
}

TEST_F(DesktopTest, AMoveToALowerOrTheSamePositionIsUpAndRestartsTheApplication) {
    settle_on_status();
    move_switch(InputSwitchPositionZolt);
    EXPECT_EQ(desktop_get_switch_direction(g_desktop), DesktopSwitchDirectionUp);
    tick_of("start zolt thread=Zolt id=zolt args=none");
    test_apps::trace_take();
    /* The same position again: the co-processor reports it, the application restarts. */
    move_switch(InputSwitchPositionZolt);
    EXPECT_EQ(desktop_get_switch_direction(g_desktop), DesktopSwitchDirectionUp);
    tick_of("start zolt thread=Zolt id=zolt args=none");
    EXPECT_EQ(
        test_apps::trace_take(),
        (std::vector<std::string>{"end zolt", "start zolt thread=Zolt id=zolt args=none"})
    );
}

TEST_F(DesktopTest, WhilePinnedMovesAreLostNotReplayed) {
    settle_on_status();
    modules_test::run([] { EXPECT_TRUE(desktop_replace_current_app(g_desktop, "input_test", nullptr)); });
    tick_of("start input_test thread=Input Test id=input_test args=none");
    ASSERT_TRUE(loader_test::advance_until([] { return !covered(); }));
    test_apps::trace_take();

    move_switch(InputSwitchPositionApps);
    harness::advance(400);
    move_switch(InputSwitchPositionSettings);
    harness::advance(400);
    EXPECT_FALSE(covered());
    EXPECT_TRUE(test_apps::trace_take().empty());

    /* It ends by itself (and unpins): the position the desktop knew, Status, comes back. */
    press_button(InputButtonBack);
    tick_of("start custom thread=Custom id=custom args=none");
    EXPECT_EQ(
        test_apps::trace_take(),
        (std::vector<std::string>{
            "back input_test", "end input_test", "start custom thread=Custom id=custom args=none"})
    );
}

TEST_F(DesktopTest, AReplacedApplicationThatEndsByItselfGivesWayToThePositionsOne) {
    settle_on_status();
    uint32_t asked = 0;
    modules_test::run([&] {
        EXPECT_TRUE(desktop_replace_current_app(g_desktop, "canvas", nullptr));
        asked = ruvo_get_tick();
    });
    EXPECT_TRUE(covered());
    const uint32_t started = tick_of("start canvas thread=Canvas id=canvas args=none");
    EXPECT_GE(started, asked + 300);
    EXPECT_LE(started, asked + 303);
    EXPECT_EQ(
        test_apps::trace_take(),
        (std::vector<std::string>{
            "signal 1 on LoaderSrv true", "signal 0 on LoaderSrv true", "end custom",
            "start canvas thread=Canvas id=canvas args=none"})
    );
    modules_test::refresh();
    EXPECT_EQ(front(), g_label_pictures["canvas"]);

    press_button(InputButtonBack);
    tick_of("end canvas");
    const uint32_t ended = now();
    /* Covered once the loader has told the desktop of the end. */
    EXPECT_TRUE(loader_test::advance_until([] { return covered(); }, 10));
    const uint32_t back = tick_of("start custom thread=Custom id=custom args=none");
    EXPECT_GE(back, ended + 300);
    EXPECT_LE(back, ended + 303);
    modules_test::refresh();
    EXPECT_EQ(front(), g_label_pictures["custom"]);
}

TEST_F(DesktopTest, AFourthRequestBeforeTheDesktopRunsIsRefused) {
    settle_on_status();
    std::vector<bool> answers;
    modules_test::run([&] {
        /* The desktop's thread cannot take a request while this one holds the kernel. */
        RUVO_CRITICAL_ENTER();
        for (const char* name : {"zolt", "settings", "canvas", "custom"})
            answers.push_back(desktop_replace_current_app(g_desktop, name, nullptr));
        RUVO_CRITICAL_EXIT();
    });
    EXPECT_EQ(answers, (std::vector<bool>{true, true, true, false}));
    /* The last queued request wins. */
    tick_of("start canvas thread=Canvas id=canvas args=none");
    EXPECT_EQ(
        test_apps::trace_take(),
        (std::vector<std::string>{
            "signal 1 on LoaderSrv true", "signal 0 on LoaderSrv true", "end custom",
            "start canvas thread=Canvas id=canvas args=none"})
    );
}

TEST_F(DesktopTest, AnUnknownNameEndsInMessageShowingTheLoadersText) {
    settle_on_status();
    modules_test::run([] { EXPECT_TRUE(desktop_replace_current_app(g_desktop, "nothing", "x")); });
    tick_of("start message thread=Message id=message args=Application \"nothing\" not found");
    EXPECT_TRUE(log().has("Status [3]: Application \"nothing\" not found"));
    ASSERT_TRUE(loader_test::advance_until([] { return !covered(); }));
    modules_test::refresh();
    EXPECT_EQ(front(), g_label_pictures["message Application \"nothing\" not found"]);
    /* Back ends it; the position's application returns. */
    press_button(InputButtonBack);
    tick_of("start custom thread=Custom id=custom args=none");
}

TEST_F(DesktopTest, ArgumentsOfARequestReachTheApplication) {
    settle_on_status();
    modules_test::run([] { EXPECT_TRUE(desktop_replace_current_app(g_desktop, "Message", "hi there")); });
    tick_of("start message thread=Message id=message args=hi there");
    /* Afterwards the request is the position's default again, without arguments. */
    press_button(InputButtonBack);
    tick_of("start custom thread=Custom id=custom args=none");
}

TEST_F(DesktopTest, TheSwitchArrivesStraightFromTheHubNotThroughTheLayers) {
    settle_on_status();
    /* A System-layer callback that swallows every key, as a full-screen warning does. */
    static auto swallow = [](const InputEvent*, void*) { return true; };
    modules_test::run([] {
        gui_layer_add_input_callback(gui_get_layer(modules_test::g_gui, GuiLayerIdSystem), swallow, nullptr);
    });
    move_switch(InputSwitchPositionSettings);
    tick_of("start settings thread=Settings id=settings args=none");
    modules_test::run([] {
        gui_layer_remove_input_callback(gui_get_layer(modules_test::g_gui, GuiLayerIdSystem), swallow);
    });
}

TEST_F(DesktopTest, WithTheOverlayFilesMissingTheDisplayEndsUncovered) {
    settle_on_status();
    move_switch(InputSwitchPositionApps);
    const uint32_t moved = now();
    /* Partly faded at 100 ms; black once the 135 ms fade is done: its last step comes at most
     * one animation period late, its picture one refresh period and one GUI pass after that. */
    harness::advance(100);
    EXPECT_FALSE(all_black(front()));
    harness::advance(moved + kFadeDoneMs - now());
    EXPECT_TRUE(all_black(front()));
    tick_of("start apps_menu thread=AppsMenu id=apps_menu args=none");
    ASSERT_TRUE(loader_test::advance_until([] { return !covered(); }));
    harness::advance(1000);
    EXPECT_FALSE(all_black(front()));
}

TEST(DesktopDeathTest, AnApplicationThatDeclinesExitStopsTheSystem) {
    EXPECT_DEATH(
        {
            start(kLabels);
            ruvo_log_add_handler({[](const uint8_t* data, size_t size, void*) {
                                      (void)!write(2, data, size);
                                  },
                                  nullptr});
            tick_of("start zolt thread=Zolt id=zolt args=none");
            modules_test::run([] { desktop_replace_current_app(g_desktop, "stubborn", nullptr); });
            tick_of("start stubborn thread=Stubborn id=stubborn args=none");
            move_switch(InputSwitchPositionStatus);
            harness::advance(400);
        },
        "Update app to support signals"
    );
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return loader_test::finish(RUN_ALL_TESTS());
}
