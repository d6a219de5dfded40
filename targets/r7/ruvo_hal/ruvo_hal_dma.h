#pragma once

/* DMA controllers' clocks and the allocator of GPDMA1 channels. */

#include <stdbool.h>
#include <stdint.h>

#include "ruvo_hal_interrupt.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    bool allocated;
    uint32_t interrupt_id; /* a RuvoHalInterruptId */
} RuvoHalGpdmaChannel;

#define RUVO_HAL_GPDMA_CHANNELS 16

void ruvo_hal_dma_init_early(void);
void ruvo_hal_dma_deinit_early(void);
/* Takes the highest free channel of 11 down to 0; false when none is free. */
bool ruvo_hal_dma_allocate_gpdma_channel(uint32_t* channel);
/* Marks the channel free, resets it and empties its interrupt slot. */
void ruvo_hal_dma_free_gpdma_channel(uint32_t channel);
RuvoHalInterruptId ruvo_hal_dma_get_gpdma_interrupt_id(uint32_t channel);

#ifdef __cplusplus
}
#endif
