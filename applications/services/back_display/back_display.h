#pragma once

/* The back display service: takes 160 x 80 L8 frames from the GUI, packs them to the panel's
 * 4 bits per pixel and writes them on the controller's frame-sync edge; contrast from the stored
 * brightness or the light level; sleep while any party holds it. Callers share fields under a
 * mutex and wake the service through custom-event bits (no request queue). */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_BACK_DISPLAY "back_display"

#define BACK_DISPLAY_WIDTH  160
#define BACK_DISPLAY_HEIGHT 80
/* Brightness value that means: follow the light level. */
#define BACK_DISPLAY_BRIGHTNESS_AUTO 255

typedef struct BackDisplaySrv BackDisplaySrv;

/* Service entry (thread "BackDisplaySrv"). */
int32_t back_display_srv(void* context);

/* Converts a 160 x 80 frame of 8-bit grey (12800 bytes) into the draw buffer; returns at once. */
void back_display_draw(BackDisplaySrv* back_display, const uint8_t* frame);
/* 0 to 100 percent, or BACK_DISPLAY_BRIGHTNESS_AUTO; stored in the settings file. */
void back_display_set_brightness(BackDisplaySrv* back_display, uint8_t brightness);
uint8_t back_display_get_brightness(BackDisplaySrv* back_display);
/* true adds a sleep holder, false removes one (a false without a holder is refused and logged);
 * the panel sleeps while any holder remains. */
void back_display_sleep_mode(BackDisplaySrv* back_display, bool sleep);
size_t back_display_get_width(void);
size_t back_display_get_height(void);

#ifdef __cplusplus
}
#endif
