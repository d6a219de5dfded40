/*
 * Plays one sample buffer in an endless circle through SAI1 block A and a GPDMA channel.
 * ruvo_hal_sai_init sets up clock, pins, amplifier and block and claims the channel; a buffer must
 * then be set before ruvo_hal_sai_start, and a callback may be. While playing, the channel reloads
 * its source address from ruvo_hal_sai by itself, and sai_dma_isr passes half and complete events
 * to the callback. ruvo_hal_sai_stop takes block, channel and amplifier down again, after which a
 * new start is allowed.
 */
#include "ruvo_hal_sai.h"

#include "ruvo_hal_bus.h"
#include "ruvo_hal_clock.h"
#include "ruvo_hal_cortex.h"
#include "ruvo_hal_dma.h"
#include "ruvo_hal_gpio.h"
#include "ruvo_hal_interrupt.h"
#include "ruvo_hal_resources.h"

#include <check.h>
#include <kernel.h>
#include <log.h>

#include <stm32u5xx.h>

#define TAG "RuvoHalSAI"

/* 44,100 Hz frames of 256 master-clock periods. */
#define SAI_TARGET_RATE_HZ 44100U
#define SAI_MCLK_PER_FRAME 256U
#define SAI_MCKDIV_MAX     63U
/* Wait for the DMA channel's suspended flag at stop. */
#define SAI_DMA_SUSPEND_TIMEOUT_US 10000U

/* GPDMA bits this driver needs beside the common ones. */
#define SAI_DMA_CTR1_SBL_1_Pos 4U
#define SAI_DMA_CTR1_SAP       (1U << 14)
#define SAI_DMA_CCR_LAP        (1U << 17)
#define SAI_DMA_PRIORITY_HIGH  (3U << DMA_CCR_PRIO_Pos)
#define SAI_DMA_SOURCE_BURST   8U

#define SAI_DMA_INTERRUPTS \
    (DMA_CCR_TCIE | DMA_CCR_HTIE | DMA_CCR_TOIE | DMA_CCR_USEIE | DMA_CCR_ULEIE | DMA_CCR_DTEIE)

RuvoHalSai ruvo_hal_sai;

/* Sets or clears SAIEN and polls it; true once it reads as wanted. */
static bool sai_block_enable(bool enable) {
    SAI_Block_TypeDef* block = SAI1_Block_A;
    if (enable)
        SET_BIT(block->CR1, SAI_xCR1_SAIEN);
    else
        CLEAR_BIT(block->CR1, SAI_xCR1_SAIEN);
    // The poll is bounded by a count that scales with the core clock: at 160 MHz it is 160,000,000
    // / 7000 * 4 = 91,428 turns. Switching off needs the wait, because the block finishes its
    // current frame before SAIEN reads 0.
    const uint32_t polls = SystemCoreClock / 7000U * 4U;
    for (uint32_t i = 0; i < polls; i++) {
        if ((READ_BIT(block->CR1, SAI_xCR1_SAIEN) != 0) == enable)
            return true;
    }
    return false;
}

// Half and complete events go to the callback in interrupt context while the channel runs on; an
// error flag stops the system. Flags are cleared before the callback is called, so one raised
// again in the meantime stays pending for the next interrupt.
static void sai_dma_isr(void* context) {
    (void)context;
    DMA_Channel_TypeDef* ch = GPDMA1_Channel(ruvo_hal_sai.dma_channel);
    const uint32_t csr = READ_REG(ch->CSR);
    if (csr & DMA_CSR_TCF) {
        WRITE_REG(ch->CFCR, DMA_CFCR_TCF);
        if (ruvo_hal_sai.callback)
            ruvo_hal_sai.callback(RuvoHalSaiEventTransferComplete, ruvo_hal_sai.callback_context);
    }
    if (csr & DMA_CSR_HTF) {
        WRITE_REG(ch->CFCR, DMA_CFCR_HTF);
        if (ruvo_hal_sai.callback)
            ruvo_hal_sai.callback(RuvoHalSaiEventHalfTransfer, ruvo_hal_sai.callback_context);
    }
    if (csr & DMA_CSR_TOF) {
        WRITE_REG(ch->CFCR, DMA_CFCR_TOF);
        ruvo_crash("SAI DMA trigger overrun");
    }
    if (csr & DMA_CSR_USEF) {
        WRITE_REG(ch->CFCR, DMA_CFCR_USEF);
        ruvo_crash("SAI DMA user setting error Hi");
    }
    if (csr & DMA_CSR_ULEF) {
        WRITE_REG(ch->CFCR, DMA_CFCR_ULEF);
        ruvo_crash("SAI DMA user setting error Lo");
    }
    if (csr & DMA_CSR_DTEF) {
        WRITE_REG(ch->CFCR, DMA_CFCR_DTEF);
        ruvo_crash("SAI DMA data transfer error");
    }
}

