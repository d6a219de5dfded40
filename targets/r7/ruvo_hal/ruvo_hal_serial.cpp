#include "ruvo_hal_serial.h"

#include "ruvo_hal_bus.h"
#include "ruvo_hal_cortex.h"
#include "ruvo_hal_dma.h"
#include "ruvo_hal_gpio.h"
#include "ruvo_hal_interrupt.h"
#include "ruvo_hal_resources.h"

#include <check.h>
#include <kernel.h>
#include <thread.h>

#include <stdlib.h>

#include <stm32u5xx.h>

typedef struct {
    USART_TypeDef* periph;
    GpioAltFn alt_fn;
    const GpioPin* gpio[4]; /* TX, RX, RTS, CTS */
    RuvoHalInterruptId irq;
    uint32_t tx_dma_request;
    uint32_t rx_dma_request;
} RuvoHalSerialResources;

enum { SerialPinTx = 0, SerialPinRx = 1, SerialPinRts = 2, SerialPinCts = 3 };

/* The board routes USART6 on alternate function 7 as well. */
#define SERIAL_ALT_FN_USART6 ((GpioAltFn)7)

static const RuvoHalSerialResources ruvo_hal_serial_resources[RuvoHalSerialIdMax] = {
    {USART1,
     GpioAltFn7USART1,
     {&gpio_usart1_tx, &gpio_usart1_rx, &gpio_usart1_rts, &gpio_usart1_cts},
     RuvoHalInterruptIdUsart1,
     GPDMA1_REQUEST_USART1_TX,
     GPDMA1_REQUEST_USART1_RX},
    {USART2,
     GpioAltFn7USART2,
     {&gpio_usart2_tx, &gpio_usart2_rx, NULL, NULL},
     RuvoHalInterruptIdUsart2,
     GPDMA1_REQUEST_USART2_TX,
     GPDMA1_REQUEST_USART2_RX},
    {USART3,
     GpioAltFn7USART3,
     {NULL, NULL, NULL, NULL},
     RuvoHalInterruptIdUsart3,
     GPDMA1_REQUEST_USART3_TX,
     GPDMA1_REQUEST_USART3_RX},
    {UART4,
     GpioAltFn8UART4,
     {NULL, NULL, NULL, NULL},
     RuvoHalInterruptIdUart4,
     GPDMA1_REQUEST_UART4_TX,
     GPDMA1_REQUEST_UART4_RX},
    {UART5,
     GpioAltFn8UART5,
     {NULL, NULL, NULL, NULL},
     RuvoHalInterruptIdUart5,
     GPDMA1_REQUEST_UART5_TX,
     GPDMA1_REQUEST_UART5_RX},
    {USART6,
     SERIAL_ALT_FN_USART6,
     {&gpio_log_usart_tx, &gpio_log_usart_rx, NULL, NULL},
     RuvoHalInterruptIdUsart6,
     GPDMA1_REQUEST_USART6_TX,
     GPDMA1_REQUEST_USART6_RX},
};

typedef struct {
    RuvoHalSerialHandle* handle;
    USART_TypeDef* periph_ptr;
    RuvoHalSerialRxCallback rx_callback;
    RuvoHalSerialTxCallback tx_callback;
    void* callback_context;
    uint32_t dma_rx_channel;
    uint32_t dma_tx_channel;
} RuvoHalSerial;

static RuvoHalSerial* ruvo_hal_serial[RuvoHalSerialIdMax];

static const RuvoHalBus serial_bus[RuvoHalSerialIdMax] = {
    RuvoHalBusUSART1,
    RuvoHalBusUSART2,
    RuvoHalBusUSART3,
    RuvoHalBusUART4,
    RuvoHalBusUART5,
    RuvoHalBusUSART6,
};

#define SERIAL_BAUD_MIN           10U
#define SERIAL_BAUD_MAX           20000000U
#define SERIAL_OVER8_ABOVE        10000000U
#define SERIAL_DMA_BLOCK_MAX      0xFFFFU
#define SERIAL_DMA_PRIORITY_LOW_M (1U << DMA_CCR_PRIO_Pos) /* low priority, mid weight */
#define SERIAL_CYCLE_TIMER_MAX_US 20000000U

static const uint32_t serial_prescaler_div[12] = {1, 2, 4, 6, 8, 10, 12, 16, 32, 64, 128, 256};

