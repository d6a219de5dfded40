#include "front_display_driver.h"

#include "front_display_driver_i.h"
#include "front_display_scan.h"

#include <ruvo_hal_bus.h>
#include <ruvo_hal_cortex.h>
#include <ruvo_hal_dma.h>
#include <ruvo_hal_gpio.h>
#include <ruvo_hal_interrupt.h>
#include <ruvo_hal_resources.h>

#include <check.h>
#include <kernel.h>
#include <log.h>

#include <stm32u5xx.h>

#include <string.h>

#define TAG "FrontDisplayDriver"

#define REGISTER_WRITE_SIZE    40U
#define REGISTER_WRITE_TIMEOUT 100000U /* us */
#define VSYNC_BYTE             0xA8U
#define BLANK_FRAMES           10U
#define START_REARM_MS         5U
/* The start gives up after this long without a transfer running or completing. */
#define START_STALL_LIMIT_MS 2000U

typedef struct {
    uint8_t spi_buf[FRONT_DISPLAY_SPI_BUF_SIZE];
    uint16_t gamma_lut[FRONT_DISPLAY_GAMMA_SIZE];
    uint16_t index_lut[FRONT_DISPLAY_INDEX_SIZE];
    uint32_t dma_channel;
    /* Stepped by the frame interrupt, polled by the start: see count_get. */
    uint32_t refresh_count;
    /* Stepped by the scan timer's interrupt, zeroed by init before the scan runs: see count_get. */
    uint32_t vsync_count;
    FrontDisplayCallback load_done_callback;
    void* callback_context;
} FrontDisplayDriver;

static FrontDisplayDriver front_display_driver;

/* Counts an interrupt steps and a thread reads or resets: every access atomic, so neither the
 * compiler nor another core's view can tear or hoist them. Only the one interrupt steps each. */
static inline uint32_t count_get(const uint32_t* count) {
    return __atomic_load_n(count, __ATOMIC_ACQUIRE);
}

static inline void count_step(uint32_t* count) {
    __atomic_store_n(count, __atomic_load_n(count, __ATOMIC_RELAXED) + 1, __ATOMIC_RELEASE);
}

static inline uint32_t refresh_count_get(const FrontDisplayDriver* d) {
    return count_get(&d->refresh_count);
}

static inline void refresh_count_step(FrontDisplayDriver* d) {
    count_step(&d->refresh_count);
}

typedef struct {
    LedDriverCommand command;
    uint16_t value[3];
} LedDriverRegisterWrite;

static const LedDriverRegisterWrite led_driver_registers[] = {
    {LedDriverCmdWriteCfg1, {0x1730, 0x1730, 0x1730}},
    {LedDriverCmdWriteCfg2, {0x7FFF, 0x73FF, 0x5FFF}},
    {LedDriverCmdWriteCfg3, {0x41F7, 0x41F7, 0x41F7}},
    {LedDriverCmdWriteCfg4, {0x4001, 0x4001, 0x4001}},
    {LedDriverCmdEnOp, {0, 0, 0}},
};

static const GpioPin* const driver_pins[] = {
    &gpio_front_display_sdi_ospi_d0,
    &gpio_front_display_le_ospi_d1,
    &gpio_front_display_dclk_ospi_clk,
};

static DMA_Channel_TypeDef* frame_dma(void) {
    return GPDMA1_Channel(front_display_driver.dma_channel);
}

/* Channel reset, then a byte transfer of `size` bytes from spi_buf to the data register; not
 * enabled. */
static void frame_dma_program(uint32_t size) {
    DMA_Channel_TypeDef* ch = frame_dma();
    SET_BIT(ch->CCR, DMA_CCR_RESET);
    WRITE_REG(ch->CTR1, DMA_CTR1_SINC | (63U << DMA_CTR1_SBL_1_Pos) | (63U << DMA_CTR1_DBL_1_Pos));
    WRITE_REG(ch->CTR2, (GPDMA1_REQUEST_OCTOSPI1 << DMA_CTR2_REQSEL_Pos) | DMA_CTR2_DREQ);
    WRITE_REG(ch->CSAR, (uint32_t)(uintptr_t)front_display_driver.spi_buf);
    WRITE_REG(ch->CDAR, (uint32_t)(uintptr_t)&OCTOSPI1->DR);
    WRITE_REG(ch->CBR1, size & DMA_CBR1_BNDT);
    WRITE_REG(ch->CCR, DMA_PRIORITY_HIGH);
}

static void frame_dma_isr(void* context) {
    (void)context;
    DMA_Channel_TypeDef* ch = frame_dma();
    if (!READ_BIT(ch->CCR, DMA_CCR_TCIE) || !READ_BIT(ch->CSR, DMA_CSR_TCF))
        return;
    CLEAR_BIT(ch->CCR, DMA_CCR_TCIE);
    FrontDisplayDriver* d = &front_display_driver;
    const uint32_t refreshed = refresh_count_get(d);
    if (refreshed < BLANK_FRAMES) {
        refresh_count_step(d);
    } else if (refreshed == BLANK_FRAMES) {
        front_display_scan_output_enable(true);
        refresh_count_step(d);
    } else if (d->load_done_callback) {
        d->load_done_callback(d->callback_context);
    }
}

