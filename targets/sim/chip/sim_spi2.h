#pragma once

/* Host side of the SPI2 model: the frames it shifts out (transmit only, to the row-select shift
 * register). The firmware never includes this. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 8-bit frames in the order they were shifted, each with its time: for a DMA transfer paced by a
 * trigger, the time of that trigger. Called with the model's lock held, with several frames at
 * once when a quiet scan's row bytes move together, else one. */
typedef void (*SimSpi2Listener)(void* context, const uint8_t* bytes, const uint64_t* times_ns,
                                size_t count);
void sim_spi2_set_listener(SimSpi2Listener listener, void* context);
uint64_t sim_spi2_frame_count(void);

#ifdef __cplusplus
}
#endif
