/* The custom status application on the real GUI: the Start scene's slide by the direction of
 * the last switch move, and the status lights of the Timer scene. The desktop and the status
 * lights are stand-ins that answer a chosen direction and keep the commands sent. */

#include "modules_test_env.h"

#include "custom_i.h"

#include <atomic>
#include <cstdlib>
#include <vector>

MODULES_TEST_DISPLAY_STUBS()

using modules_test::locked;
using modules_test::run;

namespace {

std::atomic<int> g_direction{DesktopSwitchDirectionUp};
std::mutex g_lights_mutex;
std::vector<StatusLightsCommand> g_lights;
int g_desktop, g_status_lights, g_audio; // the stand-in records' data

} // namespace

extern "C" {

DesktopSwitchDirection desktop_get_switch_direction(Desktop* desktop) {
    EXPECT_EQ((void*)desktop, (void*)&g_desktop);
    return (DesktopSwitchDirection)g_direction.load();
}

void status_lights_send_command(StatusLights* status_lights, const StatusLightsCommand* command) {
    EXPECT_EQ((void*)status_lights, (void*)&g_status_lights);
    std::lock_guard<std::mutex> guard(g_lights_mutex);
    g_lights.push_back(*command);
}
}

namespace {

class CustomAppTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        run([] {
            ruvo_record_create(RECORD_DESKTOP, &g_desktop);
            ruvo_record_create(RECORD_STATUS_LIGHTS, &g_status_lights);
            ruvo_record_create(RECORD_AUDIO, &g_audio);
        });
    }

    void SetUp() override {
        {
            std::lock_guard<std::mutex> guard(g_lights_mutex);
            g_lights.clear();
        }
    }

    void TearDown() override {
        if (app_)
            run([this] { custom_free(app_); });
        app_ = nullptr;
    }

    void alloc(DesktopSwitchDirection direction) {
        g_direction = direction;
        run([this] { app_ = custom_alloc(); });
        ASSERT_NE(app_, nullptr);
    }

    int32_t translate_x() {
        int32_t x = 0;
        locked([&] { x = lv_obj_get_style_translate_x(&app_->front_window->base, LV_PART_MAIN); });
        return x;
    }

    /* The scene manager's calls, on a firmware thread as the application thread makes them. */
    void custom_event(uint32_t id) {
        run([&] { scene_manager_handle_custom_event(custom_scene_manager(app_), id); });
    }
    void back() {
        run([&] { scene_manager_handle_back_event(custom_scene_manager(app_)); });
    }
    uint32_t current_scene() {
        uint32_t id = 0;
        run([&] { id = scene_manager_get_current_scene_id(custom_scene_manager(app_)); });
        return id;
    }

    std::vector<StatusLightsCommand> lights() {
        std::lock_guard<std::mutex> guard(g_lights_mutex);
        return g_lights;
    }

    CustomApp* app_ = nullptr;
};

struct SlideCase {
    DesktopSwitchDirection direction;
    int32_t enter_halfway; /* 135 ms slide from +-8 to 0 */
    int32_t exit_end;
};

TEST_F(CustomAppTest, StartSlidesByTheSwitchDirectionOnTheFirstEntryOnly) {
    const SlideCase cases[] = {
        {DesktopSwitchDirectionUp, 4, -8},
        {DesktopSwitchDirectionDown, -4, 8},
    };
    for (const SlideCase& c : cases) {
        SCOPED_TRACE(c.direction);
        alloc(c.direction);
        harness::advance(67);
        EXPECT_NEAR(translate_x(), c.enter_halfway, 1);
        harness::advance(200);
        EXPECT_EQ(translate_x(), 0);

        /* Setup and back: no slide on the second entry. */
        custom_event(1);
        EXPECT_EQ(current_scene(), (uint32_t)CustomAppSceneIdSetup);
        back();
        EXPECT_EQ(current_scene(), (uint32_t)CustomAppSceneIdStart);
        harness::advance(1);
        EXPECT_EQ(translate_x(), 0);
        harness::advance(67);
        EXPECT_EQ(translate_x(), 0);

        /* AboutToExit slides out from 0 the other way. */
        custom_event(CustomCustomEventAboutToExit);
        harness::advance(67);
        EXPECT_NEAR(translate_x(), c.exit_end / 2, 1);
        harness::advance(200);
        EXPECT_EQ(translate_x(), c.exit_end);
        TearDown();
    }
}

TEST_F(CustomAppTest, TimerSceneLightsRedAndLeavingTurnsThemOff) {
    alloc(DesktopSwitchDirectionUp);
    ASSERT_EQ(lights().size(), 1U);
    EXPECT_EQ(lights()[0].preset, StatusLightsPresetOff);

    custom_event(0); /* START */
    EXPECT_EQ(current_scene(), (uint32_t)CustomAppSceneIdTimer);
    ASSERT_EQ(lights().size(), 2U);
    EXPECT_EQ(lights()[1].preset, StatusLightsPresetStaticColor);
    EXPECT_EQ(lights()[1].color.r, 150);
    EXPECT_EQ(lights()[1].color.g, 0);
    EXPECT_EQ(lights()[1].color.b, 0);

    /* Other custom events are not the Timer scene's. */
    custom_event(1);
    EXPECT_EQ(current_scene(), (uint32_t)CustomAppSceneIdTimer);

    back();
    EXPECT_EQ(current_scene(), (uint32_t)CustomAppSceneIdStart);
    ASSERT_EQ(lights().size(), 3U);
    EXPECT_EQ(lights()[2].preset, StatusLightsPresetOff);
}

TEST_F(CustomAppTest, SetupThemeAndBackStepByStep) {
    alloc(DesktopSwitchDirectionUp);
    custom_event(1); /* SETUP */
    EXPECT_EQ(current_scene(), (uint32_t)CustomAppSceneIdSetup);
    custom_event(0); /* Theme */
    EXPECT_EQ(current_scene(), (uint32_t)CustomAppSceneIdSetupTheme);
    back();
    EXPECT_EQ(current_scene(), (uint32_t)CustomAppSceneIdSetup);
    back();
    EXPECT_EQ(current_scene(), (uint32_t)CustomAppSceneIdStart);
    /* Back on Start is not consumed: the scene manager has no scene left. */
    bool consumed = true;
    run([&] { consumed = scene_manager_handle_back_event(custom_scene_manager(app_)); });
    EXPECT_FALSE(consumed);
}

} // namespace

MODULES_TEST_MAIN()
