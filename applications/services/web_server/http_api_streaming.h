#pragma once

/* Screen streaming: the frames of both displays as the GUI rendered them. */

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Front: 72 x 16 pixels of 3 bytes. Back: 160 x 80 pixels of 4 bits. */
#define STREAM_FRONT_FRAME_SIZE 3456
#define STREAM_BACK_FRAME_SIZE  6400

/* 12800 bytes of 8-bit grey into 6400 bytes: byte i holds the high nibble of pixel 2i+1 in
 * bits 7-4 and that of pixel 2i in bits 3-0. */
void back_buffer_l8_to_l4(const uint8_t* l8, uint8_t* l4);

#ifdef __cplusplus
}
#endif
