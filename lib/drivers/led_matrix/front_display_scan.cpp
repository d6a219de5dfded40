/*
 * Runs the row scan in hardware: each TIM5 update starts a burst of grey-scale clocks from TIM8
 * and lets DMA send one row-select byte over SPI2, and a self-linked DMA node repeats the table
 * without the CPU. Interrupts serve only to start a frame transfer: a request enables the DMA
 * completion interrupt, which enables the TIM5 compare interrupt, which starts the transfer and
 * disarms itself. Init comes first, and the scan stands still until the start call.
 */
#include "front_display_scan.h"

#include "front_display_driver.h"
#include "front_display_driver_i.h"

#include <ruvo_hal_bus.h>
#include <ruvo_hal_dma.h>
#include <ruvo_hal_gpio.h>
#include <ruvo_hal_interrupt.h>
#include <ruvo_hal_resources.h>

#include <check.h>
#include <kernel.h>

#include <stm32u5xx.h>

#include <string.h>

/* TIM5 at 160 MHz / 16: 180 counts, one scan line every 18 us. */
#define SCAN_PRESCALER     15U
// At 10 counts per us the frame start falls at 17.0 us and the latch edge at 17.6 us of the 18 us
// line, long after the 8 row bits (0.4 us at 20 MHz) are shifted out.
#define SCAN_PERIOD        179U
#define SCAN_FRAME_COMPARE 170U
#define SCAN_LATCH_COMPARE 176U
/* TIM8 at 160 MHz / 10, two counts: 138 grey-scale clocks of 8 MHz per line. */
#define GCLK_PRESCALER      9U
#define GCLK_PERIOD         1U
// The 138 clocks take 17.25 us, so a burst ends before the next line triggers the timer again.
#define GCLK_REPETITION     137U
#define GCLK_COMPARE        1U
#define SCAN_TIMER_PRIORITY 0U

/* One linked-list item as the channel loads it: CTR1, CTR2, CBR1, CSAR, CDAR, CLLR. */
typedef struct {
    uint32_t ctr1;
    uint32_t ctr2;
    uint32_t cbr1;
    uint32_t csar;
    uint32_t cdar;
    uint32_t cllr;
} ScanDmaNode;

typedef struct {
    // The link register holds only the low 16 address bits, so the node may not cross a 64 KB
    // boundary; 32-byte alignment ensures that for its 24 bytes.
    ScanDmaNode dma_link_node __attribute__((aligned(32)));
    uint32_t dma_channel;
    uint8_t scan_order_table[FRONT_DISPLAY_SCAN_LINES];
} FrontDisplayScan;

static FrontDisplayScan front_display_scan;

static DMA_Channel_TypeDef* scan_dma(void) {
    return GPDMA1_Channel(front_display_scan.dma_channel);
}

static void scan_dma_isr(void* context) {
    (void)context;
    DMA_Channel_TypeDef* ch = scan_dma();
    if (!READ_BIT(ch->CSR, DMA_CSR_TCF))
        return;
    WRITE_REG(ch->CFCR, DMA_CFCR_TCF);
    // One shot: the table completes every 432 us, but only the cycle a frame was armed for
    // matters. Compare 1 likewise matches on every line, so its old flag is cleared before its
    // interrupt is enabled, or that would fire at once.
    CLEAR_BIT(ch->CCR, DMA_CCR_TCIE);
    /* The frame starts at the next channel-1 compare. */
    WRITE_REG(TIM5->SR, ~TIM_SR_CC1IF);
    SET_BIT(TIM5->DIER, TIM_DIER_CC1IE);
}

extern "C" void TIM5_IRQHandler(void) {
    if (!READ_BIT(TIM5->SR, TIM_SR_CC1IF))
        return;
    WRITE_REG(TIM5->SR, ~TIM_SR_CC1IF);
    if (!READ_BIT(TIM5->DIER, TIM_DIER_CC1IE))
        return;
    // Vsync goes first: both steps feed the OCTOSPI1 data register, and in the other order the
    // byte could land among the frame's words.
    front_display_driver_vsync_trig();
    front_display_driver_send_buf_start();
    CLEAR_BIT(TIM5->DIER, TIM_DIER_CC1IE);
}

static void pin_af(const GpioPin* pin, GpioAltFn alt_fn) {
    ruvo_hal_gpio_init_ex(pin, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium, alt_fn);
}

