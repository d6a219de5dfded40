#pragma once

/* The progress of the running interval along the front display's bottom row: a bar animation
 * that slides in from the left over a trough colour. */

#include <color/color.h>
#include <widget.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ProgressBar ProgressBar;

typedef struct {
    const char* file_path; /* the bar's .anim */
    Color trough_color;
} ProgressBarPreset;

ProgressBar* progress_bar_alloc(Widget* parent);
void progress_bar_free(ProgressBar* bar);
Widget* progress_bar_get_base(ProgressBar* bar);
void progress_bar_set_preset(ProgressBar* bar, const ProgressBarPreset* preset);
/* 0 shows none of the bar, 1 all of it. */
void progress_bar_set_value(ProgressBar* bar, float value);

#ifdef __cplusplus
}
#endif
