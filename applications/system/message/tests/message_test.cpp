/* The message application as the desktop starts it: with the loader's error text or none. */

#include "modules_test_env.h"

#include <message.h>
#include <modules/label.h>

#include <thread.h>

MODULES_TEST_DISPLAY_STUBS()

namespace {

std::vector<uint8_t> front_of(const char* text) {
    std::vector<uint8_t> frame;
    Label* label = nullptr;
    modules_test::locked([&] {
        label = label_alloc(modules_test::root(GuiDisplayIdFront));
        label_set_text(label, text);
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
    const std::vector<uint8_t> expected = front_of(MESSAGE_APP_DEFAULT_TEXT);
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
    const char* text = "Application \"Bogus\" not found";
    const std::vector<uint8_t> expected = front_of(text);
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

} // namespace

MODULES_TEST_MAIN()
