#pragma once

/* Host side of the TIM5/TIM8 models (the front display's scan line timer and grey-scale clock).
 * TIM5 runs in simulated time on the fine clock, one update period after another; tests can
 * instead step it period by period. The firmware never includes this. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One TIM5 update period as the board sees it. */
typedef struct {
    uint64_t index;       /* periods since TIM5 was enabled */
    uint64_t start_ns;    /* time of its update event */
    uint64_t period_ns;   /* length of the period */
    bool latch_edge;      /* channel 2 output enabled: one rising edge in the period */
    uint64_t latch_ns;    /* time of that edge */
    uint32_t gclk_pulses; /* grey-scale clock periods TIM8 emitted on its channel 4N output */
    uint32_t gclk_hz;     /* their frequency */
} SimTimLine;

/* Called on the timer's thread after periods' events, outside the model's lock: `count` periods
 * in order (several at once when nobody waits for the scan's events, else one per call). */
typedef void (*SimTimListener)(void* context, const SimTimLine* lines, size_t count);
void sim_tim_set_listener(SimTimListener listener, void* context);

/* Stepped mode: TIM5 no longer follows the fine clock; sim_tim_step runs `periods` periods on
 * the caller's thread, each after the previous one's DMA transfers and interrupts have settled. */
void sim_tim_set_stepped(bool stepped);
void sim_tim_step(uint32_t periods);
/* Periods run since TIM5 was enabled. */
uint64_t sim_tim5_periods(void);

#ifdef __cplusplus
}
#endif
