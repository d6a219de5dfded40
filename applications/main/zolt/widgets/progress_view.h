#pragma once

/* The cycles of an Interval sequence done so far: "DONE" with the count, and a bar that grows to
 * the work intervals done while the next one blinks. */

#include <widget.h>

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ProgressView ProgressView;

ProgressView* progress_view_alloc(Widget* parent);
void progress_view_free(ProgressView* view);
/* `done` above `total`, or no total, is a failed check. */
void progress_view_set_progress(ProgressView* view, uint32_t done, uint32_t total);

#ifdef __cplusplus
}
#endif
