#pragma once

/* The cover of the front display while the application changes: a black fade, then the switch
 * animation; on uncovering, the mask animation over the new application's picture. It sits on
 * the front display's System layer. */

#include <stdbool.h>

#include <gui.h>

#include "desktop_overlay_player.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    DesktopOverlayTransitionTypeUp = 0,
    DesktopOverlayTransitionTypeDown = 1,
    DesktopOverlayTransitionTypeNone = 2,
    DesktopOverlayTransitionTypesCount = 3,
} DesktopOverlayTransitionType;

#define DESKTOP_OVERLAY_SWITCH_ANIM_PATH \
    "/ext/apps_assets/desktop/animations/switch_effect_transition_72x16.anim"
#define DESKTOP_OVERLAY_MASK_ANIM_PATH \
    "/ext/apps_assets/desktop/animations/hosizontal_mask_transition_72x16.anim"
#define DESKTOP_OVERLAY_FADE_MS 135

typedef struct {
    Gui* gui;
    Widget* fade_out_widget;
    DesktopOverlayPlayer* switch_anim_image;
    DesktopOverlayPlayer* mask_anim_image;
    DesktopOverlayTransitionType show_transition_type;
    bool show_requested;
} DesktopOverlay;

/* Opens "gui". */
DesktopOverlay* desktop_overlay_alloc(void);
void desktop_overlay_show(DesktopOverlay* overlay, DesktopOverlayTransitionType type);
void desktop_overlay_hide(DesktopOverlay* overlay, DesktopOverlayTransitionType type);
/* True while the overlay covers the display. */
bool desktop_overlay_show_requested(DesktopOverlay* overlay);

#ifdef __cplusplus
}
#endif
