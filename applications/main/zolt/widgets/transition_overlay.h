#pragma once

/* Covers a scene change on the front display: shows a frozen picture of the old scene while the
 * new one is built beneath, then reveals the new one through a colour fade or a mask animation,
 * optionally pushing the old picture and a chosen widget down a few pixels. */

#include <color/color.h>
#include <widget.h>

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TransitionOverlay TransitionOverlay;

typedef enum : uint8_t {
    TransitionOverlayTypeColor = 0,
    TransitionOverlayTypeMask = 1,
} TransitionOverlayType;

typedef enum : uint8_t {
    TransitionOverlayBlendModeNormal = 0,
    TransitionOverlayBlendModeMultiply = 1,
    TransitionOverlayBlendModeAdd = 2,
} TransitionOverlayBlendMode;

typedef struct {
    uint32_t in_ms;
    uint32_t out_ms;
} TransitionOverlayTimings;

typedef enum : uint8_t {
    TransitionOverlayEffectNone = 0,
    TransitionOverlayEffectPress = 1,
} TransitionOverlayEffect;

typedef struct {
    TransitionOverlayType type;
    TransitionOverlayBlendMode blend_mode;
    TransitionOverlayTimings timings;
    TransitionOverlayEffect effect;
    union {
        Color color;           /* Color */
        const char* file_path; /* Mask: the .anim */
    };
} TransitionOverlayPreset;

/* Created hidden, filling its parent. */
TransitionOverlay* transition_overlay_alloc(Widget* parent);
void transition_overlay_free(TransitionOverlay* overlay);
void transition_overlay_set_preset(TransitionOverlay* overlay, const TransitionOverlayPreset* preset);
/* The widget the Press effect moves with the old picture (null for none). */
void transition_overlay_set_pressed_widget(TransitionOverlay* overlay, Widget* widget);
/* Freezes the current picture of the display over whatever is built beneath. */
void transition_overlay_show(TransitionOverlay* overlay);
/* Reveals what lies beneath; does nothing unless the overlay is shown. */
void transition_overlay_start(TransitionOverlay* overlay);

#ifdef __cplusplus
}
#endif
