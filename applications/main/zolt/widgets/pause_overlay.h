#pragma once

/* Covers the running interval while it is paused: the frozen picture blurred and dimmed, a
 * light sweep, and a blinking pause sign beside "PAUSED". */

#include <widget.h>

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PauseOverlay PauseOverlay;

/* Created hidden, filling its parent. */
PauseOverlay* pause_overlay_alloc(Widget* parent);
void pause_overlay_free(PauseOverlay* overlay);
/* Showing again during the fade out starts again from the top. */
void pause_overlay_show(PauseOverlay* overlay, bool show);

#ifdef __cplusplus
}
#endif