/* ---- helpers ---- */

static RuvoHalSerial* serial_of(RuvoHalSerialHandle* handle) {
    if (!handle)
        ruvo_crash("Serial: handle is NULL");
    if (handle->id >= RuvoHalSerialIdMax || !ruvo_hal_serial[handle->id])
        ruvo_crash("Serial: handle is not initialized");
    return ruvo_hal_serial[handle->id];
}

static const RuvoHalSerialResources* resources_of(RuvoHalSerialHandle* handle) {
    return &ruvo_hal_serial_resources[handle->id];
}

/* A millisecond timeout on the cycle counter; longer than one counter span, it re-arms. */
typedef struct {
    bool forever;
    uint64_t remaining_us;
    RuvoHalCortexTimer timer;
} SerialDeadline;

static SerialDeadline serial_deadline(uint32_t timeout_ms) {
    SerialDeadline d;
    d.forever = timeout_ms == RUVO_HAL_SERIAL_TIMEOUT_FOREVER;
    d.remaining_us = d.forever ? 0 : (uint64_t)timeout_ms * 1000U;
    const uint32_t chunk = d.remaining_us > SERIAL_CYCLE_TIMER_MAX_US ? SERIAL_CYCLE_TIMER_MAX_US
                                                                      : (uint32_t)d.remaining_us;
    d.remaining_us -= chunk;
    d.timer = ruvo_hal_cortex_timer_get(chunk);
    return d;
}

static bool serial_deadline_passed(SerialDeadline* d) {
    if (d->forever)
        return false;
    if (!ruvo_hal_cortex_timer_is_expired(d->timer))
        return false;
    if (d->remaining_us == 0)
        return true;
    const uint32_t chunk = d->remaining_us > SERIAL_CYCLE_TIMER_MAX_US ? SERIAL_CYCLE_TIMER_MAX_US
                                                                       : (uint32_t)d->remaining_us;
    d->remaining_us -= chunk;
    d->timer = ruvo_hal_cortex_timer_get(chunk);
    return false;
}

static bool serial_is_enabled(USART_TypeDef* usart) {
    return READ_BIT(usart->CR1, USART_CR1_UE) != 0;
}

/* ---- DMA ---- */

static void dma_channel_stop(uint32_t channel) {
    DMA_Channel_TypeDef* ch = GPDMA1_Channel(channel);
    SET_BIT(ch->CCR, DMA_CCR_SUSP);
    SET_BIT(ch->CCR, DMA_CCR_RESET);
}

/* A byte-wide single-beat block through port 1, transfer-complete interrupt on. */
static void dma_channel_program(
    uint32_t channel,
    bool to_peripheral,
    uint32_t request,
    uint32_t src,
    uint32_t dst,
    uint32_t size
) {
    DMA_Channel_TypeDef* ch = GPDMA1_Channel(channel);
    WRITE_REG(ch->CFCR, DMA_CFCR_ALL);
    WRITE_REG(ch->CTR1, to_peripheral ? DMA_CTR1_SINC : DMA_CTR1_DINC);
    WRITE_REG(
        ch->CTR2,
        ((request << DMA_CTR2_REQSEL_Pos) & DMA_CTR2_REQSEL) | (to_peripheral ? DMA_CTR2_DREQ : 0U)
    );
    WRITE_REG(ch->CBR1, size & DMA_CBR1_BNDT);
    WRITE_REG(ch->CSAR, src);
    WRITE_REG(ch->CDAR, dst);
    WRITE_REG(ch->CLLR, 0);
    WRITE_REG(ch->CCR, DMA_CCR_TCIE | SERIAL_DMA_PRIORITY_LOW_M);
}

static uint32_t address_of(const volatile void* p) {
    return (uint32_t)(uintptr_t)p;
}