static void scan_timer_init(void) {
    ruvo_hal_bus_enable(RuvoHalBusTIM5);
    WRITE_REG(TIM5->CR1, TIM_CR1_ARPE);
    WRITE_REG(TIM5->CR2, TIM_TRGO_UPDATE);
    WRITE_REG(TIM5->PSC, SCAN_PRESCALER);
    WRITE_REG(TIM5->ARR, SCAN_PERIOD);
    WRITE_REG(
        TIM5->CCMR1,
        (TIM_OCMODE_TOGGLE << TIM_CCMR1_OC1M_Pos) | (TIM_OCMODE_PWM1 << TIM_CCMR1_OC2M_Pos) |
            TIM_CCMR1_OC2PE
    );
    WRITE_REG(TIM5->CCR1, SCAN_FRAME_COMPARE);
    WRITE_REG(TIM5->CCR2, SCAN_LATCH_COMPARE);
    // Channel 1 has no output enabled and serves only for its flag. Channel 2 is inverted, so the
    // latch pin is high for counts 176 to 179.
    WRITE_REG(TIM5->CCER, TIM_CCER_CC1P | TIM_CCER_CC2E | TIM_CCER_CC2P);
    WRITE_REG(TIM5->EGR, TIM_EGR_UG);
    WRITE_REG(TIM5->SR, 0);
    WRITE_REG(TIM5->DIER, 0);
    pin_af(&gpio_front_display_scan_latch, GpioAltFn2TIM3); /* AF2: TIM3 to TIM5 */
    NVIC_SetPriority(TIM5_IRQn, SCAN_TIMER_PRIORITY);
    NVIC_ClearPendingIRQ(TIM5_IRQn);
    NVIC_EnableIRQ(TIM5_IRQn);
}

static void gclk_timer_init(void) {
    ruvo_hal_bus_enable(RuvoHalBusTIM8);
    WRITE_REG(TIM8->CR1, TIM_CR1_OPM);
    WRITE_REG(TIM8->PSC, GCLK_PRESCALER);
    WRITE_REG(TIM8->ARR, GCLK_PERIOD);
    WRITE_REG(TIM8->RCR, GCLK_REPETITION);
    WRITE_REG(TIM8->SMCR, TIM_TS_ITR4 | TIM_SLAVEMODE_TRIGGER);
    WRITE_REG(TIM8->CCMR2, (TIM_OCMODE_PWM1 << TIM_CCMR2_OC4M_Pos) | TIM_CCMR2_OC4PE);
    WRITE_REG(TIM8->CCR4, GCLK_COMPARE);
    WRITE_REG(TIM8->CCER, TIM_CCER_CC4NE | TIM_CCER_CC4NP);
    WRITE_REG(TIM8->BDTR, TIM_BDTR_MOE);
    WRITE_REG(TIM8->EGR, TIM_EGR_UG);
    WRITE_REG(TIM8->SR, 0);
    pin_af(&gpio_front_display_gclk, GpioAltFn3TIM8);
}

static void row_spi_init(void) {
    MODIFY_REG(RCC->CCIPR1, RCC_CCIPR1_SPI2SEL, RCC_SPI2CLKSOURCE_SYSCLK);
    ruvo_hal_bus_enable(RuvoHalBusSPI2);
    // With software slave select the internal select level must be high, or the master falls into
    // a mode fault.
    WRITE_REG(SPI2->CR1, SPI_CR1_SSI);
    WRITE_REG(SPI2->CR2, 0);
    WRITE_REG(SPI2->CFG1, SPI_BAUDRATEPRESCALER_8 | SPI_DATASIZE_8BIT | SPI_CFG1_TXDMAEN);
    WRITE_REG(SPI2->CFG2, SPI_MODE_MASTER | SPI_DIRECTION_2LINES_TXONLY | SPI_NSS_SOFT);
    pin_af(&gpio_front_display_scan_sdi, GpioAltFn3SPI2);
    pin_af(&gpio_front_display_scan_clk, GpioAltFn5SPI2);
    SET_BIT(SPI2->CR1, SPI_CR1_SPE);
    SET_BIT(SPI2->CR1, SPI_CR1_CSTART);
    WRITE_REG(SPI2->TXDR, FRONT_DISPLAY_ROW_NONE);
}

