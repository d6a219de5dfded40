/* The application's preset tables: transitions, status lights, bar and indicator sources. */

#include "zolt_i.h"

// Joins string literals at compile time, so the name has to be a literal: "x.anim" becomes
// "/ext/apps_assets/zolt/animations/x.anim".
#define ZOLT_ANIMATION(name) ZOLT_ASSETS "/animations/" name

namespace {

constexpr TransitionOverlayPreset zolt_mask(
    TransitionOverlayBlendMode blend,
    uint32_t in_ms,
    uint32_t out_ms,
    TransitionOverlayEffect effect,
    const char* path
) {
    // The braces zero what is not set below, here the colour, which a mask preset leaves unused.
    TransitionOverlayPreset preset{};
    preset.type = TransitionOverlayTypeMask;
    preset.blend_mode = blend;
    preset.timings = {in_ms, out_ms};
    preset.effect = effect;
    preset.file_path = path;
    return preset;
}

// The counterpart without an animation file: file_path stays null.
constexpr TransitionOverlayPreset zolt_color(uint32_t in_ms, uint32_t out_ms, Color color) {
    TransitionOverlayPreset preset{};
    preset.type = TransitionOverlayTypeColor;
    preset.blend_mode = TransitionOverlayBlendModeNormal;
    preset.timings = {in_ms, out_ms};
    preset.effect = TransitionOverlayEffectNone;
    preset.color = color;
    return preset;
}

constexpr TransitionOverlayBlendMode Multiply = TransitionOverlayBlendModeMultiply;
constexpr TransitionOverlayBlendMode Add = TransitionOverlayBlendModeAdd;
constexpr TransitionOverlayEffect None = TransitionOverlayEffectNone;
constexpr TransitionOverlayEffect Press = TransitionOverlayEffectPress;

} // namespace

// Rows are matched to ZoltTransitionType by position, from Default to RestDone. The two numbers
// are the in and out times in milliseconds, so WorkDone comes in over 134 ms and goes out over
// 1000 ms.
const TransitionOverlayPreset zolt_transitions[ZoltTransitionTypeCount] = {
    zolt_color(200, 200, Color{0, 0, 0}),
    zolt_mask(Multiply, 340, 340, None, ZOLT_ANIMATION("transition_oval_72x16.anim")),
    zolt_mask(Add, 250, 250, None, ZOLT_ANIMATION("transition_skip_72x16.anim")),
    zolt_mask(Add, 100, 1000, Press, ZOLT_ANIMATION("transition_select_72x16.anim")),
    zolt_mask(Add, 100, 1000, Press, ZOLT_ANIMATION("transition_select_red_72x16.anim")),
    zolt_mask(Add, 100, 1000, Press, ZOLT_ANIMATION("transition_select_green_72x16.anim")),
    zolt_mask(Add, 134, 1000, None, ZOLT_ANIMATION("transition_done_red_72x16.anim")),
    zolt_mask(Add, 134, 1000, None, ZOLT_ANIMATION("transition_done_green_72x16.anim")),
};

// Rows in the order of ZoltStatusLightsType: Off, Work, Rest.
const StatusLightsCommand zolt_status_lights[ZoltStatusLightsTypeCount] = {
    {StatusLightsPresetOff, {0, 0, 0}},
    {StatusLightsPresetStaticColor, {0, 0, 150}},
    {StatusLightsPresetStaticColor, {5, 150, 10}},
};

// No enum names these rows: 0 takes the zolt bar and 1 the rest bar. The size is repeated in
// zolt_i.h and has to change with it.
const ProgressBarPreset zolt_progress_bar[2] = {
    {ZOLT_ANIMATION("progress_bar_zolt_71x1.anim"), {0, 0, 74}},
    {ZOLT_ANIMATION("progress_bar_rest_71x1.anim"), {40, 59, 0}},
};

// Filled by position: the zolt and rest labels at the smaller width, the same pair at the larger
// one, then the transition in a group of its own.
const TimerIndicatorAnimSources zolt_indicator_anim_sources = {
    {
        ZOLT_ANIMATION("zolt_label_40x14.anim"),
        ZOLT_ANIMATION("rest_label_40x14.anim"),
        ZOLT_ANIMATION("zolt_label_70x14.anim"),
        ZOLT_ANIMATION("rest_label_70x14.anim"),
    },
    {ZOLT_ANIMATION("zolt_label_transition_70x14.anim")},
};