/* A register write: Preactive, then the three values three times, the last word carrying the
 * command. Polled, as the transfer runs before the interrupt is of any use. */
static void register_write(const LedDriverRegisterWrite* reg) {
    uint8_t* buf = front_display_driver.spi_buf;
    front_display_driver_encode_word(buf, 0, LedDriverCmdPreactive);
    for (uint32_t word = 1; word < 10; word++) {
        const uint16_t value = reg->value[2 - (word - 1) % 3];
        front_display_driver_encode_word(
            buf + 4 * word, value, word == 9 ? (uint8_t)reg->command : (uint8_t)LedDriverCmdNone
        );
    }
    DMA_Channel_TypeDef* ch = frame_dma();
    frame_dma_program(REGISTER_WRITE_SIZE);
    SET_BIT(ch->CCR, DMA_CCR_EN);
    const RuvoHalCortexTimer timer = ruvo_hal_cortex_timer_get(REGISTER_WRITE_TIMEOUT);
    while (!READ_BIT(ch->CSR, DMA_CSR_TCF)) {
        if (ruvo_hal_cortex_timer_is_expired(timer)) {
            RUVO_LOG_E(TAG, "Register write %u timed out", (unsigned)reg->command);
            break;
        }
    }
    WRITE_REG(ch->CFCR, DMA_CFCR_TCF);
}

static void octospi_init(void) {
    for (size_t i = 0; i < sizeof(driver_pins) / sizeof(driver_pins[0]); i++) {
        ruvo_hal_gpio_init_ex(
            driver_pins[i],
            GpioModeAltFunctionPushPull,
            GpioPullNo,
            GpioSpeedMedium,
            GpioAltFn10OCTOSPI1
        );
    }
    /* Kernel clock: the system clock. */
    CLEAR_BIT(RCC->CCIPR2, RCC_CCIPR2_OCTOSPISEL);
    ruvo_hal_bus_enable(RuvoHalBusOCTOSPIM);
    ruvo_hal_bus_enable(RuvoHalBusOCTOSPI1);
    WRITE_REG(OCTOSPIM->PCR[0], OCTOSPIM_PCR_CLKEN | OCTOSPIM_PCR_DQSEN);

    WRITE_REG(OCTOSPI1->CR, 0);
    WRITE_REG(OCTOSPI1->DCR1, (2U << OCTOSPI_DCR1_MTYP_Pos) | (31U << OCTOSPI_DCR1_DEVSIZE_Pos));
    /* 160 MHz / 8: a 20 MHz serial clock. */
    WRITE_REG(OCTOSPI1->DCR2, 7U << OCTOSPI_DCR2_PRESCALER_Pos);
    /* Only a data phase, on two lines, for reads and writes alike. */
    WRITE_REG(OCTOSPI1->CCR, OCTOSPI_MODE_TWO_LINES << OCTOSPI_CCR_DMODE_Pos);
    WRITE_REG(OCTOSPI1->WCCR, OCTOSPI_MODE_TWO_LINES << OCTOSPI_CCR_DMODE_Pos);
    WRITE_REG(OCTOSPI1->TCR, 0);
    WRITE_REG(OCTOSPI1->WTCR, 0);
    WRITE_REG(OCTOSPI1->DLR, 0xFFFFFFFFU);
    WRITE_REG(
        OCTOSPI1->CR, (OCTOSPI_FMODE_INDIRECT_WRITE << OCTOSPI_CR_FMODE_Pos) | OCTOSPI_CR_DMAEN
    );
    SET_BIT(OCTOSPI1->CR, OCTOSPI_CR_EN);
}

void front_display_driver_init(uint8_t brightness) {
    FrontDisplayDriver* d = &front_display_driver;
    memset(d, 0, sizeof(*d));
    front_display_driver_build_index(d->index_lut);
    front_display_driver_build_gamma(d->gamma_lut, brightness);

    octospi_init();
    ruvo_check(ruvo_hal_dma_allocate_gpdma_channel(&d->dma_channel));
    frame_dma_program(0);
    ruvo_hal_interrupt_set_isr_ex(
        ruvo_hal_dma_get_gpdma_interrupt_id(d->dma_channel),
        RuvoHalInterruptPriorityHighest,
        frame_dma_isr,
        NULL
    );

    for (size_t i = 0; i < sizeof(led_driver_registers) / sizeof(led_driver_registers[0]); i++)
        register_write(&led_driver_registers[i]);
}

