/* Scene manager: scripts of operations, each with the trace of handler calls and results it
 * must give. */

#include "scene_manager.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// Valid scene ids run from 0 to 3, so kScenes itself is the smallest id out of range; the death
// test uses it that way.
constexpr uint32_t kScenes = 4;

// The context given to scene_manager_alloc, which each handler casts back from void*. The handlers
// and run() append to the same trace, so the order of its lines is the order in which things
// happened.
struct App {
    std::vector<std::string> trace;
    // With all flags false, a handler reports its event as unhandled until the script says
    // "consume N". A flag is never cleared again within a script.
    bool consume[kScenes] = {};
};

template <uint32_t Id>
void on_enter(void* context) {
    static_cast<App*>(context)->trace.push_back("enter " + std::to_string(Id));
}

template <uint32_t Id>
void on_exit(void* context) {
    static_cast<App*>(context)->trace.push_back("exit " + std::to_string(Id));
}

// The event is traced before the answer is given, so the trace shows which scene was asked even
// when it declines.
template <uint32_t Id>
bool on_event(const SceneManagerEvent* event, void* context) {
    App* app = static_cast<App*>(context);
    std::string kind = event->type == SceneManagerEventTypeBack ? "back" : "custom";
    app->trace.push_back(
        "event " + std::to_string(Id) + " " + kind + " " + std::to_string(event->event)
    );
    return app->consume[Id];
}

/* Scene 3 has no data block. */
const Scene kScene0 = {on_enter<0>, on_exit<0>, on_event<0>, 16};
const Scene kScene1 = {on_enter<1>, on_exit<1>, on_event<1>, 4};
const Scene kScene2 = {on_enter<2>, on_exit<2>, on_event<2>, 64};
const Scene kScene3 = {on_enter<3>, on_exit<3>, on_event<3>, 0};
const Scene* const kTable[kScenes] = {&kScene0, &kScene1, &kScene2, &kScene3};

/* Words: "next N", "prev", "back", "custom N", "search N", "consume N", "free". Results of the
 * calls that return bool are traced as "= true" / "= false"; the stack comes out as
 * "stack ..." after "top". */
std::vector<std::string> run(const std::string& script) {
    App app;
    SceneManager* manager = scene_manager_alloc(kTable, kScenes, &app);
    std::istringstream words(script);
    std::string word;
    // The value is computed before this runs, so the lines of handlers called on the way come
    // before the result: "prev" from scene 1 to scene 0 gives "exit 1", "enter 0", "= true".
    auto result = [&](bool value) { app.trace.push_back(value ? "= true" : "= false"); };
    // A missing or malformed number yields 0 and leaves the stream failed, which also ends the
    // loop below.
    auto number = [&] {
        uint32_t n = 0;
        words >> n;
        return n;
    };
    while (words >> word) {
        if (word == "next") {
            scene_manager_next_scene(manager, number());
        } else if (word == "prev") {
            result(scene_manager_previous_scene(manager));
        } else if (word == "back") {
            result(scene_manager_handle_back_event(manager));
        } else if (word == "custom") {
            result(scene_manager_handle_custom_event(manager, number()));
        } else if (word == "search") {
            result(scene_manager_search_and_switch_to_previous_scene(manager, number()));
        } else if (word == "consume") {
            // N indexes the array directly and must be below kScenes.
            app.consume[number()] = true;
        } else if (word == "top") {
            app.trace.push_back("top " + std::to_string(scene_manager_get_current_scene_id(manager)));
        } else if (word == "free") {
            scene_manager_free(manager);
            // Clearing the pointer keeps the cleanup after the loop from freeing twice. No later
            // word of the script may use the manager.
            manager = nullptr;
        } else {
            ADD_FAILURE() << "bad word " << word;
        }
    }
    if (manager) {
        // The marker separates what the script caused from what freeing causes: "next 1 custom 3"
        // ends with "--", "exit 1". A script that says "free" itself gets no marker.
        app.trace.push_back("--");
        scene_manager_free(manager);
    }
    // The trace is returned only after the free, so it includes the exit of a scene that was still
    // current.
    return app.trace;
}

struct Script {
    const char* script;
    std::vector<std::string> trace;
};