// The channel number is stored because start, stop and the interrupt look the channel up by it.
// The channel stays claimed between playbacks.
static void sai_dma_prepare(void) {
    uint32_t channel = 0;
    ruvo_check(ruvo_hal_dma_allocate_gpdma_channel(&channel));
    ruvo_hal_sai.dma_channel = channel;
    DMA_Channel_TypeDef* ch = GPDMA1_Channel(channel);
    WRITE_REG(ch->CCR, SAI_DMA_INTERRUPTS);
    ruvo_hal_interrupt_set_isr(ruvo_hal_dma_get_gpdma_interrupt_id(channel), sai_dma_isr, NULL);
}

static uint32_t address_of(const volatile void* p) {
    return (uint32_t)(uintptr_t)p;
}

static void sai_dma_start(void) {
    ruvo_check(ruvo_hal_sai.dma_data_ptr && ruvo_hal_sai.dma_data_size);
    DMA_Channel_TypeDef* ch = GPDMA1_Channel(ruvo_hal_sai.dma_channel);
    // A second start without a stop in between would reprogram a running channel, so it ends here.
    ruvo_check(!READ_BIT(ch->CCR, DMA_CCR_EN));

    WRITE_REG(ch->CFCR, DMA_CFCR_ALL);
    /* Memory to peripheral: half-words from the buffer in bursts of 8 through port 1, single
     * half-words into the data register. */
    WRITE_REG(
        ch->CTR1,
        (1U << DMA_CTR1_SDW_LOG2_Pos) | DMA_CTR1_SINC |
            ((SAI_DMA_SOURCE_BURST - 1U) << SAI_DMA_CTR1_SBL_1_Pos) | SAI_DMA_CTR1_SAP |
            (1U << DMA_CTR1_DDW_LOG2_Pos)
    );
    WRITE_REG(
        ch->CTR2, ((GPDMA1_REQUEST_SAI1_A << DMA_CTR2_REQSEL_Pos) & DMA_CTR2_REQSEL) | DMA_CTR2_DREQ
    );
    // The byte count is taken over here, at start. A size set during playback therefore has no
    // effect until the next start, unlike the pointer, which is fetched again for each block.
    WRITE_REG(ch->CBR1, ruvo_hal_sai.dma_data_size & DMA_CBR1_BNDT);
    WRITE_REG(ch->CSAR, address_of(ruvo_hal_sai.dma_data_ptr));
    WRITE_REG(ch->CDAR, address_of(&SAI1_Block_A->DR));
    /* The one linked-list item is the buffer address itself and reloads only the source: at the
     * end of every block the channel starts the buffer again. */
    const uint32_t item = address_of(&ruvo_hal_sai.dma_data_ptr);
    // The address of the item is split: CLBAR takes the upper part and CLLR the lower. USA marks
    // the source address as the one register to fetch, so the item is a single word.
    WRITE_REG(ch->CLBAR, item & DMA_CLBAR_LBA);
    WRITE_REG(ch->CLLR, (item & DMA_CLLR_LA) | DMA_CLLR_USA);
    WRITE_REG(ch->CCR, SAI_DMA_INTERRUPTS | SAI_DMA_PRIORITY_HIGH | SAI_DMA_CCR_LAP);
    SET_BIT(ch->CCR, DMA_CCR_EN);
}

