// A ".bin" image file from outside (LVGL's binary image format: a 12-byte header, a palette for
// the indexed formats, then the rows), decoded as the image widget does. An accepted image is
// read pixel by pixel: every pixel lies inside the file.
#include <lvgl.h>

#include "../src/lv_internal.h"

#include <stdint.h>
#include <string.h>

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size <= sizeof(lv_image_header_t) || data[0] != LV_IMAGE_HEADER_MAGIC)
        return 0;
    /* the payload in a buffer of its own size, so a read past it is caught */
    std::vector<uint8_t> payload(data + sizeof(lv_image_header_t), data + size);
    lv_image_dsc_t dsc = {};
    memcpy(&dsc.header, data, sizeof(lv_image_header_t));
    dsc.data = payload.data();
    dsc.data_size = (uint32_t)payload.size();
    lv_image_pixels_t pixels;
    if (lv_image_pixels_open(&dsc, &pixels) != LV_RESULT_OK)
        return 0;
    if ((uint64_t)pixels.header.w * pixels.header.h <= 1U << 16) {
        uint32_t sum = 0;
        for (int32_t y = 0; y < (int32_t)pixels.header.h; y++) {
            for (int32_t x = 0; x < (int32_t)pixels.header.w; x++) {
                const lv_color32_t c = lv_image_pixels_get(&pixels, x, y);
                sum += c.red + c.green + c.blue + c.alpha;
            }
        }
        volatile uint32_t keep = sum;
        (void)keep;
    }
    lv_image_pixels_close(&pixels);
    return 0;
}
