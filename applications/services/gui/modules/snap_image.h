#pragma once

/* A snapshot of its display: a copy of the frame LVGL last rendered, optionally blurred and
 * dimmed (effects on the front display's RGB888 only). */

#include <widget.h>

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SnapImage SnapImage;

/* A strength of 0 disables an effect. */
typedef enum {
    SnapImageEffectBlur = 0,
    SnapImageEffectDim = 1,
    SnapImageEffectMax = 2,
} SnapImageEffect;

SnapImage* snap_image_alloc(Widget* parent);
void snap_image_free(SnapImage* snap_image);
Widget* snap_image_get_base(SnapImage* snap_image);
/* Blur: strength / 127 passes of a 3x3 box blur. Dim: darken towards black (255 is black). */
void snap_image_set_effect(SnapImage* snap_image, SnapImageEffect effect, uint8_t strength);
/* Copies the display's frame, applies blur then dim, and redraws. */
void snap_image_capture_display(SnapImage* snap_image);

#ifdef __cplusplus
}
#endif