TEST(SceneManager, ScriptsGiveTheirTraces) {
    // In the second script the first Back is declined by scene 2, so the manager pops to scene 0
    // and returns true. The second is declined by scene 0 with nothing beneath it: scene 0 exits,
    // the result is false, and the stack is empty, so nothing follows "--".
    const std::vector<Script> scripts = {
        {"", {"--"}},
        {"next 0 next 2 back back",
         {"enter 0", "exit 0", "enter 2", "event 2 back 0", "exit 2", "enter 0", "= true",
          "event 0 back 0", "exit 0", "= false", "--"}},
        {"next 0 next 1 next 2 next 1 next 3 search 1 top",
         {"enter 0", "exit 0", "enter 1", "exit 1", "enter 2", "exit 2", "enter 1", "exit 1",
          "enter 3", "exit 3", "enter 1", "= true", "top 1", "--", "exit 1"}},
        /* After the search the stack is [0, 1, 2, 1]: going back walks 2, 1, 0. */
        {"next 0 next 1 next 2 next 1 next 3 search 1 prev top prev top prev top",
         {"enter 0", "exit 0", "enter 1", "exit 1", "enter 2", "exit 2", "enter 1", "exit 1",
          "enter 3", "exit 3", "enter 1", "= true", "exit 1", "enter 2", "= true", "top 2",
          "exit 2", "enter 1", "= true", "top 1", "exit 1", "enter 0", "= true", "top 0", "--",
          "exit 0"}},
        {"next 0 next 1 next 2 free",
         {"enter 0", "exit 0", "enter 1", "exit 1", "enter 2", "exit 2"}},
        {"custom 7 back prev search 1", {"= false", "= false", "= false", "= false", "--"}},
        {"consume 2 next 2 back custom 9 top",
         {"enter 2", "event 2 back 0", "= true", "event 2 custom 9", "= true", "top 2", "--",
          "exit 2"}},
        {"next 1 custom 3", {"enter 1", "event 1 custom 3", "= false", "--", "exit 1"}},
        {"next 1 prev prev", {"enter 1", "exit 1", "= false", "= false", "--"}},
        /* The newest entry of the id is the one kept. */
        {"next 1 next 0 next 1 next 2 search 1 prev top",
         {"enter 1", "exit 1", "enter 0", "exit 0", "enter 1", "exit 1", "enter 2", "exit 2",
          "enter 1", "= true", "exit 1", "enter 0", "= true", "top 0", "--", "exit 0"}},
        /* Searching for the top's own id finds it further down. */
        {"next 2 next 0 next 2 search 2 prev",
         {"enter 2", "exit 2", "enter 0", "exit 0", "enter 2", "exit 2", "enter 2", "= true",
          "exit 2", "= false", "--"}},
    };
    for (const Script& s : scripts) {
        // EXPECT lets the remaining scripts run after a mismatch, and the script text identifies
        // the one that failed.
        EXPECT_EQ(run(s.script), s.trace) << s.script;
    }
}

// Handlers receive only the context, so the manager must be stored here before the first scene is
// entered for data_enter to ask for its block.
struct DataApp {
    SceneManager* manager = nullptr;
    std::vector<std::vector<uint8_t>> seen; /* each block as its scene's enter found it */
};

void data_enter(void* context) {
    DataApp* app = static_cast<DataApp*>(context);
    uint8_t* data = (uint8_t*)scene_manager_get_current_scene_data(app->manager);
    // The block is copied before it is changed, so each entry shows what earlier visits left. The
    // 16 must match the data size in kDataScene.
    app->seen.emplace_back(data, data + 16);
    // The first byte counts visits and the last is a fixed mark, so both ends of the block are
    // seen to persist.
    data[0]++;
    data[15] = 0xA5;
}

const Scene kDataScene = {data_enter, nullptr, nullptr, 16};
const Scene kPlainScene = {nullptr, nullptr, nullptr, 0};
const Scene* const kDataTable[] = {&kDataScene, &kPlainScene};

// Scene 0 is entered three times: first by next, then by Back from scene 1, then by next on top of
// itself. All three visits must see one block, zeroed only before the first.
TEST(SceneManager, DataBlocksAreZeroFilledAndBelongToTheSceneId) {
    DataApp app;
    app.manager = scene_manager_alloc(kDataTable, 2, &app);
    scene_manager_next_scene(app.manager, 0);
    scene_manager_next_scene(app.manager, 1);
    // Scene 1 declares a data size of 0, so it has no block to return.
    EXPECT_EQ(scene_manager_get_current_scene_data(app.manager), nullptr);
    /* Handlers that are not set are skipped; an unanswered Back pops. */
    EXPECT_FALSE(scene_manager_handle_custom_event(app.manager, 1));
    EXPECT_TRUE(scene_manager_handle_back_event(app.manager));
    scene_manager_next_scene(app.manager, 0); /* a second stack entry of scene 0 */
    // The checks below read only the copies in app.seen, which remain valid once the manager is
    // gone.
    scene_manager_free(app.manager);

    std::vector<uint8_t> first(16, 0);
    std::vector<uint8_t> later(16, 0);
    later[15] = 0xA5;
    // ASSERT stops the test here on a wrong count, since the indexing below would otherwise run
    // out of bounds.
    ASSERT_EQ(app.seen.size(), 3u);
    EXPECT_EQ(app.seen[0], first);
    // The second visit finds the counter at 1 and the third at 2, each with the mark from the
    // visit before.
    later[0] = 1;
    EXPECT_EQ(app.seen[1], later);
    later[0] = 2;
    EXPECT_EQ(app.seen[2], later);
}

// Each EXPECT_DEATH statement runs in a child process, so the manager in this process is untouched
// and its stack is still empty for the two getter checks.
TEST(SceneManagerDeathTest, MisuseStopsTheSystem) {
    App app;
    SceneManager* manager = scene_manager_alloc(kTable, kScenes, &app);
    EXPECT_DEATH(scene_manager_next_scene(manager, kScenes), "ruvo_check failed");
    EXPECT_DEATH(scene_manager_get_current_scene_id(manager), "ruvo_check failed");
    EXPECT_DEATH(scene_manager_get_current_scene_data(manager), "ruvo_check failed");
    EXPECT_DEATH(scene_manager_alloc(kTable, 0, &app), "ruvo_check failed");
    EXPECT_DEATH(scene_manager_next_scene(nullptr, 0), "ruvo_check failed");
    scene_manager_next_scene(manager, 0);
    // The stack is now [0, 2], with scene 2 on top.
    scene_manager_next_scene(manager, 2);
    /* Scene 1 is not on the stack below the top. */
    EXPECT_DEATH(scene_manager_search_and_switch_to_previous_scene(manager, 1), "ruvo_check failed");
    scene_manager_free(manager);
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // This style runs the binary again for each death test instead of only forking. Setting it
    // after InitGoogleTest makes it override a value from the command line.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return RUN_ALL_TESTS();
}
