#pragma once

/* One overlay animation: a frame player on the overlay, loaded from its file, hidden and stopped
 * until asked to play a frame range once; it hides itself when the range has played out. A
 * player whose file did not load is never shown, so a missing asset never covers the display. */

#include <stdbool.h>
#include <stdint.h>

#include <widget.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DesktopOverlayPlayer DesktopOverlayPlayer;

/* Under the GUI lock. */
DesktopOverlayPlayer* desktop_overlay_player_alloc(Widget* parent, const char* path, bool multiply);
bool desktop_overlay_player_is_loaded(const DesktopOverlayPlayer* player);
/* Shows the player and plays frames begin to end (inclusive) once. */
void desktop_overlay_player_play(DesktopOverlayPlayer* player, uint32_t begin, uint32_t end);
bool desktop_overlay_player_is_visible(const DesktopOverlayPlayer* player);
Widget* desktop_overlay_player_get_base(DesktopOverlayPlayer* player);

#ifdef __cplusplus
}
#endif
