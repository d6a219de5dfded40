/* The message application as the desktop starts it: with the loader's error text or none. */

#include "modules_test_env.h"

#include <message.h>
#include <modules/label.h>

#include <thread.h>

MODULES_TEST_DISPLAY_STUBS()

namespace {

/* The front showing `text` across its width, centred, in the theme's small font with lines a row
 * closer if asked. */
std::vector<uint8_t> front_of(const char* text, bool small_font) {
    std::vector<uint8_t> frame;
    Label* label = nullptr;
    modules_test::locked([&] {
        label = label_alloc(modules_test::root(GuiDisplayIdFront));
        label_set_text(label, text);
        lv_obj_t* obj = &label_get_base(label)->base;
        if (small_font) {
            lv_obj_set_style_text_font(obj, lv_theme_get_font_small(obj), LV_PART_MAIN);
            label_set_line_spacing(label, -1);
        }
        lv_obj_set_width(obj, LV_PCT(100));
        label_set_text_align(label, TextAlignCenter);
        lv_obj_center(obj);
    });
    modules_test::refresh();
    frame = modules_test::frame(GuiDisplayIdFront);
    modules_test::locked([&] { label_free(label); });
    modules_test::refresh();
    return frame;
}

class Message {
  public:
    explicit Message(const char* args) {
        thread_ = ruvo_thread_alloc_ex("Message", 2048, message_app, (void*)args);
        ruvo_thread_start(thread_);
        modules_test::refresh();
        modules_test::refresh();
    }
    ~Message() {
        ruvo_thread_free(thread_);
        harness::settle();
    }
    bool ended() {
        for (int i = 0; i < 2000 && ruvo_thread_get_state(thread_) != RuvoThreadStateStopped; i++)
            harness::advance(1);
        return ruvo_thread_get_state(thread_) == RuvoThreadStateStopped;
    }
    RuvoThread* thread_;
};

TEST(Message, ShowsHelloThereWithoutAnArgumentAndEndsOnShortBack) {
    /* One line of the normal font: it stays in it. */
    const std::vector<uint8_t> expected = front_of(MESSAGE_APP_DEFAULT_TEXT, false);
    Message app(nullptr);
    EXPECT_EQ(modules_test::frame(GuiDisplayIdFront), expected);
    modules_test::publish(InputKeyBack, InputTypeLong);
    modules_test::publish(InputKeyOk, InputTypeShort);
    harness::advance(20);
    EXPECT_NE(ruvo_thread_get_state(app.thread_), RuvoThreadStateStopped);
    modules_test::publish(InputKeyBack, InputTypeShort);
    EXPECT_TRUE(app.ended());
}

TEST(Message, ShowsItsArgumentAndEndsOnTheLoadersExit) {
    /* Two lines of the normal font fill the front's 16 rows. */
    const char* text = "Application \"Bogus\" not found";
    const std::vector<uint8_t> expected = front_of(text, false);
    Message app(text);
    EXPECT_EQ(modules_test::frame(GuiDisplayIdFront), expected);
    EXPECT_FALSE(ruvo_thread_signal(app.thread_, RuvoSignalAboutToExit, nullptr));
    EXPECT_TRUE(ruvo_thread_signal(app.thread_, RuvoSignalExit, nullptr));
    EXPECT_TRUE(app.ended());
    /* The label went with it. */
    modules_test::refresh();
    for (uint8_t v : modules_test::frame(GuiDisplayIdFront))
        ASSERT_EQ(v, 0);
}

TEST(Message, TextTooLongForTheNormalFontIsSetInTheSmallOne) {
    /* Three lines, 24 rows in the normal font: 16 in the small one. */
    const char* text = "Application \"StorageBenchmark\" not found";
    const std::vector<uint8_t> expected = front_of(text, true);
    ASSERT_NE(expected, front_of(text, false));
    Message app(text);
    EXPECT_EQ(modules_test::frame(GuiDisplayIdFront), expected);
    EXPECT_TRUE(ruvo_thread_signal(app.thread_, RuvoSignalExit, nullptr));
    EXPECT_TRUE(app.ended());
}

} // namespace

MODULES_TEST_MAIN()
