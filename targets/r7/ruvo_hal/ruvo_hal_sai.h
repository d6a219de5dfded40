#pragma once

/* SAI1 block A as the I2S link to the amplifier: 16-bit mono frames at about 44.1 kHz, fed from
 * one buffer that the DMA replays in a circle, with a callback at every half and at the end of
 * the buffer so the audio service can refill the half just played. */

#include <stdbool.h>
#include <stdint.h>

#include <ns4168.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    RuvoHalSaiEventHalfTransfer = 0,
    RuvoHalSaiEventTransferComplete = 1,
} RuvoHalSaiEvent;

/* Called from the DMA interrupt: only signal a thread there. */
typedef void (*RuvoHalSaiCallback)(RuvoHalSaiEvent event, void* context);

typedef struct {
    RuvoHalSaiCallback callback;
    void* callback_context;
    uint32_t dma_channel;
    /* The DMA's linked-list item reloads its source address from this field at the end of every
     * block (the address fits 32 bits: firmware memory lies below 4 GiB). */
    const int16_t* dma_data_ptr;
    uint32_t dma_data_size; /* bytes */
    NS4168* ns4168;
} RuvoHalSai;

extern RuvoHalSai ruvo_hal_sai;

/* Master-clock divider for 44.1 kHz frames from a kernel clock, and the frame rate it gives in
 * tenths of hertz. */
uint32_t ruvo_hal_sai_mckdiv(uint32_t kernel_clock_hz, uint32_t* real_freq_x10);

/* Second bring-up stage: clock, pins, amplifier off, block A configured, DMA channel held. */
bool ruvo_hal_sai_init(void);
/* `depth` samples; a null buffer or depth 0 stops the system. */
void ruvo_hal_sai_set_buffer(const int16_t* buffer, uint32_t depth);
void ruvo_hal_sai_set_callback(RuvoHalSaiCallback callback, void* context);
/* Amplifier on, then DMA and block A on; without a buffer or while running it stops the system. */
void ruvo_hal_sai_start(void);
/* Block A off, DMA reset, amplifier off. */
void ruvo_hal_sai_stop(void);

#ifdef __cplusplus
}
#endif
