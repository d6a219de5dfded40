#pragma once

/* The word of the running interval's state ("ZOLT", "REST", small or big), an animated image
 * that plays a transition between the big and the small word. */

#include <modules/anim_image.h>
#include <widget.h>

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TimerIndicator TimerIndicator;

typedef enum : uint8_t {
    TimerIndicatorStateWork = 0,
    TimerIndicatorStateRest = 1,
    TimerIndicatorStateWorkBig = 2,
    TimerIndicatorStateRestBig = 3,
    TimerIndicatorStateCount = 4,
} TimerIndicatorState;

typedef enum : uint8_t {
    TimerIndicatorTransitionOffToSimple = 0,
    TimerIndicatorTransitionCount = 1,
} TimerIndicatorTransition;

typedef struct {
    const char* states[TimerIndicatorStateCount];
    const char* transitions[TimerIndicatorTransitionCount];
} TimerIndicatorAnimSources;

TimerIndicator* timer_indicator_alloc(Widget* parent);
/* Copies the paths. */
void timer_indicator_set_anim_sources(TimerIndicator* indicator, const TimerIndicatorAnimSources* sources);
void timer_indicator_set_state(TimerIndicator* indicator, TimerIndicatorState state);
AnimImage* timer_indicator_get_anim_image(TimerIndicator* indicator);

#ifdef __cplusplus
}
#endif