static void sai_dma_stop(void) {
    DMA_Channel_TypeDef* ch = GPDMA1_Channel(ruvo_hal_sai.dma_channel);
    if (!READ_BIT(ch->CCR, DMA_CCR_EN))
        return;
    // Suspending first lets a transfer in flight finish before RESET switches the channel off. The
    // wait is bounded, since this runs inside the critical section of ruvo_hal_sai_stop.
    SET_BIT(ch->CCR, DMA_CCR_SUSP);
    const RuvoHalCortexTimer timer = ruvo_hal_cortex_timer_get(SAI_DMA_SUSPEND_TIMEOUT_US);
    while (!READ_BIT(ch->CSR, DMA_CSR_SUSPF)) {
        if (ruvo_hal_cortex_timer_is_expired(timer))
            ruvo_crash("SAI DMA suspend timeout");
    }
    SET_BIT(ch->CCR, DMA_CCR_RESET);
}

// Divides the kernel clock by 44,100 * 256 = 11,289,600. From 45,158,400 Hz the ratio in tenths is
// 40, so the result is 4 and the rate 441,000 tenths of hertz. From 22,000,000 Hz it is 19,
// rounded up to 2, which gives 429,687. A null real_freq_x10 is allowed.
uint32_t ruvo_hal_sai_mckdiv(uint32_t kernel_clock_hz, uint32_t* real_freq_x10) {
    /* The divider in tenths, rounded up from .9. */
    const uint64_t clock_x10 = (uint64_t)kernel_clock_hz * 10U;
    const uint64_t ratio_x10 = clock_x10 / (SAI_TARGET_RATE_HZ * SAI_MCLK_PER_FRAME);
    uint64_t mckdiv = ratio_x10 / 10U;
    if (ratio_x10 % 10U >= 9U)
        mckdiv++;
    /* The divider field counts 0 as 1. */
    const uint64_t divide = mckdiv ? mckdiv : 1U;
    if (real_freq_x10)
        *real_freq_x10 = (uint32_t)(clock_x10 / (divide * SAI_MCLK_PER_FRAME));
    return (uint32_t)mckdiv;
}

