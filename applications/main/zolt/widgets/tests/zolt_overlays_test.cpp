/* The focus timer's overlays, state word and animated menu on the real GUI: pictures taken
 * from the front frame buffer at chosen moments, widths and ranges from the rules. */

#include "modules_test_env.h"

#include "anim_menu_i.h"
#include "pause_overlay_i.h"
#include "timer_indicator_i.h"
#include "transition_overlay_i.h"

#include <string>
#include <vector>

MODULES_TEST_DISPLAY_STUBS()

using modules_test::locked;
using modules_test::refresh;
using modules_test::root;

namespace {

/* A .anim of `frames` frames of one colour each (`colour(i)`, 0xRRGGBB) in the test medium. */
void put_anim(const char* path, uint32_t w, uint32_t h, uint32_t frames, uint32_t (*colour)(uint32_t)) {
    // The header is seven 32-bit words, lowest byte first, so a width of 72 goes out as 48 00 00
    // 00 in hex.
    std::string file;
    auto word = [&](uint32_t v) {
        for (int i = 0; i < 4; i++)
            file.push_back((char)(v >> (8 * i)));
    };
    for (uint32_t v : {105u, 0u, 30u, 3u, w, h, frames})
        word(v);
    // Pixels follow uncompressed, frame after frame, with blue first in each group of three bytes.
    // A 72x16 frame takes 72 * 16 * 3 = 3456 bytes.
    for (uint32_t f = 0; f < frames; f++) {
        const uint32_t c = colour(f);
        for (uint32_t p = 0; p < w * h; p++) {
            file.push_back((char)(c & 0xFF));
            file.push_back((char)((c >> 8) & 0xFF));
            file.push_back((char)((c >> 16) & 0xFF));
        }
    }
    storage_test::put(path, file);
}

// The frame number is ignored and all frames look alike: the tests that use it check ranges,
// widths and positions, not the picture.
uint32_t grey(uint32_t) {
    return 0x404040;
}

/* r, g, b of a front pixel. */
struct Rgb {
    int r, g, b;
};

// Takes a fresh copy of the frame at each call, so it shows what was drawn last, not what is about
// to be drawn. Rows are 72 pixels of 3 bytes, blue first, hence the reversed order in the result.
// Pixel (30, 8) starts at byte (8 * 72 + 30) * 3 = 1818.
Rgb front_pixel(int x, int y) {
    const std::vector<uint8_t> fb = modules_test::frame(GuiDisplayIdFront);
    const uint8_t* p = &fb[(size_t)(y * 72 + x) * 3];
    return {p[2], p[1], p[0]};
}

// Touches the widget tree directly, so it is called inside locked(). The theme's styles go first,
// as a border or padding from them would change the colour of some pixels. The caller deletes the
// block.
lv_obj_t* block(uint32_t colour) {
    lv_obj_t* o = lv_obj_create(&root(GuiDisplayIdFront)->base);
    lv_obj_remove_style_all(o);
    lv_obj_set_size(o, 72, 16);
    lv_obj_set_style_bg_color(o, lv_color_hex(colour), LV_PART_MAIN);
    lv_obj_set_style_bg_opa(o, LV_OPA_COVER, LV_PART_MAIN);
    return o;
}

// Two stretches of 200 ms: black is reached at 200 ms and the run is over by 400 ms. The waits in
// the colour test depend on these numbers.
TransitionOverlayPreset colour_preset() {
    TransitionOverlayPreset p{};
    p.type = TransitionOverlayTypeColor;
    p.blend_mode = TransitionOverlayBlendModeNormal;
    p.timings = {200, 200};
    p.effect = TransitionOverlayEffectNone;
    p.color = Color{0, 0, 0};
    return p;
}

// A start without an earlier show must neither make the overlay visible nor leave an animation on
// it. The null callback lets lv_anim_get() match whichever animation has the overlay as its
// variable. Visibility is checked again after a refresh, to catch a change that comes late.
TEST(TransitionOverlay, StartedWithoutShowDoesNothing) {
    TransitionOverlay* overlay = nullptr;
    const TransitionOverlayPreset preset = colour_preset();
    locked([&] {
        overlay = transition_overlay_alloc(root(GuiDisplayIdFront));
        EXPECT_STREQ(lv_obj_get_class(&overlay->base.base)->name, "widget-transition-overlay");
        transition_overlay_set_preset(overlay, &preset);
        transition_overlay_start(overlay);
        EXPECT_FALSE(widget_is_visible(&overlay->base));
        EXPECT_EQ(lv_anim_get(overlay, nullptr), nullptr);
    });
    refresh();
    locked([&] {
        EXPECT_FALSE(widget_is_visible(&overlay->base));
        transition_overlay_free(overlay);
    });
}

/* The old picture stays frozen over the new one, fades to black at the top of the run and
 * reveals the new picture on the way back. */
TEST(TransitionOverlay, DefaultColourShowsOldBlackThenNew) {
    lv_obj_t* old_scene = nullptr;
    lv_obj_t* new_scene = nullptr;
    TransitionOverlay* overlay = nullptr;
    const TransitionOverlayPreset preset = colour_preset();
    // Red has to be drawn before the overlay is shown, or there would be no old picture to freeze.
    locked([&] { old_scene = block(0xFF0000); });
    refresh();
    locked([&] {
        overlay = transition_overlay_alloc(root(GuiDisplayIdFront));
        transition_overlay_set_preset(overlay, &preset);
        transition_overlay_show(overlay);
        // The scenes are swapped while the overlay covers them, so red on the screen after this
        // can come from the frozen picture alone.
        lv_obj_delete(old_scene);
        new_scene = block(0x00FF00);
        // A new child is drawn above its older siblings, so without this the green block would
        // cover the overlay and red would not be seen.
        lv_obj_move_background(new_scene);
    });
    refresh();
    Rgb p = front_pixel(30, 8);
    EXPECT_EQ(p.r, 255);
    EXPECT_EQ(p.g, 0);
    locked([&] { transition_overlay_start(overlay); });
    // The end of the first 200 ms, where both scenes are blacked out. The limit of 24 instead of 0
    // allows for the picture being a frame away from full black.
    harness::advance(200);
    p = front_pixel(30, 8);
    EXPECT_LT(p.r, 24);
    EXPECT_LT(p.g, 24);
    // The second stretch is 200 ms; the other 40 ms leave time for the last frame to be drawn and
    // the overlay to hide.
    harness::advance(240);
    p = front_pixel(30, 8);
    EXPECT_EQ(p.r, 0);
    EXPECT_EQ(p.g, 255);
    locked([&] {
        EXPECT_FALSE(widget_is_visible(&overlay->base));
        // Hiding is done on the overlay alone: its snapshot image still reports itself visible.
        EXPECT_TRUE(widget_is_visible(snap_image_get_base(overlay->snap)));
        transition_overlay_free(overlay);
        lv_obj_delete(new_scene);
    });
}

TEST(TransitionOverlay, PressPushesTheWidgetDownAndBack) {
    const char* path = "/ext/test_mask_72x16.anim";
    put_anim(path, 72, 16, 30, grey);
    TransitionOverlay* overlay = nullptr;
    Widget* pressed = nullptr;
    TransitionOverlayPreset preset{};
    preset.type = TransitionOverlayTypeMask;
    preset.blend_mode = TransitionOverlayBlendModeAdd;
    preset.timings = {100, 300};
    preset.effect = TransitionOverlayEffectPress;
    preset.file_path = path;
    locked([&] {
        // The pressed widget and the overlay are siblings under the front root, and the overlay is
        // told which widget to push before it is shown and started.
        pressed = widget_alloc(root(GuiDisplayIdFront));
        overlay = transition_overlay_alloc(root(GuiDisplayIdFront));
        transition_overlay_set_pressed_widget(overlay, pressed);
        transition_overlay_set_preset(overlay, &preset);
        transition_overlay_show(overlay);
        transition_overlay_start(overlay);
    });
    int32_t lowest = 0;
    // The push is a passing peak, so its depth is sampled every 10 ms and the largest value kept;
    // one look at a guessed moment could miss it. The style value is read because it needs no
    // layout update.
    for (int t = 0; t < 300; t += 10) {
        harness::advance(10);
        locked([&] { lowest = std::max(lowest, lv_obj_get_style_y(&pressed->base, LV_PART_MAIN)); });
    }
    // 500 ms have now passed, beyond the 100 + 300 ms of the preset, so the widget must be back at
    // 0 and the overlay hidden.
    harness::advance(200);
    locked([&] {
        EXPECT_EQ(lowest, TRANSITION_OVERLAY_PRESS_PX);
        EXPECT_EQ(lv_obj_get_style_y(&pressed->base, LV_PART_MAIN), 0);
        EXPECT_FALSE(widget_is_visible(&overlay->base));
        // The overlay goes first, as it was given a pointer to the pressed widget.
        transition_overlay_free(overlay);
        widget_free(pressed);
    });
}

// Runs a body that is expected to end the process, inside the child process of a death test. The
// lock is taken by hand and not given back, since nothing runs after a failed check. If the body
// does return, EXPECT_DEATH reports the test as failed.
void die_in_gui(const std::function<void()>& body) {
    modules_test::run([&] {
        gui_lock(modules_test::g_gui);
        body();
    });
}

TEST(TransitionOverlayDeathTest, MaskWithNormalBlendingStopsTheSystem) {
    const char* path = "/ext/test_mask_72x16.anim";
    put_anim(path, 72, 16, 30, grey);
    // The death may come from any of the calls in the block; the test settles that a mask with
    // normal blending does not get through to the end, not which call refuses it.
    EXPECT_DEATH(
        die_in_gui([&] {
            TransitionOverlayPreset preset{};
            preset.type = TransitionOverlayTypeMask;
            preset.blend_mode = TransitionOverlayBlendModeNormal;
            preset.timings = {100, 100};
            preset.file_path = path;
            TransitionOverlay* overlay = transition_overlay_alloc(root(GuiDisplayIdFront));
            transition_overlay_set_preset(overlay, &preset);
            transition_overlay_show(overlay);
            transition_overlay_start(overlay);
        }),
        "ruvo_check failed"
    );
    // A null preset ends in a failed check too. The overlay is allocated in the same expression,
    // so nothing else has been set on it.
    EXPECT_DEATH(die_in_gui([] { transition_overlay_set_preset(
                     transition_overlay_alloc(root(GuiDisplayIdFront)), nullptr); }),
                 "ruvo_check failed");
}

TEST(PauseOverlay, ShowsDropsBlinksAndFadesOut) {
    PauseOverlay* overlay = nullptr;
    locked([&] {
        overlay = pause_overlay_alloc(root(GuiDisplayIdFront));
        EXPECT_STREQ(lv_obj_get_class(&overlay->base.base)->name, "widget-pause-overlay");
        EXPECT_FALSE(widget_is_visible(&overlay->base));
        EXPECT_STREQ(lv_label_get_text(overlay->label), "PAUSED");
        pause_overlay_show(overlay, true);
        EXPECT_TRUE(widget_is_visible(&overlay->base));
        /* The row waits hidden for its drop. */
        EXPECT_TRUE(lv_obj_has_flag(overlay->layout, LV_OBJ_FLAG_HIDDEN));
    });
    // The delay and the drop have both run out, with 40 ms to spare for the last frame, so the row
    // must be at rest in its final place.
    harness::advance(PAUSE_OVERLAY_DROP_DELAY_MS + PAUSE_OVERLAY_DROP_MS + 40);
    int min_opa = 255;
    locked([&] {
        EXPECT_FALSE(lv_obj_has_flag(overlay->layout, LV_OBJ_FLAG_HIDDEN));
        EXPECT_EQ(lv_obj_get_style_y(overlay->layout, LV_PART_MAIN), PAUSE_OVERLAY_LAYOUT_Y);
    });
    // The phase of the blink is not known here, so 60 samples over 1200 ms are taken and the
    // lowest opacity kept. The limit of 40 is above 0 because steps of 20 ms can miss the exact
    // low point.
    for (int t = 0; t < 1200; t += 20) {
        harness::advance(20);
        // The explicit int is needed: the opacity is an 8-bit type, and std::min cannot deduce one
        // type from two different ones.
        locked([&] { min_opa = std::min<int>(min_opa, lv_obj_get_style_opa(overlay->pause_img, LV_PART_MAIN)); });
    }
    EXPECT_LT(min_opa, 40) << "the pause sign blinks";
    locked([&] { pause_overlay_show(overlay, false); });
    // Halfway through the fade the overlay must still be visible but no longer opaque, which shows
    // that hiding waits for the end of the fade.
    harness::advance(PAUSE_OVERLAY_FADE_MS / 2);
    locked([&] {
        EXPECT_TRUE(widget_is_visible(&overlay->base));
        EXPECT_LT(lv_obj_get_style_opa(&overlay->base.base, LV_PART_MAIN), LV_OPA_COVER);
        /* Shown again during the fade: from the top. */
        pause_overlay_show(overlay, true);
        EXPECT_EQ(lv_obj_get_style_opa(&overlay->base.base, LV_PART_MAIN), LV_OPA_COVER);
        pause_overlay_show(overlay, false);
    });
    // The second hide began a new fade from full opacity, so a whole fade time is waited for
    // again, not the half that was left of the first.
    harness::advance(PAUSE_OVERLAY_FADE_MS + 40);
    locked([&] {
        EXPECT_FALSE(widget_is_visible(&overlay->base));
        pause_overlay_free(overlay);
    });
}

// Work, rest, big work, big rest, then the passage from big work to work. The tests pick paths by
// these indexes, so the order matters.
const char* const indicator_paths[] = {
    "/ext/test_work_40x14.anim", "/ext/test_rest_40x14.anim", "/ext/test_work_70x14.anim",
    "/ext/test_rest_70x14.anim", "/ext/test_work_transition_70x14.anim"};

// The files are written before the indicator is told of them. Small states are 40 pixels wide and
// big ones 70, which the width checks rely on. The caller frees the result with widget_free().
TimerIndicator* indicator_with_sources() {
    put_anim(indicator_paths[0], 40, 14, 4, grey);
    put_anim(indicator_paths[1], 40, 14, 4, grey);
    put_anim(indicator_paths[2], 70, 14, 4, grey);
    put_anim(indicator_paths[3], 70, 14, 4, grey);
    put_anim(indicator_paths[4], 70, 14, 30, grey);
    TimerIndicator* indicator = nullptr;
    locked([&] {
        indicator = timer_indicator_alloc(root(GuiDisplayIdFront));
        const TimerIndicatorAnimSources sources = {
            {indicator_paths[0], indicator_paths[1], indicator_paths[2], indicator_paths[3]},
            {indicator_paths[4]}};
        timer_indicator_set_anim_sources(indicator, &sources);
    });
    return indicator;
}

// LVGL puts layout off until the next refresh, so without the update the width could be the one
// from before the last change. The lock is taken here, so the tests call this outside locked().
int32_t width_of(TimerIndicator* indicator) {
    int32_t w = 0;
    locked([&] {
        lv_obj_update_layout(&indicator->base.base.base);
        w = lv_obj_get_width(&indicator->base.base.base);
    });
    return w;
}

TEST(TimerIndicator, BigWorkShrinksToWorkOverTheTransition) {
    TimerIndicator* indicator = indicator_with_sources();
    locked([&] {
        EXPECT_STREQ(lv_obj_get_class(&indicator->base.base.base)->name, "widget-timer-indicator");
        timer_indicator_set_state(indicator, TimerIndicatorStateWorkBig);
    });
    EXPECT_EQ(width_of(indicator), 70);
    locked([&] {
        // Going from big work to work is the case with a passage: the transition file is loaded
        // first, and the width has not moved from 70 yet.
        timer_indicator_set_state(indicator, TimerIndicatorStateWork);
        EXPECT_STREQ(indicator->base.file_path, indicator_paths[4]);
    });
    int32_t previous = width_of(indicator);
    EXPECT_EQ(previous, 70);
    int32_t halfway = 0;
    // Sixteen steps of 40 ms. At each one the width may shrink or stay but not grow, and it may
    // not go below the 40 of the small state.
    for (int t = 40; t <= 640; t += 40) {
        harness::advance(40);
        const int32_t w = width_of(indicator);
        EXPECT_LE(w, previous) << t;
        EXPECT_GE(w, 40) << t;
        // The middle sample, at 320 ms, is kept to be compared with the curve below.
        if (t == 320)
            halfway = w;
        previous = w;
    }
    /* On the cubic Bezier curve (0.3, 0), (0.3, 1): solved here for the time's share. */
    auto bezier = [](double u, double p1, double p2) {
        // One coordinate of a cubic Bezier curve that starts at 0 and ends at 1, with p1 and p2 as
        // that coordinate of the two control points.
        return 3 * (1 - u) * (1 - u) * u * p1 + 3 * (1 - u) * u * u * p2 + u * u * u;
    };
    // Time is the curve's x, so the parameter has to be found before y can be read. x grows with
    // the parameter, so halving the interval 60 times closes in on it: for 320 / 666 = 0.48 it is
    // about 0.65.
    double lo = 0, hi = 1;
    for (int i = 0; i < 60; i++) {
        const double mid = (lo + hi) / 2;
        (bezier(mid, 0.3, 0.3) < 320.0 / 666.0 ? lo : hi) = mid;
    }
    // At 0.65 the curve's y is about 0.72, so the width should be near 70 - 30 * 0.72 = 48.4. A
    // straight line would give about 55.6, well outside the allowed 2 pixels.
    const double expected = 70 - 30 * bezier(lo, 0.0, 1.0);
    EXPECT_NEAR(halfway, expected, 2.0);
    // 700 ms in all, past the 666 ms of the shrinking, so the small state's own looping animation
    // must have taken over.
    harness::advance(60);
    EXPECT_EQ(width_of(indicator), 40);
    locked([&] {
        EXPECT_STREQ(indicator->base.file_path, indicator_paths[0]);
        EXPECT_TRUE(indicator->base.current_range.loop);
        /* Any other change loads the state's own animation at once. */
        timer_indicator_set_state(indicator, TimerIndicatorStateRest);
        EXPECT_STREQ(indicator->base.file_path, indicator_paths[1]);
        // No animation may be left on the indicator after a direct change.
        EXPECT_EQ(lv_anim_get(indicator, nullptr), nullptr);
        widget_free(&indicator->base.base);
    });
}

TEST(TimerIndicatorDeathTest, StateAboveRestBigStopsTheSystem) {
    EXPECT_DEATH(die_in_gui([] { timer_indicator_set_state(timer_indicator_alloc(root(GuiDisplayIdFront)),
                                                           TimerIndicatorStateCount); }),
                 "ruvo_check failed");
}

// Each frame gets a grey of its own, frame 9 being 0x090909. This holds up to frame 255; beyond it
// the three bytes would run into each other.
uint32_t frame_colour(uint32_t f) {
    return f * 0x010101;
}

// One key event on a menu with two items: where it starts, whether the menu takes the event, and
// what is selected and playing right after it.
struct MenuKeyCase {
    uint32_t from;
    InputKey key;
    InputType type;
    bool consumed;
    uint32_t to;
    uint32_t range_begin, range_end; /* the range playing after the key */
    int chosen;                      /* the callback's index, -1 for no call */
};

TEST(AnimMenu, KeyTable) {
    /* Idle 3 frames, transition 2: item 0 idles 0-2, leaves 3-4; item 1 idles 5-7, leaves 8-9. */
    const char* path = "/ext/test_menu_31x16.anim";
    // Ten frames are two items of 3 idle and 2 transition frames, so item i starts at frame 5 * i.
    put_anim(path, 31, 16, 10, frame_colour);
    const MenuKeyCase cases[] = {
        {0, InputKeyUp, InputTypeShort, true, 1, 3, 4, -1},
        {1, InputKeyUp, InputTypeShort, true, 1, 5, 7, -1},
        {1, InputKeyDown, InputTypeShort, true, 0, 8, 9, -1},
        {0, InputKeyDown, InputTypeShort, true, 0, 0, 2, -1},
        {0, InputKeyOk, InputTypeShort, true, 0, 0, 2, 0},
        {1, InputKeyStart, InputTypeShort, true, 1, 5, 7, 1},
        {0, InputKeyUp, InputTypeLong, false, 0, 0, 2, -1},
        {0, InputKeyBack, InputTypeShort, false, 0, 0, 2, -1},
        {0, InputKeyLeft, InputTypeShort, false, 0, 0, 2, -1},
    };
    // Static, because the callback is passed as a plain function pointer and its lambda therefore
    // cannot capture a local variable.
    static int chosen;
    for (const MenuKeyCase& c : cases) {
        locked([&] {
            AnimMenu* menu = anim_menu_alloc(root(GuiDisplayIdFront));
            EXPECT_STREQ(lv_obj_get_class(&menu->base.base.base)->name, "widget-anim-menu");
            // A failed ASSERT_TRUE returns from the lambda only; the loop then goes on with the
            // next case.
            ASSERT_TRUE(anim_menu_set_source(menu, path, 3, 2));
            anim_menu_set_callback(menu, [](uint32_t index, void*) { chosen = (int)index; }, nullptr);
            if (c.from == 1) {
                /* Item 1, settled in its idle loop. */
                menu->current_idx = 1;
                // Set by hand, since an Up key would leave frames 3-4 playing with the idle loop
                // still waiting, and the case would not start settled.
                anim_image_set_range(&menu->base, 5, 7, true, false);
            }
            // Reset for each case, so that a call made in an earlier one is not taken for a call
            // in this one.
            chosen = -1;
            InputEvent event = {};
            event.key = c.key;
            event.type = c.type;
            EXPECT_EQ(widget_input(&menu->base.base, &event), c.consumed) << c.from << " " << c.key;
            EXPECT_EQ(menu->current_idx, c.to) << c.from << " " << c.key;
            EXPECT_EQ(menu->base.current_range.begin_idx, c.range_begin) << c.from << " " << c.key;
            EXPECT_EQ(menu->base.current_range.end_idx, c.range_end) << c.from << " " << c.key;
            EXPECT_EQ(chosen, c.chosen) << c.from << " " << c.key;
            // Idle loops start at 0 or 5, so another start means a transition is playing. Up at
            // the last item and Down at the first are consumed but start none.
            if (c.range_begin != 0 && c.range_begin != 5) {
                /* A move queues the new item's idle loop after its transition. */
                EXPECT_TRUE(menu->base.has_waiting_range);
                EXPECT_EQ(menu->base.waiting_range.begin_idx, c.to == 1 ? 5u : 0u);
                EXPECT_TRUE(menu->base.waiting_range.loop);
                EXPECT_FALSE(menu->base.current_range.loop);
            }
            widget_free(&menu->base.base);
        });
    }
}

TEST(AnimMenu, TheTransitionEndsInTheNewItemsIdleLoop) {
    const char* path = "/ext/test_menu_31x16.anim";
    put_anim(path, 31, 16, 10, frame_colour);
    AnimMenu* menu = nullptr;
    locked([&] {
        menu = anim_menu_alloc(root(GuiDisplayIdFront));
        anim_menu_set_source(menu, path, 3, 2);
        InputEvent up = {};
        up.key = InputKeyUp;
        up.type = InputTypeShort;
        widget_input(&menu->base.base, &up);
    });
    // No further input is given: the waiting idle loop must take over by itself once the two
    // transition frames have played.
    harness::advance(400);
    locked([&] {
        EXPECT_EQ(menu->base.current_range.begin_idx, 5u);
        EXPECT_EQ(menu->base.current_range.end_idx, 7u);
        EXPECT_TRUE(menu->base.current_range.loop);
        widget_free(&menu->base.base);
    });
}

} // namespace

MODULES_TEST_MAIN()
