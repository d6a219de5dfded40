#pragma once

/* A text label: an LVGL label that shows the widget's own copy of the text. The inner label
 * follows the widget's size: content-sized where the widget is, 100% of it elsewhere, so a
 * label given a fixed width wraps inside it. */

#include <widget.h>

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Label Label;

/* Passed to LVGL's text alignment unchanged. */
typedef enum {
    TextAlignAuto = 0,
    TextAlignLeft = 1,
    TextAlignCenter = 2,
    TextAlignRight = 3,
    TextAlignMax = 4,
} TextAlign;

Label* label_alloc(Widget* parent);
void label_free(Label* label);
Widget* label_get_base(Label* label);

/* Copies the text; the LVGL label shows the copy without another one. */
void label_set_text(Label* label, const char* text);
void label_set_text_fmt(Label* label, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void label_set_line_spacing(Label* label, int32_t spacing);
void label_set_text_align(Label* label, TextAlign align);

#ifdef __cplusplus
}
#endif
