#pragma once

/* The front LED matrix's driver chain: frame encoding for the nine LED drivers, their registers,
 * brightness through the grey-scale table, and the frame transfer over OCTOSPI1 by DMA, started
 * in step with the row scan (front_display_scan.h). One user: the front display service. */

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FRONT_DISPLAY_WIDTH  72
#define FRONT_DISPLAY_HEIGHT 16
#define FRONT_DISPLAY_PIXELS (FRONT_DISPLAY_WIDTH * FRONT_DISPLAY_HEIGHT)
/* RGB888 as LVGL lays it out: blue, green, red per pixel, rows top to bottom. */
#define FRONT_DISPLAY_FRAME_SIZE (FRONT_DISPLAY_PIXELS * 3)

typedef void (*FrontDisplayCallback)(void* context);

/* Clears the driver, builds the tables, sets up OCTOSPI1 and its DMA channel and writes the LED
 * drivers' registers. Brightness in percent (above 100 acts as 100). */
void front_display_driver_init(uint8_t brightness);
/* Gives back the DMA channel, resets OCTOSPI1 and its I/O manager, pins to input. */
void front_display_driver_deinit(void);
/* Sends blank frames until the rows are switched on (the first frames after init) and returns
 * once the last of them has completed; false when for 2 s no transfer ran or completed (the
 * scan is not running). */
bool front_display_driver_start(void);
/* Encodes a 3456-byte frame and arms its transfer for the end of the current scan cycle. One
 * frame at a time: the next only after the update callback. */
void front_display_driver_send_frame(const uint8_t* frame);
/* Rebuilds the grey-scale table; the next encoded frame uses it. */
void front_display_driver_set_brightness(uint8_t brightness);
/* Told (in interrupt context) when a frame transfer has completed. */
void front_display_driver_set_update_callback(FrontDisplayCallback callback, void* context);

/* Called from the scan timer's interrupt at the frame start. */
void front_display_driver_vsync_trig(void);
void front_display_driver_send_buf_start(void);

#ifdef __cplusplus
}
#endif
