/* The scene-application skeleton as an application runs it: a thread of its own, keys from the
 * GUI's Main layer, custom events, the loader's signals. */

#include "modules_test_env.h"

#include "scene_app.h"

#include <thread.h>

#include <atomic>

MODULES_TEST_DISPLAY_STUBS()

namespace {

using Strings = std::vector<std::string>;

// Shared by the scene handlers and the application's body, which record their steps in it; a test
// that compares the trace clears it first.
harness::Trace trace;

void scene_enter(uint32_t id) {
    trace.add("enter " + std::to_string(id));
}

void enter0(void*) {
    scene_enter(0);
}
void enter1(void*) {
    scene_enter(1);
}
void exit0(void*) {
    trace.add("exit 0");
}
void exit1(void*) {
    trace.add("exit 1");
}

// Lets event0 reach the scene manager. It holds the application started last, so the tests run one
// at a time.
SceneApp* g_app = nullptr;

/* Scene 0 goes to scene 1 on custom event 1; both record the custom events they get. */
bool event0(const SceneManagerEvent* event, void*) {
    if (event->type == SceneManagerEventTypeCustom) {
        trace.add("scene 0 event " + std::to_string(event->event));
        if (event->event == 1)
            scene_manager_next_scene(g_app->scene_manager, 1);
        return true;
    }
    // Back is refused here, which leaves the scene manager to go back a scene by itself.
    return false;
}
bool event1(const SceneManagerEvent* event, void*) {
    if (event->type == SceneManagerEventTypeCustom)
        trace.add("scene 1 event " + std::to_string(event->event));
    return event->type == SceneManagerEventTypeCustom;
}

const Scene scene0 = {enter0, exit0, event0, 0};
const Scene scene1 = {enter1, exit1, event1, 0};
const Scene* const scenes[] = {&scene0, &scene1};

/* An application over the skeleton on its own thread. */
class App {
  public:
    // Returns once the first scene has been entered, or fails after 2000 steps of the harness, so
    // a test can send events at once.
    explicit App(SceneAppBackRule rule) {
        // Both queues hold 8 entries, there are two scenes, and 112 is the event that AboutToExit
        // turns into.
        config_ = {"TestApp", 8, 8, scenes, 2, rule, 112};
        thread_ = ruvo_thread_alloc_ex("TestApp", 8192, body, this);
        ruvo_thread_start(thread_);
        for (int i = 0; i < 2000 && !running_; i++)
            harness::advance(1);
        EXPECT_TRUE(running_.load());
    }
    // An application still running is ended by the Exit signal, which also works under the back
    // rule that never ends it. The thread is freed only after it has stopped.
    ~App() {
        if (!ended())
            ruvo_thread_signal(thread_, RuvoSignalExit, nullptr);
        wait_end();
        ruvo_thread_free(thread_);
        harness::settle();
    }
    bool ended() {
        return ruvo_thread_get_state(thread_) == RuvoThreadStateStopped;
    }
    void wait_end() {
        for (int i = 0; i < 2000 && !ended(); i++)
            harness::advance(1);
        ASSERT_TRUE(ended());
    }
    RuvoThread* thread() const {
        return thread_;
    }
    SceneApp app_ = {};

