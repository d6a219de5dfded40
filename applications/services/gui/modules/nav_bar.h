#pragma once

/* A navigation bar: an optional header image and text, then breadcrumbs of the locations
 * pushed, the last one in white. */

#include <widget.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NavBar NavBar;

NavBar* nav_bar_alloc(Widget* parent);
Widget* nav_bar_get_base(NavBar* nav_bar);
/* A path shows the image; null hides it and clears its source. */
void nav_bar_set_header_image(NavBar* nav_bar, const char* path);
/* A text (copied) shows the label; null hides it. */
void nav_bar_set_header_text(NavBar* nav_bar, const char* text);
/* Keeps the pointer, not a copy: the name must outlive its entry. */
void nav_bar_push_location(NavBar* nav_bar, const char* location);
/* Stops the system on an empty stack. */
void nav_bar_pop_location(NavBar* nav_bar);

#ifdef __cplusplus
}
#endif
