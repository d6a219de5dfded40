#pragma once

/* The remaining time of the running interval on the front display: "MM:SS", or "H:MM" with the
 * seconds beside in small digits from an hour on, and "LEFT" below. */

#include <widget.h>

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TimerLabel TimerLabel;

TimerLabel* timer_label_alloc(Widget* parent);
Widget* timer_label_get_base(TimerLabel* label);
/* At 0 the whole label blinks three times. */
void timer_label_set_time(TimerLabel* label, uint32_t seconds);

#ifdef __cplusplus
}
#endif
