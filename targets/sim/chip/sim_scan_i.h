#pragma once

/* Links between the TIM5, SPI2, USART and GPDMA1 models: triggers and bytes a peripheral takes
 * from its channel itself. */

#include <stddef.h>
#include <stdint.h>

/* GPDMA1 trigger input 46 (TIM5's trigger output) at each of `count` times, in order: a channel
 * on SPI2's transmit request that waits for this trigger may move one byte per trigger. */
void sim_spi2_dma_triggers(const uint64_t* times_ns, size_t count);
/* Waits (bounded, real time) until every trigger given so far has moved its byte, or no enabled
 * channel waits for triggers any more. */
void sim_spi2_wait_triggers(uint32_t max_real_ms);

/* The same triggers with their row bytes moved at once on the caller's thread: the channel's
 * bytes are taken from the engine in one step and shifted out at their triggers' times. Answers
 * false, having done nothing, when triggers still wait or the engine has the channel in hand;
 * the caller then goes the usual way. */
bool sim_spi2_dma_triggers_at_once(const uint64_t* times_ns, size_t count);

/* Up to `count` byte items of GPDMA1 channel `channel` (memory to a peripheral register) taken
 * at once on the caller's thread into `out`, as the engine would move them (flags, block ends,
 * linked-list items): the peripheral's model hands them on. Answers how many, or -1 while the
 * engine has a turn of that channel under way. */
int sim_gpdma_take_bytes(int channel, uint8_t* out, size_t count);
/* The other way: up to `count` bytes from `in` given at once to GPDMA1 channel `channel` (one
 * peripheral register to memory), which the peripheral's model took from its register. Answers
 * how many the channel took, or -1 while the engine has a turn of that channel under way. */
int sim_gpdma_put_bytes(int channel, const uint8_t* in, size_t count);

/* A channel on SPI2's request was enabled, disabled or had its interrupts changed: a scan timer
 * that sleeps while nothing asks for its events looks again. */
void sim_tim_scan_changed(void);

/* The GPDMA1 channel that serves `request` and is enabled, or -1 (from snapshots of its
 * registers, without the engine's lock). */
int sim_gpdma_enabled_channel_for(uint32_t request);
