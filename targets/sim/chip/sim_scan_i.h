#pragma once

/* Links between the TIM5, SPI2 and GPDMA1 trigger models. */

#include <stddef.h>
#include <stdint.h>

/* GPDMA1 trigger input 46 (TIM5's trigger output) at each of `count` times, in order: a channel
 * on SPI2's transmit request that waits for this trigger may move one byte per trigger. */
void sim_spi2_dma_triggers(const uint64_t* times_ns, size_t count);
/* Waits (bounded, real time) until every trigger given so far has moved its byte, or no enabled
 * channel waits for triggers any more. */
void sim_spi2_wait_triggers(uint32_t max_real_ms);

/* The GPDMA1 channel that serves `request` and is enabled, or -1 (from snapshots of its
 * registers, without the engine's lock). */
int sim_gpdma_enabled_channel_for(uint32_t request);