bool ruvo_hal_sai_init(void) {
    MODIFY_REG(RCC->CCIPR2, RCC_CCIPR2_SAI1SEL, RCC_SAI1CLKSOURCE_PLL1P << RCC_CCIPR2_SAI1SEL_Pos);
    ruvo_hal_bus_enable(RuvoHalBusSAI1);
    ruvo_hal_gpio_init_ex(
        &gpio_i2s_sd, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedLow, GpioAltFn13SAI1
    );
    ruvo_hal_gpio_init_ex(
        &gpio_i2s_fs, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedLow, GpioAltFn13SAI1
    );
    ruvo_hal_gpio_init_ex(
        &gpio_i2s_sck, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedLow, GpioAltFn13SAI1
    );

    ruvo_hal_sai.ns4168 = ns4168_alloc(&gpio_audio_en);
    ns4168_init(ruvo_hal_sai.ns4168);

    // The configuration registers must be written with the block off. A failure here returns
    // before a DMA channel is claimed, so playback must not be started after it.
    if (!sai_block_enable(false)) {
        RUVO_LOG_E(TAG, "ruvo_hal_sai_disable failed");
        return false;
    }

    WRITE_REG(SAI1->GCR, 0);
    uint32_t real_freq_x10 = 0;
    const uint32_t mckdiv =
        ruvo_hal_sai_mckdiv(ruvo_hal_clock_get_freq(RuvoHalClockHwSAI1), &real_freq_x10);
    // A divider above 63 would not fit its field and would spill into neighbouring bits of CR1.
    ruvo_check(mckdiv <= SAI_MCKDIV_MAX);
    RUVO_LOG_I(
        TAG, "mckdiv: %lu, real_freq: %lu", (unsigned long)mckdiv, (unsigned long)real_freq_x10
    );
    const double real_hz = (double)real_freq_x10 / 10.0;
    RUVO_LOG_I(TAG, "error: %.2f%%", (real_hz - SAI_TARGET_RATE_HZ) * 100.0 / SAI_TARGET_RATE_HZ);

    SAI_Block_TypeDef* block = SAI1_Block_A;
    /* Master transmitter, free protocol, 16 bits MSB first, data out on the falling edge,
     * asynchronous, mono, divider in use, no oversampling. */
    WRITE_REG(
        block->CR1,
        (SAI_MODEMASTER_TX << SAI_xCR1_MODE_Pos) | (SAI_FREE_PROTOCOL << SAI_xCR1_PRTCFG_Pos) |
            (SAI_DATASIZE_16 << SAI_xCR1_DS_Pos) | SAI_xCR1_CKSTR | SAI_xCR1_MONO |
            (mckdiv << SAI_xCR1_MCKDIV_Pos)
    );
    WRITE_REG(block->CR2, SAI_FIFOTHRESHOLD_EMPTY << SAI_xCR2_FTH_Pos);
    /* I2S framing: 32 bit clocks, sync active low for the first 16, one bit early, channel side. */
    WRITE_REG(
        block->FRCR,
        ((32U - 1U) << SAI_xFRCR_FRL_Pos) | ((16U - 1U) << SAI_xFRCR_FSALL_Pos) | SAI_xFRCR_FSDEF |
            SAI_xFRCR_FSOFF
    );
    // Two 16-bit slots fill the 32-clock frame. In mono mode one sample goes out in both, so the
    // buffer holds one half-word per frame.
    WRITE_REG(
        block->SLOTR,
        (0U << SAI_xSLOTR_FBOFF_Pos) | (SAI_SLOTSIZE_16B << SAI_xSLOTR_SLOTSZ_Pos) |
            ((2U - 1U) << SAI_xSLOTR_NBSLOT_Pos) | SAI_xSLOTR_SLOTEN
    );
    WRITE_REG(SAI1->PDMCR, 0);

    sai_dma_prepare();
    SET_BIT(block->CR1, SAI_xCR1_DMAEN);

    RUVO_LOG_I(TAG, "ruvo_hal_sai_init done");
    return true;
}

void ruvo_hal_sai_set_buffer(const int16_t* buffer, uint32_t depth) {
    ruvo_check(buffer);
    ruvo_check(depth);
    /* One DMA block holds at most 65535 bytes. */
    ruvo_check(depth <= DMA_CBR1_BNDT / sizeof(int16_t));
    // If the channel is running, it takes the new pointer at its next reload, still with the old
    // length. The buffer must stay valid until playback stops, because the DMA reads it in place.
    ruvo_hal_sai.dma_data_ptr = buffer;
    ruvo_hal_sai.dma_data_size = depth * sizeof(int16_t);
}

// These are two separate stores, so set them while stopped: an interrupt in between would call the
// new callback with the old context. A null callback is allowed and drops the events.
void ruvo_hal_sai_set_callback(RuvoHalSaiCallback callback, void* context) {
    ruvo_hal_sai.callback = callback;
    ruvo_hal_sai.callback_context = context;
}

// The channel is armed before the block is enabled, because the transmitter needs data as soon as
// its frames begin.
void ruvo_hal_sai_start(void) {
    ns4168_power_on(ruvo_hal_sai.ns4168, Ns4168Hpf_65Hz);
    RUVO_CRITICAL_ENTER();
    sai_dma_start();
    ruvo_check(sai_block_enable(true));
    RUVO_CRITICAL_EXIT();
}

// The block goes off first, so it no longer asks for data when the channel is suspended and reset.
// The amplifier is switched off last.
void ruvo_hal_sai_stop(void) {
    RUVO_CRITICAL_ENTER();
    ruvo_check(sai_block_enable(false));
    sai_dma_stop();
    /* Words the DMA queued ahead of the block would otherwise open the next playback. */
    SET_BIT(SAI1_Block_A->CR2, SAI_xCR2_FFLUSH);
    RUVO_CRITICAL_EXIT();
    ns4168_power_off(ruvo_hal_sai.ns4168);
}
