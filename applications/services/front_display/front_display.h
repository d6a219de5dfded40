#pragma once

/* Front display service: owns the 72x16 RGB LED matrix. Takes each rendered frame, keeps a copy
 * and hands it to the LED-matrix driver one at a time, sets the brightness from the stored
 * override or the light level, and follows the matrix's power line. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_FRONT_DISPLAY "front_display"

#define FRONT_DISPLAY_SRV_WIDTH  72
#define FRONT_DISPLAY_SRV_HEIGHT 16
/* RGB888 in LVGL's layout: blue, green, red per pixel, rows top to bottom. */
#define FRONT_DISPLAY_SRV_FRAME_SIZE 3456

/* 0 to 100 percent, or this for automatic (from the light level). */
#define FRONT_DISPLAY_BRIGHTNESS_AUTO 255

typedef struct FrontDisplaySrv FrontDisplaySrv;

/* Waits until the service has copied the frame (3456 bytes); the buffer may then be reused. */
void front_display_draw(FrontDisplaySrv* display, const uint8_t* frame);
/* Queues a new override (0 to 100, or 255 for automatic); returns without waiting. */
void front_display_set_brightness(FrontDisplaySrv* display, uint8_t brightness);
/* The stored override (255: automatic). */
uint8_t front_display_get_brightness_setting(FrontDisplaySrv* display);

/* Percent handed to the driver for an override and a light level. */
uint8_t front_display_brightness_percent(uint8_t override_value, uint32_t light_level);

/* Service entry. */
int32_t front_display_srv(void* context);

#ifdef __cplusplus
}
#endif