static void serial_dma_isr(void* context) {
    RuvoHalSerialHandle* handle = (RuvoHalSerialHandle*)context;
    RuvoHalSerial* serial = ruvo_hal_serial[handle->id];
    if (!serial)
        return;
    DMA_Channel_TypeDef* rx = GPDMA1_Channel(serial->dma_rx_channel);
    if (READ_BIT(rx->CSR, DMA_CSR_TCF)) {
        WRITE_REG(rx->CFCR, DMA_CFCR_TCF);
        dma_channel_stop(serial->dma_rx_channel);
        if (serial->rx_callback)
            serial->rx_callback(handle, RuvoHalSerialRxEventData, serial->callback_context);
    }
    DMA_Channel_TypeDef* tx = GPDMA1_Channel(serial->dma_tx_channel);
    if (READ_BIT(tx->CSR, DMA_CSR_TCF)) {
        WRITE_REG(tx->CFCR, DMA_CFCR_TCF);
        dma_channel_stop(serial->dma_tx_channel);
        if (serial->tx_callback)
            serial->tx_callback(handle, RuvoHalSerialTxEventComplete, serial->callback_context);
    }
}

static uint32_t dma_channel_take(RuvoHalSerialHandle* handle) {
    uint32_t channel;
    if (!ruvo_hal_dma_allocate_gpdma_channel(&channel))
        ruvo_crash("Serial: no free DMA channel");
    ruvo_hal_interrupt_set_isr(
        ruvo_hal_dma_get_gpdma_interrupt_id(channel), serial_dma_isr, handle
    );
    return channel;
}

static void dma_channel_release(USART_TypeDef* usart, uint32_t request_bit, uint32_t channel) {
    RUVO_CRITICAL_ENTER();
    CLEAR_BIT(usart->CR3, request_bit);
    dma_channel_stop(channel);
    ruvo_hal_interrupt_set_isr(ruvo_hal_dma_get_gpdma_interrupt_id(channel), NULL, NULL);
    RUVO_CRITICAL_EXIT();
    ruvo_hal_dma_free_gpdma_channel(channel);
}

/* ---- set-up ---- */

static void serial_select_kernel_clock(RuvoHalSerialId id) {
    if (id == RuvoHalSerialIdUsart6) {
        MODIFY_REG(
            RCC->CCIPR2, RCC_CCIPR2_USART6SEL, RCC_USARTCLKSOURCE_SYSCLK << RCC_CCIPR2_USART6SEL_Pos
        );
    } else {
        const uint32_t pos = 2U * (uint32_t)id;
        MODIFY_REG(RCC->CCIPR1, 3U << pos, RCC_USARTCLKSOURCE_SYSCLK << pos);
    }
}

void ruvo_hal_serial_init(RuvoHalSerialHandle* handle, uint32_t baud_rate) {
    if (!handle)
        ruvo_crash("Serial: handle is NULL");
    if (handle->id > RuvoHalSerialIdUsart6)
        ruvo_crash("Invalid serial id");
    if (ruvo_hal_serial[handle->id])
        ruvo_crash("Serial: handle is already initialized");
    const RuvoHalSerialResources* res = resources_of(handle);

    RuvoHalSerial* serial = (RuvoHalSerial*)calloc(1, sizeof(RuvoHalSerial));
    serial->handle = handle;
    serial->periph_ptr = res->periph;
    ruvo_hal_serial[handle->id] = serial;
    USART_TypeDef* usart = res->periph;

    serial->dma_tx_channel = dma_channel_take(handle);
    serial->dma_rx_channel = dma_channel_take(handle);

    serial_select_kernel_clock(handle->id);
    ruvo_hal_bus_enable(serial_bus[handle->id]);

    ruvo_hal_serial_set_transfer_direction(handle, RuvoHalSerialDirectionTxRx);
    ruvo_hal_serial_set_config(
        handle,
        RuvoHalSerialConfigDataBits8,
        RuvoHalSerialConfigParityNone,
        RuvoHalSerialConfigStopBits_1
    );
    ruvo_hal_serial_set_baud_rate(handle, baud_rate);
    ruvo_hal_serial_set_hw_flow_control(handle, RuvoHalSerialHwFlowControlNone);
    MODIFY_REG(
        usart->CR3,
        USART_CR3_TXFTCFG | USART_CR3_RXFTCFG,
        (USART_FIFO_THRESHOLD_1_8 << USART_CR3_TXFTCFG_Pos) |
            (USART_FIFO_THRESHOLD_1_8 << USART_CR3_RXFTCFG_Pos)
    );
    SET_BIT(usart->CR1, USART_CR1_FIFOEN);
    SET_BIT(usart->CR1, USART_CR1_UE);
    while ((READ_REG(usart->ISR) & (USART_ISR_TEACK | USART_ISR_REACK)) !=
           (USART_ISR_TEACK | USART_ISR_REACK)) {
    }
    ruvo_hal_serial_clear(handle, RuvoHalSerialDirectionTxRx);
}

