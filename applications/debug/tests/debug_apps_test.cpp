/* The diagnostic applications' texts, and Gui Test as a user drives it. */

#include "modules_test_env.h"

#include <about.h>
#include <clock.h>
#include <gui_test.h>
#include <input_test.h>
#include <modules/label.h>

#include <thread.h>

#include <string>

MODULES_TEST_DISPLAY_STUBS()

namespace {

using Strings = std::vector<std::string>;

int lit(const std::vector<uint8_t>& frame) {
    int count = 0;
    for (uint8_t v : frame)
        count += v > 0;
    return count;
}

/* The simple applications put their labels straight on the front root. */
TEST(DebugApps, ALabelOnTheFrontRootIsDrawn) {
    Label* label = nullptr;
    modules_test::locked([&] {
        label = label_alloc(modules_test::root(GuiDisplayIdFront));
        label_set_text(label, "Hello There");
        widget_set_align(label_get_base(label), AlignCenter);
    });
    modules_test::refresh();
    EXPECT_GT(lit(modules_test::frame(GuiDisplayIdFront)), 0);
    modules_test::locked([&] { label_free(label); });
}

TEST(DebugApps, ClockText) {
    struct Case {
        DateTime datetime;
        const char* text;
    };
    const Case cases[] = {
        {{9, 5, 7, 3, 4, 2026, 5}, "   09:05:07\n03-04-2026"},
        {{23, 59, 59, 31, 12, 2099, 4}, "   23:59:59\n31-12-2099"},
        {{0, 0, 0, 1, 1, 2000, 6}, "   00:00:00\n01-01-2000"},
    };
    for (const Case& c : cases) {
        char text[32];
        clock_format(&c.datetime, text, sizeof(text));
        EXPECT_STREQ(text, c.text);
    }
}

TEST(DebugApps, AboutTextOfTheRunningFirmware) {
    char text[256];
    const Version* version = version_get();
    about_format(version, text, sizeof(text));
    const std::string expected =
        std::string("Firmware version:\n ") + version_get_version(version) + "\nGit branch:\n " +
        version_get_gitbranch(version) + "\nGit commit:\n " + version_get_githash(version) +
        "\nBuild date:\n " + version_get_builddate(version);
    EXPECT_EQ(text, expected);
}

std::string input_text(const InputTestAppModel& model) {
    char text[96];
    input_test_model_format(&model, text, sizeof(text));
    return text;
}

TEST(DebugApps, InputTestModel) {
    InputTestAppModel model;
    input_test_model_reset(&model);
    EXPECT_EQ(input_text(model), "OK: 0   Start: 0\nEncoder: 0\nSwitch: --");
    for (InputKey key :
         {InputKeyOk,
          InputKeyOk,
          InputKeyOk,
          InputKeyStart,
          InputKeyDown,
          InputKeyDown,
          InputKeyLeft,
          InputKeyRight,
          InputKeyApps})
        input_test_model_update(&model, key);
    EXPECT_EQ(input_text(model), "OK: 3   Start: 1\nEncoder: -2\nSwitch: InputKeyApps");
    input_test_model_update(&model, InputKeyUp);
    input_test_model_update(&model, InputKeyZolt);
    EXPECT_EQ(input_text(model), "OK: 3   Start: 1\nEncoder: -1\nSwitch: InputKeyZolt");
    input_test_model_update(&model, InputKeyBack);
    EXPECT_EQ(input_text(model), "OK: 0   Start: 0\nEncoder: 0\nSwitch: --");
}

void key(InputKey k, int times = 1) {
    for (int i = 0; i < times; i++) {
        modules_test::publish(k, InputTypeShort);
        harness::advance(5);
    }
}

TEST(DebugApps, GuiTestLogsEachChangeAndEndsOnBack) {
    modules_test::LogCapture log;
    RuvoThread* thread = ruvo_thread_alloc_ex("Gui Test", 4096, gui_test_app, nullptr);
    ruvo_thread_start(thread);
    harness::advance(50);

    key(InputKeyUp, 4); /* to "Time" */
    key(InputKeyOk);
    key(InputKeyUp, 13);
    key(InputKeyBack); /* leaves the editor with one more call; the application stays */
    EXPECT_NE(ruvo_thread_get_state(thread), RuvoThreadStateStopped);
    key(InputKeyUp); /* "Value" */
    key(InputKeyOk);
    key(InputKeyDown); /* at its minimum: no change */
    key(InputKeyUp, 2);
    key(InputKeyOk);
    key(InputKeyUp); /* "Switch" */
    key(InputKeyOk);
    key(InputKeyUp);
    key(InputKeyOk);
    key(InputKeyDown, 6); /* back to "Mode" */
    key(InputKeyOk);
    key(InputKeyUp, 2);
    key(InputKeyOk);
    key(InputKeyUp); /* "Channel" */
    key(InputKeyOk);
    key(InputKeyUp);
    key(InputKeyOk);
    key(InputKeyUp); /* "Power" */
    key(InputKeyOk);
    key(InputKeyUp);
    key(InputKeyOk);
    key(InputKeyUp); /* "Data Rate" */
    key(InputKeyOk);
    key(InputKeyUp);
    key(InputKeyOk);

    key(InputKeyBack);
    for (int i = 0; i < 2000 && ruvo_thread_get_state(thread) != RuvoThreadStateStopped; i++)
        harness::advance(1);
    ASSERT_EQ(ruvo_thread_get_state(thread), RuvoThreadStateStopped);
    ruvo_thread_free(thread);

    Strings expected;
    for (int m = 5; m <= 65; m += 5)
        expected.push_back(
            "I Time set: " + std::to_string(m / 60) + ":" + (m % 60 < 10 ? "0" : "") +
            std::to_string(m % 60)
        );
    expected.push_back("I Time set: 1:05");
    for (const char* line :
         {"I Value set: 1",
          "I Value set: 2",
          "I Switch set: ON",
          "I Mode set: Tx",
          "I Mode set: Hopping",
          "I Channel set: 2440",
          "I Power set: 2",
          "I Data rate set: 2 Mbps"})
        expected.push_back(line);
    EXPECT_EQ(log.lines("GuiTest"), expected);
}

} // namespace

MODULES_TEST_MAIN()
