/*
 * Splits a 0xRRGGBB number into colour bytes; each cast keeps the low eight bits.
 */
#include "color.h"

#include "core/check.h"

Color color_hex_to_rgb(uint32_t hex) {
    ruvo_check(hex <= 0xFFFFFF);
    Color color;
    color.r = (uint8_t)(hex >> 16);
    color.g = (uint8_t)(hex >> 8);
    color.b = (uint8_t)hex;
    return color;
}