void ruvo_hal_serial_deinit(RuvoHalSerialHandle* handle) {
    if (!handle)
        ruvo_crash("Serial: handle is NULL");
    if (handle->id >= RuvoHalSerialIdMax || !ruvo_hal_serial[handle->id])
        return;
    RuvoHalSerial* serial = ruvo_hal_serial[handle->id];
    const RuvoHalSerialResources* res = resources_of(handle);
    USART_TypeDef* usart = serial->periph_ptr;

    CLEAR_BIT(usart->CR1, USART_CR1_UE);
    dma_channel_release(usart, USART_CR3_DMAR, serial->dma_rx_channel);
    dma_channel_release(usart, USART_CR3_DMAT, serial->dma_tx_channel);
    /* A receiver left running must not keep its handler for the next user. */
    RUVO_CRITICAL_ENTER();
    CLEAR_BIT(usart->CR1, USART_CR1_RXFNEIE);
    CLEAR_BIT(usart->CR3, USART_CR3_EIE);
    ruvo_hal_interrupt_set_isr(res->irq, NULL, NULL);
    RUVO_CRITICAL_EXIT();
    ruvo_hal_serial_set_transfer_direction(handle, RuvoHalSerialDirectionNone);
    /* As the reset below leaves them, so nothing of this user's set-up reaches the next one. */
    WRITE_REG(usart->CR1, 0);
    WRITE_REG(usart->CR2, 0);
    WRITE_REG(usart->CR3, 0);
    ruvo_hal_bus_disable(serial_bus[handle->id]);

    ruvo_hal_serial[handle->id] = NULL;
    free(serial);
}

void ruvo_hal_serial_suspend(RuvoHalSerialHandle* handle) {
    USART_TypeDef* usart = serial_of(handle)->periph_ptr;
    CLEAR_BIT(usart->CR1, USART_CR1_UE);
    while ((READ_REG(usart->ISR) & (USART_ISR_TEACK | USART_ISR_REACK)) ==
           (USART_ISR_TEACK | USART_ISR_REACK)) {
    }
}

void ruvo_hal_serial_resume(RuvoHalSerialHandle* handle) {
    USART_TypeDef* usart = serial_of(handle)->periph_ptr;
    SET_BIT(usart->CR1, USART_CR1_UE);
    /* Only the enabled directions acknowledge: a transmit-only port never sets REACK. */
    const uint32_t cr1 = READ_REG(usart->CR1);
    const uint32_t acks = ((cr1 & USART_CR1_TE) ? USART_ISR_TEACK : 0U) |
                          ((cr1 & USART_CR1_RE) ? USART_ISR_REACK : 0U);
    while ((READ_REG(usart->ISR) & acks) != acks) {
    }
}

void ruvo_hal_serial_set_config(
    RuvoHalSerialHandle* handle,
    RuvoHalSerialConfigDataBits data_bits,
    RuvoHalSerialConfigParity parity,
    RuvoHalSerialConfigStopBits stop_bits
) {
    USART_TypeDef* usart = serial_of(handle)->periph_ptr;
    uint32_t word;
    switch (data_bits) {
    case RuvoHalSerialConfigDataBits7:
        word = USART_CR1_M1;
        break;
    case RuvoHalSerialConfigDataBits8:
        word = 0;
        break;
    case RuvoHalSerialConfigDataBits9:
        word = USART_CR1_M0;
        break;
    default:
        ruvo_crash("Serial: Invalid data bits");
    }
    uint32_t par;
    switch (parity) {
    case RuvoHalSerialConfigParityNone:
        par = 0;
        break;
    case RuvoHalSerialConfigParityEven:
        par = USART_CR1_PCE;
        break;
    case RuvoHalSerialConfigParityOdd:
        par = USART_CR1_PCE | USART_CR1_PS;
        break;
    default:
        ruvo_crash("Serial: Invalid parity");
    }
    uint32_t stop;
    switch (stop_bits) {
    case RuvoHalSerialConfigStopBits_0_5:
        stop = USART_CR2_STOP_0_5;
        break;
    case RuvoHalSerialConfigStopBits_1:
        stop = USART_CR2_STOP_1;
        break;
    case RuvoHalSerialConfigStopBits_1_5:
        stop = USART_CR2_STOP_1_5;
        break;
    case RuvoHalSerialConfigStopBits_2:
        stop = USART_CR2_STOP_2;
        break;
    default:
        ruvo_crash("Serial: Invalid stop bits");
    }
    const bool was_enabled = serial_is_enabled(usart);
    if (was_enabled)
        ruvo_hal_serial_suspend(handle);
    MODIFY_REG(usart->CR1, USART_CR1_M | USART_CR1_PCE | USART_CR1_PS, word | par);
    MODIFY_REG(usart->CR2, USART_CR2_STOP, stop << USART_CR2_STOP_Pos);
    if (was_enabled)
        ruvo_hal_serial_resume(handle);
}

