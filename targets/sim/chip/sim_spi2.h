#pragma once

/* Host side of the SPI2 model: the frames it shifts out (transmit only, to the row-select shift
 * register). The firmware never includes this. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One 8-bit frame, with the time it was shifted: for a DMA transfer paced by a trigger, the time
 * of that trigger. Called with the model's lock held. */
typedef void (*SimSpi2Listener)(void* context, uint8_t byte, uint64_t time_ns);
void sim_spi2_set_listener(SimSpi2Listener listener, void* context);
uint64_t sim_spi2_frame_count(void);

#ifdef __cplusplus
}
#endif
