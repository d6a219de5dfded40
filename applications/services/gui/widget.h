#pragma once

/* The base of every widget: an LVGL object of class "widget" with an input handler of its own.
 * Key events reach a widget from the GUI's layers and travel down its tree of child widgets.
 * Every call runs on the GUI thread or under the GUI lock; a null widget stops the system. */

#include <color/color.h>
#include <input.h>

#include <lvgl.h>

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Widget Widget;

/* True when the event was consumed. */
typedef bool (*WidgetInputFeedCallback)(Widget* widget, const InputEvent* event);

struct Widget {
    lv_obj_t base; /* first: a Widget* is an LVGL object */
    WidgetInputFeedCallback input_feed_callback;
};

/* Derived classes name this (or a class derived from it) as their base. */
extern const lv_obj_class_t widget_lvgl_class;

/* Passed to LVGL unchanged. */
typedef enum {
    AlignDefault = 0,
    AlignTopLeft = 1,
    AlignTopMid = 2,
    AlignTopRight = 3,
    AlignBottomLeft = 4,
    AlignBottomMid = 5,
    AlignBottomRight = 6,
    AlignLeftMid = 7,
    AlignRightMid = 8,
    AlignCenter = 9,
    AlignMax = 10,
} Align;

typedef enum {
    WidgetScrollBarModeOff = 0,
    WidgetScrollBarModeOn = 1,
    WidgetScrollBarModeActive = 2,
    WidgetScrollBarModeAuto = 3,
    WidgetScrollBarModeCount = 4,
} WidgetScrollBarMode;

typedef enum {
    WidgetBlendModeNormal = 0,
    WidgetBlendModeAdditive = 1,
    WidgetBlendModeSubtractive = 2,
    WidgetBlendModeMultiply = 3,
    WidgetBlendModeDifference = 4,
    WidgetBlendModesCount = 5,
} WidgetBlendMode;

/* A plain widget filling its parent, scrollbar off, no input handler. */
Widget* widget_alloc(Widget* parent);
/* Deletes the widget with all its children. */
void widget_free(Widget* widget);

void widget_set_visible(Widget* widget, bool visible);
bool widget_is_visible(Widget* widget);
/* A flex parent then leaves the widget where its own alignment puts it. */
void widget_set_ignore_layout(Widget* widget, bool ignore);
void widget_set_width(Widget* widget, int32_t width);
void widget_set_height(Widget* widget, int32_t height);
int32_t widget_get_width(Widget* widget);
int32_t widget_get_height(Widget* widget);
void widget_set_size(Widget* widget, int32_t width, int32_t height);
void widget_set_pos_y(Widget* widget, int32_t y);
void widget_set_pos(Widget* widget, int32_t x, int32_t y);
void widget_set_align(Widget* widget, Align align);
void widget_set_scrollbar_mode(Widget* widget, WidgetScrollBarMode mode);
/* Opacity 0.0 to 1.0, stored as opacity x 255 truncated. */
void widget_set_background_color(Widget* widget, Color color, float opacity);
void widget_set_padding(Widget* widget, int32_t left, int32_t right, int32_t top, int32_t bottom);
void widget_set_blend_mode(Widget* widget, WidgetBlendMode mode);
/* Sets or replaces the handler; null clears it. */
void widget_set_input_feed_callback(Widget* widget, WidgetInputFeedCallback callback);

/* Feeds the event to the widget and its child widgets; true when consumed. */
bool widget_input(Widget* widget, const InputEvent* event);

#ifdef __cplusplus
}
#endif
