/*
 * Covers the front display while one application gives way to another, and uncovers it afterwards.
 * Showing starts a black fade whose completion callback plays the switch frames over the black;
 * hiding drops the black and may play the mask frames over whatever is beneath. The transition
 * type stored by the show call is what the callback reads later. Both calls take the GUI lock
 * around the widgets and the animation.
 */
#include "desktop_overlay.h"

#include <stdlib.h>

#include "core/check.h"
#include "core/record.h"

/* Inclusive frame ranges per transition type (Up, Down). */
static const struct {
    // Indexed by transition type, so only Up and Down have entries: Down plays switch frames 8 to
    // 15 and mask frames 0 to 14.
    uint32_t begin;
    uint32_t end;
} desktop_overlay_switch_frames[2] = {{0, 7}, {8, 15}},
  desktop_overlay_mask_frames[2] = {{15, 29}, {0, 14}};

// Also the key, together with the widget, by which show and hide find a running fade to delete it.
static void desktop_overlay_fade_exec(void* var, int32_t value) {
    lv_obj_set_style_bg_opa((lv_obj_t*)var, (lv_opa_t)value, LV_PART_MAIN | LV_STATE_DEFAULT);
}

/* GUI thread: the black cover is complete, the switch animation follows. */
static void desktop_overlay_fade_completed(lv_anim_t* anim) {
    DesktopOverlay* overlay = (DesktopOverlay*)lv_anim_get_user_data(anim);
    DesktopOverlayTransitionType type = overlay->show_transition_type;
    // None has no row in the frame tables; the display then just stays black until hide.
    if (type < DesktopOverlayTransitionTypeNone) {
        desktop_overlay_player_play(
            overlay->switch_anim_image,
            desktop_overlay_switch_frames[type].begin,
            desktop_overlay_switch_frames[type].end
        );
    }
}

DesktopOverlay* desktop_overlay_alloc(void) {
    DesktopOverlay* overlay = (DesktopOverlay*)malloc(sizeof(DesktopOverlay));
    overlay->gui = (Gui*)ruvo_record_open(RECORD_GUI);
    overlay->show_requested = false;
    overlay->show_transition_type = DesktopOverlayTransitionTypeNone;

    Widget* root =
        gui_layer_get_root_widget(gui_get_layer(overlay->gui, GuiLayerIdSystem), GuiDisplayIdFront);
    gui_lock(overlay->gui);
    overlay->fade_out_widget = widget_alloc(root);
    widget_set_background_color(overlay->fade_out_widget, (Color){0, 0, 0}, 1.0f);
    widget_set_visible(overlay->fade_out_widget, false);
    overlay->switch_anim_image =
        desktop_overlay_player_alloc(root, DESKTOP_OVERLAY_SWITCH_ANIM_PATH, false);
    overlay->mask_anim_image =
        desktop_overlay_player_alloc(root, DESKTOP_OVERLAY_MASK_ANIM_PATH, true);
    /* Beneath whatever the layer holds already, in their own order: a warning shown before the
     * desktop started stays in front. */
    lv_obj_move_to_index(&overlay->fade_out_widget->base, 0);
    // Each index relies on the move before it. With one older child W, the order goes from black,
    // W, switch, mask to black, switch, W, mask, and the next move puts W last, in front.
    lv_obj_move_to_index(&desktop_overlay_player_get_base(overlay->switch_anim_image)->base, 1);
    lv_obj_move_to_index(&desktop_overlay_player_get_base(overlay->mask_anim_image)->base, 2);
    gui_unlock(overlay->gui);
    return overlay;
}

void desktop_overlay_show(DesktopOverlay* overlay, DesktopOverlayTransitionType type) {
    ruvo_check(overlay);
    ruvo_check(type < DesktopOverlayTransitionTypesCount);
    gui_lock(overlay->gui);
    overlay->show_transition_type = type;
    lv_obj_t* black = &overlay->fade_out_widget->base;
    // A repeated show starts the fade over; the deleted one never reaches its completed callback.
    lv_anim_delete(black, desktop_overlay_fade_exec);
    // The last fade may have left the opacity at 255, which would flash full black once visible.
    lv_obj_set_style_bg_opa(black, 0, LV_PART_MAIN | LV_STATE_DEFAULT);
    widget_set_visible(overlay->fade_out_widget, true);
    // May live on the stack, since lv_anim_start copies it.
    lv_anim_t anim;
    lv_anim_init(&anim);
    lv_anim_set_var(&anim, black);
    lv_anim_set_exec_cb(&anim, desktop_overlay_fade_exec);
    lv_anim_set_values(&anim, 0, 255);
    lv_anim_set_duration(&anim, DESKTOP_OVERLAY_FADE_MS);
    lv_anim_set_path_cb(&anim, lv_anim_path_ease_in_out);
    lv_anim_set_completed_cb(&anim, desktop_overlay_fade_completed);
    lv_anim_set_user_data(&anim, overlay);
    lv_anim_start(&anim);
    overlay->show_requested = true;
    gui_unlock(overlay->gui);
}

void desktop_overlay_hide(DesktopOverlay* overlay, DesktopOverlayTransitionType type) {
    ruvo_check(overlay);
    ruvo_check(type < DesktopOverlayTransitionTypesCount);
    gui_lock(overlay->gui);
    /* A fade still running would otherwise bring the switch animation back. */
    lv_anim_delete(&overlay->fade_out_widget->base, desktop_overlay_fade_exec);
    widget_set_visible(overlay->fade_out_widget, false);
    if (type < DesktopOverlayTransitionTypeNone) {
        desktop_overlay_player_play(
            overlay->mask_anim_image,
            desktop_overlay_mask_frames[type].begin,
            desktop_overlay_mask_frames[type].end
        );
    }
    // Cleared at once, while the mask may still be playing.
    overlay->show_requested = false;
    gui_unlock(overlay->gui);
}

bool desktop_overlay_show_requested(DesktopOverlay* overlay) {
    ruvo_check(overlay);
    return overlay->show_requested;
}