bool ruvo_hal_serial_is_baud_rate_supported(RuvoHalSerialHandle* handle, uint32_t baud_rate) {
    (void)handle;
    return baud_rate >= SERIAL_BAUD_MIN && baud_rate <= SERIAL_BAUD_MAX;
}

static uint32_t serial_prescaler_index(uint32_t d) {
    if (d <= 1)
        return d;
    if (d <= 3)
        return 2;
    if (d <= 5)
        return 3;
    if (d <= 7)
        return 4;
    if (d <= 9)
        return 5;
    if (d <= 11)
        return 6;
    if (d <= 15)
        return 7;
    if (d <= 31)
        return 8;
    if (d <= 63)
        return 9;
    if (d <= 127)
        return 10;
    return 11;
}

void ruvo_hal_serial_set_baud_rate(RuvoHalSerialHandle* handle, uint32_t baud_rate) {
    USART_TypeDef* usart = serial_of(handle)->periph_ptr;
    if (!ruvo_hal_serial_is_baud_rate_supported(handle, baud_rate))
        ruvo_crash("Serial: baud rate out of range");
    const uint32_t divisor = SystemCoreClock / baud_rate;
    const bool over8 = baud_rate > SERIAL_OVER8_ABOVE;
    const uint32_t index = serial_prescaler_index(over8 ? divisor >> 15 : divisor >> 16);
    WRITE_REG(usart->PRESC, index);
    if (over8)
        SET_BIT(usart->CR1, USART_CR1_OVER8);
    else
        CLEAR_BIT(usart->CR1, USART_CR1_OVER8);
    const uint32_t clk = SystemCoreClock / serial_prescaler_div[index];
    uint32_t brr;
    if (over8) {
        const uint32_t usartdiv = (uint32_t)(((uint64_t)2U * clk + baud_rate / 2U) / baud_rate);
        brr = (usartdiv & 0xFFF0U) | ((usartdiv & 0x000FU) >> 1U);
    } else {
        brr = (uint32_t)(((uint64_t)clk + baud_rate / 2U) / baud_rate);
    }
    WRITE_REG(usart->BRR, brr);
}

uint32_t ruvo_hal_serial_get_baud_rate(RuvoHalSerialHandle* handle) {
    USART_TypeDef* usart = serial_of(handle)->periph_ptr;
    uint32_t index = READ_REG(usart->PRESC) & USART_PRESC_PRESCALER;
    if (index > 11)
        index = 11;
    const uint32_t clk = SystemCoreClock / serial_prescaler_div[index];
    const uint32_t brr = READ_REG(usart->BRR);
    if (READ_BIT(usart->CR1, USART_CR1_OVER8)) {
        const uint32_t div = (brr & 0xFFF0U) | ((brr & 7U) << 1U);
        return div ? (uint32_t)(((uint64_t)2U * clk) / div) : 0;
    }
    return brr ? clk / brr : 0;
}