  private:
    // The order matters at both ends. The first scene is entered before the loop runs. Afterwards
    // the scene manager is freed while the queues still exist, and the input callback is removed
    // before scene_app_deinit frees the queue it writes to. The GUI lock is held around both
    // changes to the layer.
    static int32_t body(void* context) {
        App* self = (App*)context;
        SceneApp* app = &self->app_;
        g_app = app;
        scene_app_init(app, &self->config_, self);
        gui_lock(modules_test::g_gui);
        scene_app_add_input_callback(app, modules_test::g_gui);
        gui_unlock(modules_test::g_gui);
        scene_app_subscribe(app);
        scene_manager_next_scene(app->scene_manager, 0);
        // Set after the first scene was entered, so "enter 0" is in the trace by the time the
        // constructor returns.
        self->running_ = true;
        scene_app_run(app);
        trace.add("loop ended");
        scene_app_free_scene_manager(app);
        gui_lock(modules_test::g_gui);
        scene_app_remove_input_callback(app);
        gui_unlock(modules_test::g_gui);
        scene_app_deinit(app);
        return 0;
    }
    SceneAppConfig config_;
    RuvoThread* thread_ = nullptr;
    std::atomic<bool> running_{false};
};

void custom(SceneApp* app, uint32_t event) {
    modules_test::run([&] { scene_app_send_custom_event(app, event); });
    // Gives the application's thread time to work off the event before the test goes on.
    harness::advance(20);
}

void key(InputKey k, InputType type) {
    modules_test::publish(k, type);
    harness::advance(20);
}

TEST(SceneApp, BackGoesDownTheScenesAndEndsTheApplicationAtTheFirst) {
    trace.clear();
    App app(SceneAppBackExitsWhenUnhandled);
    custom(&app.app_, 1);
    /* Only Short Back reaches the application's queue. */
    key(InputKeyBack, InputTypeLong);
    key(InputKeyOk, InputTypeShort);
    EXPECT_FALSE(app.ended());
    // From scene 1 this Back enters scene 0 again; the next one finds no scene below and stops the
    // loop.
    key(InputKeyBack, InputTypeShort);
    EXPECT_FALSE(app.ended());
    key(InputKeyBack, InputTypeShort);
    app.wait_end();
    // The last Back itself leaves scene 0, so "exit 0" comes before "loop ended".
    EXPECT_EQ(
        trace.get(),
        (Strings{"enter 0", "scene 0 event 1", "exit 0", "enter 1", "exit 1", "enter 0", "exit 0",
                 "loop ended"})
    );
}

TEST(SceneApp, BackNeverEndsAnApplicationThatStaysOnItsFirstScene) {
    trace.clear();
    App app(SceneAppBackBelowFirstSceneOnly);
    // Pressed on scene 0, this Back leaves nothing in the trace, and neither does the last of the
    // two below.
    key(InputKeyBack, InputTypeShort);
    custom(&app.app_, 1);
    key(InputKeyBack, InputTypeShort);
    key(InputKeyBack, InputTypeShort);
    EXPECT_FALSE(app.ended());
    // Compared before the destructor sends Exit, so neither "loop ended" nor a last "exit 0" is
    // expected.
    EXPECT_EQ(
        trace.get(),
        (Strings{"enter 0", "scene 0 event 1", "exit 0", "enter 1", "exit 1", "enter 0"})
    );
}

TEST(SceneApp, SignalsAboutToExitThenExit) {
    trace.clear();
    App app(SceneAppBackExitsWhenUnhandled);
    EXPECT_TRUE(ruvo_thread_signal(app.thread(), RuvoSignalAboutToExit, nullptr));
    harness::advance(20);
    // A signal the skeleton does not know is answered with false.
    EXPECT_FALSE(ruvo_thread_signal(app.thread(), RuvoSignalCustom, nullptr));
    EXPECT_TRUE(ruvo_thread_signal(app.thread(), RuvoSignalExit, nullptr));
    app.wait_end();
    // Exit stops the loop with scene 0 still current, so "exit 0" follows "loop ended": it comes
    // from freeing the scene manager.
    EXPECT_EQ(trace.get(), (Strings{"enter 0", "scene 0 event 112", "loop ended", "exit 0"}));
}

// The application is neither subscribed nor run, so nothing empties the queue and the counts are
// exact. Of 8 places the posts take five; the sixth finds 3 free, fewer than the reserve of 4, and
// is refused.
TEST(SceneApp, PostsThatMustNotWaitKeepRoomForTheOnesThatDo) {
    SceneAppConfig config = {"TestApp", 8, 8, scenes, 2, SceneAppBackExitsWhenUnhandled, 112};
    modules_test::LogCapture log;
    std::vector<bool> posted;
    modules_test::run([&] {
        SceneApp app = {};
        scene_app_init(&app, &config, nullptr);
        for (int i = 0; i < 6; i++)
            posted.push_back(scene_app_post_custom_event(&app, 200 + i));
        /* A put that finds four places or more leaves three for the sends that wait. */
        for (int i = 0; i < 3; i++)
            scene_app_send_custom_event(&app, 300 + i);
        // Five posts and three sends fill the 8 places; one more send would wait forever.
        EXPECT_EQ(ruvo_message_queue_get_space(app.event_queue), 0u);
        scene_app_free_scene_manager(&app);
        scene_app_deinit(&app);
    });
    EXPECT_EQ(posted, (std::vector<bool>{true, true, true, true, true, false}));
    EXPECT_EQ(log.lines("TestApp").size(), 0u) << "Debug records show only at level Debug";
}

} // namespace

MODULES_TEST_MAIN()
