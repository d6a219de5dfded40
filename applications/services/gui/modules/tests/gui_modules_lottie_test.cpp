/* The Lottie view over the real Lottie, GUI and storage services, on manual time. */

#include "modules_test_env.h"

#include "lottie_animation_i.h"
#include "lottie_square.h"

#include <kernel.h>

MODULES_TEST_DISPLAY_STUBS()

using lottie_test::Square;
using modules_test::locked;
using modules_test::root;

namespace {

/* The square's column in the view's buffer (premultiplied ARGB8888). */
int view_column(LottieAnimation* view) {
    int x = -1;
    locked([&] {
        if (view->canvas_buf)
            x = lottie_test::find_square((const uint32_t*)view->canvas_buf, 24, 24, 8).x;
    });
    return x;
}

/* The first lit column in the front picture's top row. */
int front_column() {
    auto fb = modules_test::frame(GuiDisplayIdFront);
    for (int x = 0; x < 72; x++)
        if (fb[(size_t)x * 3] == 0xFF && fb[(size_t)x * 3 + 1] == 0xFF && fb[(size_t)x * 3 + 2] == 0xFF)
            return x;
    return -1;
}

struct View {
    LottieAnimation* view = nullptr;
    uint32_t started = 0;
    bool ok = false;
    View() {
        storage_test::put("/ext/square.json", lottie_test::square(Square{}));
        locked([&] {
            view = lottie_animation_alloc(root(GuiDisplayIdFront));
            EXPECT_STREQ(lv_obj_get_class(&view->base.base)->name, "widget-lottie-animation");
            ok = lottie_animation_set_source(view, "/ext/square.json");
            started = ruvo_get_tick();
        });
    }
    ~View() {
        locked([&] { lottie_animation_free(view); });
    }
};

TEST(LottieView, TheSquareAppearsAtItsColumnOnTheFrontDisplay) {
    View v;
    ASSERT_TRUE(v.ok);
    modules_test::refresh();
    EXPECT_EQ(view_column(v.view), 0);
    EXPECT_EQ(front_column(), 0);
    // 10 frames a second: 500 ms later the square stands at column 5.
    harness::advance(v.started + 520 - ruvo_get_tick());
    EXPECT_EQ(view_column(v.view), 5);
    modules_test::refresh();
    EXPECT_EQ(front_column(), 5);
    // Opaque white over black, exactly the 4x4 square.
    auto fb = modules_test::frame(GuiDisplayIdFront);
    int lit = 0;
    for (size_t i = 0; i < fb.size(); i += 3)
        lit += fb[i] == 0xFF && fb[i + 1] == 0xFF && fb[i + 2] == 0xFF;
    EXPECT_EQ(lit, 16);
}

TEST(LottieView, AFrameWhileTheGuiLockIsHeldElsewhereIsDroppedNotQueued) {
    View v;
    ASSERT_TRUE(v.ok);
    harness::advance(v.started + 150 - ruvo_get_tick());
    ASSERT_EQ(view_column(v.view), 1);
    // Another thread holds the GUI lock from +150 to +230; the frame due at +200 gives up at
    // +216.
    std::atomic<bool> done{false};
    struct Hold {
        std::atomic<bool>* done;
    } hold{&done};
    RuvoThread* holder = ruvo_thread_alloc_ex(
        "Holder",
        4096,
        [](void* c) -> int32_t {
            Hold* h = (Hold*)c;
            gui_lock(modules_test::g_gui);
            ruvo_delay_ms(80);
            gui_unlock(modules_test::g_gui);
            *h->done = true;
            return 0;
        },
        &hold
    );
    ruvo_thread_start(holder);
    harness::advance(v.started + 240 - ruvo_get_tick());
    ASSERT_TRUE(done);
    // Not queued: after the lock came free the view still shows the frame of +100.
    EXPECT_EQ(view_column(v.view), 1);
    harness::advance(v.started + 310 - ruvo_get_tick());
    EXPECT_EQ(view_column(v.view), 3);
    while (ruvo_thread_get_state(holder) != RuvoThreadStateStopped)
        harness::advance(1);
    ruvo_thread_free(holder);
}

TEST(LottieView, AMissingFileFailsAndFreeingWhilePlayingIsSafe) {
    locked([&] {
        LottieAnimation* view = lottie_animation_alloc(root(GuiDisplayIdFront));
        EXPECT_FALSE(lottie_animation_set_source(view, "/ext/none.json"));
        EXPECT_EQ(view->canvas_buf, nullptr);
        lottie_animation_free(view);
    });
    for (int i = 0; i < 3; i++) {
        View v;
        ASSERT_TRUE(v.ok);
        harness::advance(50 + 37 * i);
    }
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    modules_test::start();
    RuvoThread* thread = ruvo_thread_alloc_service("LottieSrv", 32768, lottie_srv, nullptr);
    ruvo_thread_start(thread);
    for (int i = 0; i < 1000 && !ruvo_record_exists(RECORD_LOTTIE); i++)
        harness::advance(1);
    const int result = RUN_ALL_TESTS();
    harness::reap_finished_threads();
    return result;
}
