/*
 * Hands out GPDMA1 channels from a static table and switches the bus clocks of both DMA
 * controllers. A user allocates a channel, asks for its interrupt id to install a handler, and
 * gives the channel back when done. ruvo_hal_dma_init_early has to run first, because allocating
 * and freeing both write channel registers.
 */
#include "ruvo_hal_dma.h"

#include "ruvo_hal_bus.h"

#include <check.h>
#include <kernel.h>

#include <stm32u5xx.h>

/* Channels 12 to 15 (the 2D-capable ones) are never handed out. */
#define GPDMA_ALLOCATABLE_TOP 11

static RuvoHalGpdmaChannel ruvo_hal_gpdma_channel[RUVO_HAL_GPDMA_CHANNELS];

void ruvo_hal_dma_init_early(void) {
    ruvo_hal_bus_enable(RuvoHalBusGPDMA1);
    ruvo_hal_bus_enable(RuvoHalBusLPDMA1);
}

void ruvo_hal_dma_deinit_early(void) {
    ruvo_hal_bus_disable(RuvoHalBusGPDMA1);
    ruvo_hal_bus_disable(RuvoHalBusLPDMA1);
}

static RuvoHalInterruptId channel_interrupt_id(uint32_t channel) {
    return (RuvoHalInterruptId)(RuvoHalInterruptIdGPDMA1Channel0 + channel);
}

/* The channel's registers back to their reset values. */
static void channel_reset(uint32_t channel) {
    DMA_Channel_TypeDef* ch = GPDMA1_Channel(channel);
    CLEAR_BIT(ch->CCR, DMA_CCR_EN);
    SET_BIT(ch->CCR, DMA_CCR_RESET);
    WRITE_REG(ch->CCR, 0);
    WRITE_REG(ch->CLBAR, 0);
    WRITE_REG(ch->CTR1, 0);
    WRITE_REG(ch->CTR2, 0);
    WRITE_REG(ch->CBR1, 0);
    WRITE_REG(ch->CSAR, 0);
    WRITE_REG(ch->CDAR, 0);
    WRITE_REG(ch->CLLR, 0);
    // The flags are cleared by writing ones, unlike the configuration registers above, which are
    // zeroed.
    WRITE_REG(ch->CFCR, DMA_CFCR_ALL);
}

bool ruvo_hal_dma_allocate_gpdma_channel(uint32_t* channel) {
    ruvo_check(channel);
    bool found = false;
    // Search and marking share one critical section, so two callers cannot take the same channel.
    RUVO_CRITICAL_ENTER();
    // With all channels free the first call gives 11 and the next 10; once 11 is freed, it is the
    // first to be reused.
    for (int i = GPDMA_ALLOCATABLE_TOP; i >= 0; i--) {
        if (ruvo_hal_gpdma_channel[i].allocated)
            continue;
        ruvo_hal_gpdma_channel[i].allocated = true;
        ruvo_hal_gpdma_channel[i].interrupt_id = channel_interrupt_id((uint32_t)i);
        ruvo_hal_interrupt_set_isr(channel_interrupt_id((uint32_t)i), NULL, NULL);
        channel_reset((uint32_t)i);
        *channel = (uint32_t)i;
        found = true;
        break;
    }
    RUVO_CRITICAL_EXIT();
    return found;
}

// Freeing a channel that is not allocated stops the system. The channel is reset before its
// handler is removed.
void ruvo_hal_dma_free_gpdma_channel(uint32_t channel) {
    ruvo_check(channel < RUVO_HAL_GPDMA_CHANNELS);
    ruvo_check(ruvo_hal_gpdma_channel[channel].allocated);
    RUVO_CRITICAL_ENTER();
    ruvo_hal_gpdma_channel[channel].allocated = false;
    channel_reset(channel);
    ruvo_hal_interrupt_set_isr(channel_interrupt_id(channel), NULL, NULL);
    RUVO_CRITICAL_EXIT();
}

RuvoHalInterruptId ruvo_hal_dma_get_gpdma_interrupt_id(uint32_t channel) {
    ruvo_check(channel < RUVO_HAL_GPDMA_CHANNELS);
    ruvo_check(ruvo_hal_gpdma_channel[channel].allocated);
    return (RuvoHalInterruptId)ruvo_hal_gpdma_channel[channel].interrupt_id;
}
