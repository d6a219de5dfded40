#pragma once

/* A colour as its bytes lie where it is stored or sent: blue, green, red. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint8_t b;
    uint8_t g;
    uint8_t r;
} Color;

/* 0xRRGGBB; a value above 0xFFFFFF stops the system. */
Color color_hex_to_rgb(uint32_t hex);

#ifdef __cplusplus
}
#endif
