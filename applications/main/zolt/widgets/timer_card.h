#pragma once

/* The card on the back display that mirrors the front picture at twice its size, with the
 * "ACTIVE" header above and the time left below. */

#include <widget.h>

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TimerCard TimerCard;

TimerCard* timer_card_alloc(Widget* parent);
Widget* timer_card_get_base(TimerCard* card);
void timer_card_show_header(TimerCard* card, bool show);
void timer_card_show_time(TimerCard* card, bool show);
void timer_card_set_time(TimerCard* card, uint32_t seconds);

#ifdef __cplusplus
}
#endif