void front_display_driver_deinit(void) {
    FrontDisplayDriver* d = &front_display_driver;
    /* Freeing resets the channel and empties its interrupt slot. */
    ruvo_hal_dma_free_gpdma_channel(d->dma_channel);
    WRITE_REG(OCTOSPI1->CR, 0);
    WRITE_REG(OCTOSPIM->PCR[0], 0);
    ruvo_hal_bus_disable(RuvoHalBusOCTOSPI1);
    ruvo_hal_bus_disable(RuvoHalBusOCTOSPIM);
    for (size_t i = 0; i < sizeof(driver_pins) / sizeof(driver_pins[0]); i++)
        ruvo_hal_gpio_init_simple(driver_pins[i], GpioModeInput);
}

/* The frame in spi_buf, armed for the end of the current scan cycle. */
static void frame_arm(void) {
    DMA_Channel_TypeDef* ch = frame_dma();
    frame_dma_program(FRONT_DISPLAY_SPI_BUF_SIZE);
    WRITE_REG(ch->CFCR, DMA_CFCR_TCF);
    SET_BIT(ch->CCR, DMA_CCR_TCIE);
    front_display_scan_data_sync_enable();
}

/* Running, or completed with its interrupt not yet handled. */
static bool frame_transfer_running(void) {
    DMA_Channel_TypeDef* ch = frame_dma();
    const uint32_t ccr = READ_REG(ch->CCR);
    return (ccr & DMA_CCR_EN) || ((ccr & DMA_CCR_TCIE) && READ_BIT(ch->CSR, DMA_CSR_TCF));
}

/* Waits `ms`; false once no transfer has run or completed for START_STALL_LIMIT_MS. */
static bool start_wait(uint32_t ms, uint32_t* progress_tick, uint32_t* seen_count) {
    ruvo_delay_ms(ms);
    const uint32_t count = refresh_count_get(&front_display_driver);
    if (count != *seen_count || frame_transfer_running()) {
        *seen_count = count;
        *progress_tick = ruvo_get_tick();
        return true;
    }
    return ruvo_get_tick() - *progress_tick < ruvo_ms_to_ticks(START_STALL_LIMIT_MS);
}

/* Arms the blank frame again unless a transfer is running or the armed one is still waiting for
 * its scan cycle (checked and armed with the scan's interrupts held off, so a transfer the scan
 * just started is not reset). Arming a waiting frame again would ask for a second start: the
 * TIM5 interrupt would then write its Vsync into the middle of the running transfer, and the
 * drivers would count that frame's groups, and every later frame's, from there. */
static void start_rearm(void) {
    RUVO_CRITICAL_ENTER();
    if (!frame_transfer_running() && !front_display_scan_data_sync_pending())
        frame_arm();
    RUVO_CRITICAL_EXIT();
}

bool front_display_driver_start(void) {
    FrontDisplayDriver* d = &front_display_driver;
    static const uint8_t blank[FRONT_DISPLAY_FRAME_SIZE] = {0};
    front_display_driver_encode(d->spi_buf, blank, d->gamma_lut, d->index_lut);
    frame_arm();
    uint32_t progress_tick = ruvo_get_tick(), seen_count = 0;
    while (refresh_count_get(d) <= BLANK_FRAMES - 1) {
        if (!start_wait(START_REARM_MS, &progress_tick, &seen_count))
            goto stalled;
        /* A transfer still running is left to finish rather than cut short. */
        start_rearm();
    }
    /* The eleventh switches the rows on: it completes before the first real frame is armed. */
    while (refresh_count_get(d) <= BLANK_FRAMES) {
        if (!start_wait(1, &progress_tick, &seen_count))
            goto stalled;
    }
    return true;
stalled:
    RUVO_LOG_E(
        TAG,
        "No frame transfer completed, %lu of %u blank frames sent",
        (unsigned long)refresh_count_get(d),
        (unsigned)(BLANK_FRAMES + 1)
    );
    return false;
}

void front_display_driver_send_frame(const uint8_t* frame) {
    FrontDisplayDriver* d = &front_display_driver;
    ruvo_check(frame);
    front_display_driver_encode(d->spi_buf, frame, d->gamma_lut, d->index_lut);
    frame_arm();
}

void front_display_driver_set_brightness(uint8_t brightness) {
    front_display_driver_build_gamma(front_display_driver.gamma_lut, brightness);
}

void front_display_driver_set_update_callback(FrontDisplayCallback callback, void* context) {
    RUVO_CRITICAL_ENTER();
    front_display_driver.load_done_callback = callback;
    front_display_driver.callback_context = context;
    RUVO_CRITICAL_EXIT();
}

void front_display_driver_vsync_trig(void) {
    FrontDisplayDriver* d = &front_display_driver;
    if (count_get(&d->vsync_count) < BLANK_FRAMES) {
        /* A byte access: latch high for 3 clocks, then one clock with both lines low. */
        WRITE_REG(OCTOSPI1->DR, VSYNC_BYTE);
        count_step(&d->vsync_count);
    }
}

void front_display_driver_send_buf_start(void) {
    SET_BIT(frame_dma()->CCR, DMA_CCR_EN);
}