bool ruvo_hal_serial_set_auto_baud_rate(
    RuvoHalSerialHandle* handle, RuvoHalSerialAutoBaudRateMode mode, uint32_t timeout_ms
) {
    USART_TypeDef* usart = serial_of(handle)->periph_ptr;
    MODIFY_REG(usart->CR2, USART_CR2_ABRMODE, ((uint32_t)mode & 3U) << USART_CR2_ABRMODE_Pos);
    SET_BIT(usart->CR2, USART_CR2_ABREN);
    /* A second detection on the same port needs a fresh request. */
    WRITE_REG(usart->RQR, USART_RQR_ABRRQ);
    SerialDeadline deadline = serial_deadline(timeout_ms);
    while (!READ_BIT(usart->ISR, USART_ISR_ABRF)) {
        if (serial_deadline_passed(&deadline))
            return false;
        if (ruvo_kernel_is_running())
            ruvo_thread_yield();
    }
    return READ_BIT(usart->ISR, USART_ISR_ABRE) == 0;
}

void ruvo_hal_serial_set_hw_flow_control(
    RuvoHalSerialHandle* handle, RuvoHalSerialHwFlowControl mode
) {
    USART_TypeDef* usart = serial_of(handle)->periph_ptr;
    const RuvoHalSerialResources* res = resources_of(handle);
    const GpioPin* rts = res->gpio[SerialPinRts];
    const GpioPin* cts = res->gpio[SerialPinCts];
    if (!rts || !cts)
        return;
    uint32_t bits;
    switch (mode) {
    case RuvoHalSerialHwFlowControlNone:
        ruvo_hal_gpio_init_simple(rts, GpioModeAnalog);
        ruvo_hal_gpio_init_simple(cts, GpioModeAnalog);
        bits = 0;
        break;
    case RuvoHalSerialHwFlowControlRts:
        ruvo_hal_gpio_init_ex(
            rts, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedLow, res->alt_fn
        );
        ruvo_hal_gpio_init_simple(cts, GpioModeAnalog);
        bits = USART_CR3_RTSE;
        break;
    case RuvoHalSerialHwFlowControlCts:
        ruvo_hal_gpio_init_simple(rts, GpioModeAnalog);
        ruvo_hal_gpio_init_ex(
            cts, GpioModeAltFunctionPushPull, GpioPullUp, GpioSpeedLow, res->alt_fn
        );
        bits = USART_CR3_CTSE;
        break;
    case RuvoHalSerialHwFlowControlRtsCts:
        ruvo_hal_gpio_init_ex(
            rts, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedLow, res->alt_fn
        );
        ruvo_hal_gpio_init_ex(
            cts, GpioModeAltFunctionPushPull, GpioPullUp, GpioSpeedLow, res->alt_fn
        );
        bits = USART_CR3_RTSE | USART_CR3_CTSE;
        break;
    default:
        ruvo_crash("Serial: Invalid flow control");
    }
    const bool was_enabled = serial_is_enabled(usart);
    if (was_enabled)
        ruvo_hal_serial_suspend(handle);
    MODIFY_REG(usart->CR3, USART_CR3_RTSE | USART_CR3_CTSE, bits);
    if (was_enabled)
        ruvo_hal_serial_resume(handle);
}

void ruvo_hal_serial_set_transfer_direction(
    RuvoHalSerialHandle* handle, RuvoHalSerialDirection direction
) {
    USART_TypeDef* usart = serial_of(handle)->periph_ptr;
    const RuvoHalSerialResources* res = resources_of(handle);
    const GpioPin* tx = res->gpio[SerialPinTx];
    const GpioPin* rx = res->gpio[SerialPinRx];
    uint32_t bits;
    switch (direction) {
    case RuvoHalSerialDirectionNone:
        ruvo_hal_gpio_init_simple(tx, GpioModeAnalog);
        ruvo_hal_gpio_init_simple(rx, GpioModeAnalog);
        bits = 0;
        break;
    case RuvoHalSerialDirectionTx:
        ruvo_hal_gpio_init_ex(
            tx, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedHigh, res->alt_fn
        );
        ruvo_hal_gpio_init_simple(rx, GpioModeAnalog);
        bits = USART_CR1_TE;
        break;
    case RuvoHalSerialDirectionRx:
        ruvo_hal_gpio_init_simple(tx, GpioModeAnalog);
        ruvo_hal_gpio_init_ex(
            rx, GpioModeAltFunctionPushPull, GpioPullUp, GpioSpeedHigh, res->alt_fn
        );
        bits = USART_CR1_RE;
        break;
    case RuvoHalSerialDirectionTxRx:
        ruvo_hal_gpio_init_ex(
            tx, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedHigh, res->alt_fn
        );
        ruvo_hal_gpio_init_ex(
            rx, GpioModeAltFunctionPushPull, GpioPullUp, GpioSpeedHigh, res->alt_fn
        );
        bits = USART_CR1_TE | USART_CR1_RE;
        break;
    default:
        ruvo_crash("Serial: Invalid transfer direction");
    }
    /* One read-modify-write the interrupt handlers cannot cut into. */
    RUVO_CRITICAL_ENTER();
    MODIFY_REG(usart->CR1, USART_CR1_TE | USART_CR1_RE, bits);
    RUVO_CRITICAL_EXIT();
}

