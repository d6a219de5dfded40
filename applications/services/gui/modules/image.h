#pragma once

/* An image from a file in LVGL's image format; a file LVGL cannot open shows the built-in
 * 9x9 error image. */

#include <widget.h>

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Image Image;

/* 9x9, one bit per pixel: a magenta square outline with a cross inside. */
extern const lv_image_dsc_t I_load_error_9x9;

Image* image_alloc(Widget* parent);
void image_free(Image* image);
Widget* image_get_base(Image* image);

/* True when LVGL could open the image; otherwise the error image shows. */
bool image_set_source(Image* image, const char* path);

#ifdef __cplusplus
}
#endif
