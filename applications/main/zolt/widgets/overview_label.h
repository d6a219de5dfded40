#pragma once

/* The work and rest lengths of an Interval sequence side by side, each lit up in turn. */

#include <widget.h>

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OverviewLabel OverviewLabel;

OverviewLabel* overview_label_alloc(Widget* parent);
void overview_label_free(OverviewLabel* label);
void overview_label_set_intervals(OverviewLabel* label, uint32_t work_mn, uint32_t rest_mn);
/* "20m" below an hour, "2h" on whole hours, else "1:30". */
void overview_label_format_minutes(char* out, size_t size, uint32_t minutes);

#ifdef __cplusplus
}
#endif