void ruvo_hal_serial_set_callback(
    RuvoHalSerialHandle* handle,
    RuvoHalSerialTxCallback tx_callback,
    RuvoHalSerialRxCallback rx_callback,
    void* context
) {
    RuvoHalSerial* serial = serial_of(handle);
    RUVO_CRITICAL_ENTER();
    serial->tx_callback = tx_callback;
    serial->rx_callback = rx_callback;
    serial->callback_context = context;
    RUVO_CRITICAL_EXIT();
}

/* ---- polled transfer ---- */

size_t ruvo_hal_serial_tx(
    RuvoHalSerialHandle* handle, const uint8_t* buffer, size_t size, uint32_t timeout_ms
) {
    USART_TypeDef* usart = serial_of(handle)->periph_ptr;
    ruvo_check(buffer);
    ruvo_check(size > 0);
    SerialDeadline deadline = serial_deadline(timeout_ms);
    size_t written = 0;
    while (written < size) {
        while (!READ_BIT(usart->ISR, USART_ISR_TXFNF)) {
            if (serial_deadline_passed(&deadline))
                return written;
        }
        /* The timeout holds even when room has just appeared. */
        if (serial_deadline_passed(&deadline))
            return written;
        WRITE_REG(usart->TDR, buffer[written]);
        written++;
    }
    return written;
}

bool ruvo_hal_serial_tx_wait_complete(RuvoHalSerialHandle* handle, uint32_t timeout_ms) {
    USART_TypeDef* usart = serial_of(handle)->periph_ptr;
    SerialDeadline deadline = serial_deadline(timeout_ms);
    while (!READ_BIT(usart->ISR, USART_ISR_TXFE)) {
        if (serial_deadline_passed(&deadline))
            return false;
    }
    return true;
}

bool ruvo_hal_serial_rx_available(RuvoHalSerialHandle* handle) {
    return READ_BIT(serial_of(handle)->periph_ptr->ISR, USART_ISR_RXFNE) != 0;
}

uint8_t ruvo_hal_serial_rx(RuvoHalSerialHandle* handle) {
    return (uint8_t)READ_REG(serial_of(handle)->periph_ptr->RDR);
}

/* ---- interrupt-driven reception ---- */

static void serial_port_isr(void* context) {
    RuvoHalSerialHandle* handle = (RuvoHalSerialHandle*)context;
    RuvoHalSerial* serial = ruvo_hal_serial[handle->id];
    if (!serial)
        return;
    USART_TypeDef* usart = serial->periph_ptr;
    const uint32_t isr = READ_REG(usart->ISR);
    uint32_t event = 0;
    if (isr & USART_ISR_RXFNE)
        event |= RuvoHalSerialRxEventData;
    if (isr & USART_ISR_FE) {
        WRITE_REG(usart->ICR, USART_ICR_FECF);
        event |= RuvoHalSerialRxEventFrameError;
    }
    if (isr & USART_ISR_NE) {
        WRITE_REG(usart->ICR, USART_ICR_NECF);
        event |= RuvoHalSerialRxEventNoiseError;
    }
    if (isr & USART_ISR_PE) {
        WRITE_REG(usart->ICR, USART_ICR_PECF);
        event |= RuvoHalSerialRxEventParityError;
    }
    if (isr & USART_ISR_ORE) {
        WRITE_REG(usart->ICR, USART_ICR_ORECF);
        event |= RuvoHalSerialRxEventOverrunError;
    }
    if (serial->rx_callback)
        serial->rx_callback(handle, (RuvoHalSerialRxEvent)event, serial->callback_context);
}