static void scan_dma_init(void) {
    FrontDisplayScan* s = &front_display_scan;
    ruvo_check(ruvo_hal_dma_allocate_gpdma_channel(&s->dma_channel));
    const uint32_t node = (uint32_t)(uintptr_t)&s->dma_link_node;
    ScanDmaNode* n = &s->dma_link_node;
    n->ctr1 = DMA_CTR1_SINC;
    n->ctr2 = (GPDMA1_REQUEST_SPI2_TX << DMA_CTR2_REQSEL_Pos) | DMA_CTR2_DREQ |
              DMA_TRIGM_SINGLE_BURST | (GPDMA1_TRIGGER_TIM5_TRGO << DMA_CTR2_TRIGSEL_Pos) |
              DMA_TRIGPOL_RISING;
    n->cbr1 = FRONT_DISPLAY_SCAN_LINES;
    n->csar = (uint32_t)(uintptr_t)s->scan_order_table;
    n->cdar = (uint32_t)(uintptr_t)&SPI2->TXDR;
    /* The node links back to itself: the table goes out cycle after cycle. */
    n->cllr = (node & DMA_CLLR_LA) | DMA_CLLR_UT1 | DMA_CLLR_UT2 | DMA_CLLR_UB1 | DMA_CLLR_USA |
              DMA_CLLR_UDA | DMA_CLLR_ULL;

    DMA_Channel_TypeDef* ch = scan_dma();
    WRITE_REG(ch->CLBAR, node & DMA_CLBAR_LBA);
    // The first pass runs from the registers, so they get the node's values by hand; the node
    // itself is loaded only when a pass ends.
    WRITE_REG(ch->CTR1, n->ctr1);
    WRITE_REG(ch->CTR2, n->ctr2);
    WRITE_REG(ch->CBR1, n->cbr1);
    WRITE_REG(ch->CSAR, n->csar);
    WRITE_REG(ch->CDAR, n->cdar);
    WRITE_REG(ch->CLLR, n->cllr);
    WRITE_REG(ch->CFCR, DMA_CFCR_ALL);
    WRITE_REG(ch->CCR, DMA_PRIORITY_HIGH);
    ruvo_hal_interrupt_set_isr_ex(
        ruvo_hal_dma_get_gpdma_interrupt_id(s->dma_channel),
        RuvoHalInterruptPriorityKamiSama,
        scan_dma_isr,
        NULL
    );
    SET_BIT(ch->CCR, DMA_CCR_EN);
}

void front_display_scan_init(void) {
    memset(front_display_scan.scan_order_table, FRONT_DISPLAY_ROW_NONE, FRONT_DISPLAY_SCAN_LINES);
    // The timer goes first: its setup forces an update, which also goes out as a trigger, and TIM8
    // and the DMA must not be listening yet.
    scan_timer_init();
    gclk_timer_init();
    row_spi_init();
    scan_dma_init();
}

static const GpioPin* const scan_pins[] = {
    &gpio_front_display_gclk,
    &gpio_front_display_scan_sdi,
    &gpio_front_display_scan_clk,
    &gpio_front_display_scan_latch,
};

void front_display_scan_deinit(void) {
    ruvo_hal_dma_free_gpdma_channel(front_display_scan.dma_channel);

    WRITE_REG(SPI2->CR1, 0);
    ruvo_hal_bus_disable(RuvoHalBusSPI2);

    WRITE_REG(TIM8->CR1, 0);
    WRITE_REG(TIM8->BDTR, 0);
    ruvo_hal_bus_disable(RuvoHalBusTIM8);

    NVIC_DisableIRQ(TIM5_IRQn);
    WRITE_REG(TIM5->DIER, 0);
    WRITE_REG(TIM5->CR1, 0);
    NVIC_ClearPendingIRQ(TIM5_IRQn);
    ruvo_hal_bus_disable(RuvoHalBusTIM5);

    for (size_t i = 0; i < sizeof(scan_pins) / sizeof(scan_pins[0]); i++)
        ruvo_hal_gpio_init_simple(scan_pins[i], GpioModeInput);
}

void front_display_scan_start(void) {
    SET_BIT(TIM5->CR1, TIM_CR1_CEN);
}

// The table is rewritten under the running DMA, so the rows change over line by line within about
// one cycle, with no restart.
void front_display_scan_output_enable(bool enable) {
    uint8_t* table = front_display_scan.scan_order_table;
    if (enable)
        memcpy(table, front_display_scan_rows, FRONT_DISPLAY_SCAN_LINES);
    else
        memset(table, FRONT_DISPLAY_ROW_NONE, FRONT_DISPLAY_SCAN_LINES);
}

void front_display_scan_data_sync_enable(void) {
    DMA_Channel_TypeDef* ch = scan_dma();
    // The flag is set at the end of every cycle, armed or not; a stale one would start the frame
    // in the middle of a cycle.
    WRITE_REG(ch->CFCR, DMA_CFCR_TCF);
    SET_BIT(ch->CCR, DMA_CCR_TCIE);
}

bool front_display_scan_data_sync_pending(void) {
    // Covers both steps of the hand-over. The DMA bit is read first because its interrupt clears
    // it and sets the timer bit: in the other order, an interrupt between the two reads could hide
    // a waiting frame.
    return READ_BIT(scan_dma()->CCR, DMA_CCR_TCIE) || READ_BIT(TIM5->DIER, TIM_DIER_CC1IE);
}
