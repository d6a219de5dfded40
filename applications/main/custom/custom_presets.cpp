/* The application's preset tables: transitions, status lights and indicator sources. */

#include "custom_i.h"

// Joins string literals at compile time, so the argument must be a literal: "a.anim" gives
// "/ext/apps_assets/custom/animations/a.anim".
#define CUSTOM_ANIMATION(name) CUSTOM_ASSETS "/animations/" name

namespace {

// The empty braces zero the fields a colour preset does not set, so its file path stays null.
constexpr TransitionOverlayPreset custom_color(uint32_t in_ms, uint32_t out_ms, Color color) {
    TransitionOverlayPreset preset{};
    preset.type = TransitionOverlayTypeColor;
    preset.blend_mode = TransitionOverlayBlendModeNormal;
    preset.timings = {in_ms, out_ms};
    preset.effect = TransitionOverlayEffectNone;
    preset.color = color;
    return preset;
}

// Only the pointer is stored, so the path must outlive the preset; a string literal does.
constexpr TransitionOverlayPreset custom_mask(
    TransitionOverlayBlendMode blend,
    uint32_t in_ms,
    uint32_t out_ms,
    TransitionOverlayEffect effect,
    const char* path
) {
    TransitionOverlayPreset preset{};
    preset.type = TransitionOverlayTypeMask;
    preset.blend_mode = blend;
    preset.timings = {in_ms, out_ms};
    preset.effect = effect;
    preset.file_path = path;
    return preset;
}

} // namespace

// Rows follow CustomTransitionType. The default fades through black with 200 ms in and 200 ms out;
// the select mask comes in over 100 ms and goes out over 1000 ms.
const TransitionOverlayPreset custom_transitions[CustomTransitionTypeCount] = {
    custom_color(200, 200, Color{0, 0, 0}),
    custom_mask(
        TransitionOverlayBlendModeAdd, 100, 1000, TransitionOverlayEffectPress,
        CUSTOM_ANIMATION("transition_select_72x16.anim")
    ),
};

// Rows follow CustomStatusLightsType. Red is the last colour component, so {0, 0, 150} is red at
// 150.
const StatusLightsCommand custom_status_lights[CustomStatusLightsTypeCount] = {
    {StatusLightsPresetOff, {0, 0, 0}},
    {StatusLightsPresetStaticColor, {0, 0, 150}},
};

/* Only the big work state is ever shown; the other paths name no asset. */
const TimerIndicatorAnimSources custom_indicator_anim_sources = {
    {
        CUSTOM_ANIMATION("NULL_WORK"),
        CUSTOM_ANIMATION("NULL_REST"),
        CUSTOM_ANIMATION("keepout_label_72x16.anim"),
        CUSTOM_ANIMATION("NULL_REST_BIG"),
    },
    {CUSTOM_ANIMATION("custom_label_transition_70x14.anim")},
};
