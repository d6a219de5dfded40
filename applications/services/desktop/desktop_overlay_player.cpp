#include "desktop_overlay_player.h"

#include <stdlib.h>

#include <modules/anim_image.h>

#include "core/check.h"

struct DesktopOverlayPlayer {
    AnimImage* image;
    bool loaded;
};

/* GUI thread: the range has played out. */
static void desktop_overlay_player_completed(AnimImage* image, void* context) {
    (void)context;
    widget_set_visible(anim_image_get_base(image), false);
}

DesktopOverlayPlayer* desktop_overlay_player_alloc(Widget* parent, const char* path, bool multiply) {
    ruvo_check(parent);
    ruvo_check(path);
    DesktopOverlayPlayer* player = (DesktopOverlayPlayer*)malloc(sizeof(DesktopOverlayPlayer));
    player->image = anim_image_alloc(parent);
    player->loaded = anim_image_set_source(player->image, path);
    Widget* base = anim_image_get_base(player->image);
    if (multiply)
        widget_set_blend_mode(base, WidgetBlendModeMultiply);
    widget_set_visible(base, false);
    anim_image_stop(player->image);
    anim_image_set_completed_callback(player->image, desktop_overlay_player_completed, player);
    return player;
}

bool desktop_overlay_player_is_loaded(const DesktopOverlayPlayer* player) {
    ruvo_check(player);
    return player->loaded;
}

void desktop_overlay_player_play(DesktopOverlayPlayer* player, uint32_t begin, uint32_t end) {
    ruvo_check(player);
    ruvo_check(end >= begin);
    /* Without its file a player would show the error image and never complete. */
    if (!player->loaded)
        return;
    widget_set_visible(anim_image_get_base(player->image), true);
    anim_image_set_range(player->image, begin, end, false, false);
    /* A file that another holder keeps open is not waited for: the effect is left out, and a
     * one-frame range has completed already. */
    if (!anim_image_is_running(player->image))
        widget_set_visible(anim_image_get_base(player->image), false);
}

bool desktop_overlay_player_is_visible(const DesktopOverlayPlayer* player) {
    ruvo_check(player);
    return widget_is_visible(anim_image_get_base(player->image));
}

Widget* desktop_overlay_player_get_base(DesktopOverlayPlayer* player) {
    ruvo_check(player);
    return anim_image_get_base(player->image);
}
