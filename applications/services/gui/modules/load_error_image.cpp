#include "image.h"

/* Palette (b, g, r, a): 0 transparent, 1 opaque magenta; then rows of 2 bytes, MSB leftmost. */
static const uint8_t load_error_9x9_data[] = {
    0x00, 0x00, 0x00, 0x00, 0xFF, 0x00, 0xFF, 0xFF,
    0xFF, 0x80, 0x80, 0x80, 0xA2, 0x80, 0x94, 0x80, 0x88, 0x80,
    0x94, 0x80, 0xA2, 0x80, 0x80, 0x80, 0xFF, 0x80,
};

extern "C" const lv_image_dsc_t I_load_error_9x9 = {
    .header =
        {
            .magic = LV_IMAGE_HEADER_MAGIC,
            .cf = LV_COLOR_FORMAT_I1,
            .flags = 0,
            .w = 9,
            .h = 9,
            .stride = 2,
            .reserved_2 = 0,
        },
    .data_size = sizeof(load_error_9x9_data),
    .data = load_error_9x9_data,
    .reserved = nullptr,
    .reserved_2 = nullptr,
};