void ruvo_hal_serial_async_rx_start(RuvoHalSerialHandle* handle, bool report_errors) {
    USART_TypeDef* usart = serial_of(handle)->periph_ptr;
    RUVO_CRITICAL_ENTER();
    ruvo_hal_interrupt_set_isr(resources_of(handle)->irq, serial_port_isr, handle);
    SET_BIT(usart->CR1, USART_CR1_RXFNEIE);
    if (report_errors)
        SET_BIT(usart->CR3, USART_CR3_EIE);
    RUVO_CRITICAL_EXIT();
}

void ruvo_hal_serial_async_rx_stop(RuvoHalSerialHandle* handle) {
    USART_TypeDef* usart = serial_of(handle)->periph_ptr;
    RUVO_CRITICAL_ENTER();
    CLEAR_BIT(usart->CR1, USART_CR1_RXFNEIE);
    CLEAR_BIT(usart->CR3, USART_CR3_EIE);
    ruvo_hal_interrupt_set_isr(resources_of(handle)->irq, NULL, NULL);
    RUVO_CRITICAL_EXIT();
}

/* ---- DMA transfers ---- */

void ruvo_hal_serial_dma_tx(RuvoHalSerialHandle* handle, const uint8_t* buffer, size_t size) {
    RuvoHalSerial* serial = serial_of(handle);
    USART_TypeDef* usart = serial->periph_ptr;
    /* The block counter has 16 bits: a longer block is refused, never cut short. */
    if (size > SERIAL_DMA_BLOCK_MAX)
        ruvo_crash("Serial: DMA block too large");
    RUVO_CRITICAL_ENTER();
    CLEAR_BIT(usart->CR3, USART_CR3_DMAT);
    dma_channel_stop(serial->dma_tx_channel);
    dma_channel_program(
        serial->dma_tx_channel,
        true,
        resources_of(handle)->tx_dma_request,
        address_of(buffer),
        address_of(&usart->TDR),
        (uint32_t)size
    );
    SET_BIT(GPDMA1_Channel(serial->dma_tx_channel)->CCR, DMA_CCR_EN);
    SET_BIT(usart->CR3, USART_CR3_DMAT);
    RUVO_CRITICAL_EXIT();
}

void ruvo_hal_serial_dma_rx_start(RuvoHalSerialHandle* handle, uint8_t* buffer, size_t size) {
    RuvoHalSerial* serial = serial_of(handle);
    USART_TypeDef* usart = serial->periph_ptr;
    ruvo_check(buffer);
    ruvo_check(size > 0);
    if (size > SERIAL_DMA_BLOCK_MAX)
        ruvo_crash("Serial: DMA block too large");
    RUVO_CRITICAL_ENTER();
    CLEAR_BIT(usart->CR3, USART_CR3_DMAR);
    dma_channel_stop(serial->dma_rx_channel);
    dma_channel_program(
        serial->dma_rx_channel,
        false,
        resources_of(handle)->rx_dma_request,
        address_of(&usart->RDR),
        address_of(buffer),
        (uint32_t)size
    );
    SET_BIT(GPDMA1_Channel(serial->dma_rx_channel)->CCR, DMA_CCR_EN);
    SET_BIT(usart->CR3, USART_CR3_DMAR);
    RUVO_CRITICAL_EXIT();
}

void ruvo_hal_serial_dma_rx_stop(RuvoHalSerialHandle* handle) {
    RuvoHalSerial* serial = serial_of(handle);
    RUVO_CRITICAL_ENTER();
    CLEAR_BIT(serial->periph_ptr->CR3, USART_CR3_DMAR);
    dma_channel_stop(serial->dma_rx_channel);
    RUVO_CRITICAL_EXIT();
}

void ruvo_hal_serial_clear(RuvoHalSerialHandle* handle, RuvoHalSerialDirection direction) {
    USART_TypeDef* usart = serial_of(handle)->periph_ptr;
    if (direction & RuvoHalSerialDirectionTx) {
        WRITE_REG(usart->RQR, USART_RQR_TXFRQ);
        while (!READ_BIT(usart->ISR, USART_ISR_TXFE)) {
        }
    }
    if (direction & RuvoHalSerialDirectionRx) {
        WRITE_REG(usart->RQR, USART_RQR_RXFRQ);
        while (READ_BIT(usart->ISR, USART_ISR_RXFNE)) {
        }
    }
}
