#pragma once

/* A flex container: a row or a column. A child created directly in it fills the cross axis
 * (a column makes it 100% wide, a row 100% high). */

#include <widget.h>

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FlexLayout FlexLayout;

/* Passed as LVGL's flex flow. */
typedef enum {
    FlexLayoutTypeRow = 0,
    FlexLayoutTypeColumn = 1,
    FlexLayoutTypeMax = 2,
} FlexLayoutType;

FlexLayout* flex_layout_alloc(Widget* parent, FlexLayoutType type);
void flex_layout_free(FlexLayout* layout);
Widget* flex_layout_get_base(FlexLayout* layout);

/* The gap between rows of a column, or between columns of a row. */
void flex_layout_set_spacing(FlexLayout* layout, int32_t spacing);
/* Only for a direct child of this layout; anything else is left alone. */
void flex_layout_set_child_widget_grow(FlexLayout* layout, Widget* child, uint8_t grow);

#ifdef __cplusplus
}
#endif
