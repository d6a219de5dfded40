#pragma once

#include "widget.h"

/* Feeds the event to every direct child of `parent` that is a widget, in LVGL child order, even
 * after one consumed it; true when any did. */
bool widget_input_feed_children(lv_obj_t* parent, const InputEvent* event);
