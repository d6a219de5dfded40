/* The settings' models and the slider view. */

#include "modules_test_env.h"

#include "settings_i.h"
#include "slider_view_i.h"

MODULES_TEST_DISPLAY_STUBS()

/* Stand-ins of the services the models talk to. */
namespace {
// These globals keep their values from one test to the next, so a test that depends on them sets
// them first.
uint8_t g_back_brightness = 100, g_front_brightness = 100;
float g_volume = 1.0f;
// Records the writes to both displays in the order they come in; the volume is not recorded here.
std::vector<std::string> g_requests;
} // namespace

extern "C" {
void back_display_set_brightness(BackDisplaySrv*, uint8_t brightness) {
    g_back_brightness = brightness;
    g_requests.push_back("back " + std::to_string(brightness));
}
uint8_t back_display_get_brightness(BackDisplaySrv*) {
    return g_back_brightness;
}
void front_display_set_brightness(FrontDisplaySrv*, uint8_t brightness) {
    g_front_brightness = brightness;
    g_requests.push_back("front " + std::to_string(brightness));
}
void audio_set_volume(Audio*, float volume) {
    g_volume = volume;
}
float audio_get_volume(Audio*) {
    return g_volume;
}
}

namespace {

TEST(SettingsModels, SettersTalkToBothDisplaysAndTheAudio) {
    SettingsApp app = {};
    g_requests.clear();
    settings_brightness_set_auto_mode(&app);
    EXPECT_EQ(settings_brightness_get_mode(&app), SettingsBrightnessModeAuto);
    settings_brightness_set(&app, 50);
    EXPECT_EQ(settings_brightness_get_mode(&app), SettingsBrightnessModeManual);
    EXPECT_EQ(settings_brightness_get(&app), 50);
    // Automatic mode sends 255 to both displays. The level 50 becomes 47 on the back, from 100 *
    // 45 / 95, and 60 on the front, from 25 + 75 * 45 / 95. The back display comes first each
    // time.
    EXPECT_EQ(
        g_requests, (std::vector<std::string>{"back 255", "front 255", "back 47", "front 60"})
    );
    settings_volume_set(&app, 55);
    EXPECT_FLOAT_EQ(g_volume, 0.55f);
    EXPECT_EQ(settings_volume_get(&app), 55);
}

// Checks both ends and two values that do not divide evenly: 55 gives 100 * 50 / 95 = 52 on the
// back and 25 + 39 = 64 on the front, both rounded down.
TEST(SettingsModels, BrightnessFromModel) {
    struct Case {
        uint8_t model, back, front;
    };
    for (const Case& c :
         {Case{5, 0, 25}, Case{50, 47, 60}, Case{100, 100, 100}, Case{55, 52, 64}}) {
        EXPECT_EQ(settings_brightness_from_model(c.model, 0, 100), c.back) << int(c.model);
        EXPECT_EQ(settings_brightness_from_model(c.model, 25, 100), c.front) << int(c.model);
    }
}

TEST(SettingsModels, BrightnessToModel) {
    struct Case {
        uint8_t brightness, model;
    };
    // 254 lies above the range and is clamped to 100. 52 gives x = 49, which the rounding up to
    // the next step turns into 55.
    for (const Case& c : {Case{0, 5}, Case{47, 50}, Case{100, 100}, Case{254, 100}, Case{52, 55}})
        EXPECT_EQ(settings_brightness_to_model(c.brightness, 0, 100), c.model) << int(c.brightness);
    /* An empty range and a value below it. */
    EXPECT_EQ(settings_brightness_to_model(60, 60, 60), 5);
    // 10 is first raised to the minimum of 25, so its offset is 0 and the result is the lowest
    // model value.
    EXPECT_EQ(settings_brightness_to_model(10, 25, 100), 5);
    /* Every model value survives the way through the back display. */
    for (int m = 5; m <= 100; m += 5)
        EXPECT_EQ(
            settings_brightness_to_model(settings_brightness_from_model(m, 0, 100), 0, 100), m
        );
}

// 0.5499999 covers a float just under a whole percent, and 0.01 shows that the smallest audible
// step is rounded up to 5 and not down to silence.
TEST(SettingsModels, Volume) {
    struct Case {
        float volume;
        uint8_t model;
    };
    for (const Case& c :
         {Case{0.5499999f, 55}, Case{0.0f, 0}, Case{1.0f, 100}, Case{0.95f, 95}, Case{0.01f, 5}})
        EXPECT_EQ(settings_volume_to_model(c.volume), c.model) << c.volume;
    for (int m = 0; m <= 100; m += 5)
        EXPECT_EQ(settings_volume_to_model(settings_volume_from_model(m)), m);
}

// One value beyond each limit. The checks fail before a service is called, and the death happens
// in a child process, so the test itself goes on.
TEST(SettingsModelsDeathTest, OutOfRangeSettersStopTheSystem) {
    SettingsApp app = {};
    EXPECT_DEATH(settings_volume_set(&app, 101), "ruvo_check failed");
    EXPECT_DEATH(settings_brightness_set(&app, 4), "ruvo_check failed");
    EXPECT_DEATH(settings_brightness_set(&app, 101), "ruvo_check failed");
}

/* A slider on the front root, with a recording callback. */
class Slider : public ::testing::Test {
  protected:
    void SetUp() override {
        modules_test::locked([&] {
            slider_ = slider_view_alloc(modules_test::root(GuiDisplayIdFront));
            slider_view_set_range(slider_, 0, 100);
            slider_view_set_step(slider_, 5);
            slider_view_set_suffix(slider_, "%");
            slider_view_add_level_image(slider_, 1, "/ext/on.bin");
            slider_view_add_level_image(slider_, 0, "/ext/off.bin");
            // A lambda without captures converts to the plain C callback; the fixture travels as
            // the context, so calls_ collects the reported values.
            slider_view_set_callback(
                slider_,
                [](int32_t value, void* context) { ((Slider*)context)->calls_.push_back(value); },
                this
            );
        });
    }
    void TearDown() override {
        modules_test::locked([&] { slider_view_free(slider_); });
    }
    // Sends one event through the slider's base widget and returns whether it was consumed, which
    // is how the tests tell a step from an ignored key.
    bool key(InputKey key, InputType type = InputTypeShort) {
        bool consumed = false;
        modules_test::locked([&] {
            InputEvent event = {};
            event.key = key;
            event.type = type;
            consumed = widget_input(slider_view_get_base(slider_), &event);
        });
        return consumed;
    }
    void set(int32_t value) {
        modules_test::locked([&] { slider_view_set_value(slider_, value); });
    }
    std::string text() {
        std::string out;
        // The text is copied into the string inside the locked section, because LVGL returns a
        // pointer to the label's own buffer.
        modules_test::locked([&] { out = lv_label_get_text(slider_->value_label); });
        return out;
    }
    /* 1 for the "on" picture, 0 for "off", -1 for none. */
    int active() {
        // Besides finding the active picture, this checks on every call that it is visible and
        // that all the others are hidden.
        int out = -1;
        modules_test::locked([&] {
            for (uint32_t i = 0; i < slider_->level_images.count; i++)
                if (slider_->active_image == slider_->level_images.items[i].image) {
                    EXPECT_FALSE(lv_obj_has_flag(slider_->active_image, LV_OBJ_FLAG_HIDDEN));
                    out = slider_->level_images.items[i].level;
                } else {
                    EXPECT_TRUE(
                        lv_obj_has_flag(slider_->level_images.items[i].image, LV_OBJ_FLAG_HIDDEN)
                    );
                }
        });
        return out;
    }
    bool disabled(bool right) {
        bool out = false;
        modules_test::locked([&] {
            out = lv_obj_has_state(
                right ? slider_->right_arrow_label : slider_->left_arrow_label, LV_STATE_DISABLED
            );
        });
        return out;
    }
    SliderView* slider_ = nullptr;
    std::vector<int32_t> calls_;
};

// A single press must give one callback with the new value, while setting the value from code
// gives none.
TEST_F(Slider, UpStepsOnceWithOneCallback) {
    set(55);
    EXPECT_TRUE(calls_.empty()) << "setting the value calls nobody";
    EXPECT_EQ(text(), "55%");
    EXPECT_TRUE(key(InputKeyUp));
    EXPECT_EQ(calls_, (std::vector<int32_t>{60}));
    EXPECT_EQ(text(), "60%");
}

// At either end the arrow is disabled and the key is left unconsumed, so others can still use it,
// and no callback is made.
TEST_F(Slider, EndsAreNotConsumed) {
    set(100);
    EXPECT_TRUE(disabled(true));
    EXPECT_FALSE(disabled(false));
    EXPECT_FALSE(key(InputKeyUp));
    set(0);
    EXPECT_TRUE(disabled(false));
    EXPECT_FALSE(key(InputKeyDown));
    EXPECT_TRUE(calls_.empty());
    /* Only Short events step. */
    EXPECT_FALSE(key(InputKeyUp, InputTypeLong));
    // OK is not consumed either; the Sound scene relies on its own input callback for that key.
    EXPECT_FALSE(key(InputKeyOk));
    EXPECT_TRUE(calls_.empty());
}

// Walks 10, 5, 0 and back to 5. The picture registered for level 1 must hold at 5 and give way
// only at 0.
TEST_F(Slider, LevelPictureIsOffExactlyAtZero) {
    set(10);
    EXPECT_EQ(active(), 1);
    EXPECT_TRUE(key(InputKeyDown));
    EXPECT_EQ(active(), 1);
    EXPECT_TRUE(key(InputKeyDown));
    EXPECT_EQ(active(), 0);
    EXPECT_EQ(text(), "0%");
    EXPECT_TRUE(key(InputKeyUp));
    EXPECT_EQ(active(), 1);
    EXPECT_EQ(calls_, (std::vector<int32_t>{5, 0, 5}));
}

TEST_F(Slider, RangeStepAndSuffix) {
    modules_test::locked([&] {
        slider_view_set_range(slider_, 10, 20);
        slider_view_set_step(slider_, 7);
        slider_view_set_suffix(slider_, NULL);
    });
    // The new minimum of 10 pulls the value up, and a null suffix leaves the bare number.
    EXPECT_EQ(text(), "10") << "the value was clamped into the new range";
    EXPECT_TRUE(key(InputKeyUp));
    EXPECT_TRUE(key(InputKeyUp));
    // From 10 a step of 7 gives 17; the next would be 24 and is cut to 20, yet still counts as a
    // change and is reported.
    EXPECT_EQ(calls_, (std::vector<int32_t>{17, 20})) << "the last step stops at the maximum";
    set(-5);
    EXPECT_EQ(text(), "10");
    modules_test::locked([&] { slider_view_set_suffix(slider_, " dB"); });
    EXPECT_EQ(text(), "10 dB");
}

// Covers a minimum above the maximum, a step of zero and a null path. The slider survives for the
// final free because each death happens in a child process.
TEST(SliderDeathTest, BadRangeStepAndPathStopTheSystem) {
    SliderView* slider = nullptr;
    modules_test::locked([&] { slider = slider_view_alloc(modules_test::root(GuiDisplayIdBack)); });
    EXPECT_DEATH(slider_view_set_range(slider, 5, 4), "ruvo_check failed");
    EXPECT_DEATH(slider_view_set_step(slider, 0), "ruvo_check failed");
    EXPECT_DEATH(slider_view_add_level_image(slider, 0, NULL), "ruvo_check failed");
    modules_test::locked([&] { slider_view_free(slider); });
}

} // namespace

MODULES_TEST_MAIN()
