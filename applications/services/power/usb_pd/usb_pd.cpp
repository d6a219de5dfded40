/*
 * Negotiates supply voltage and current as a USB Power Delivery sink on the UCPD1 peripheral. The
 * interrupt and two timers only queue events; power_usb_pd_msg_handler takes them one at a time on
 * the thread that runs the event loop, which holds the protocol state apart from a few fields the
 * interrupt writes. Source capabilities are parsed and answered with a 5 V request, and PS_RDY
 * leads to a report to the power service. Allocation comes first, then the handler is subscribed
 * to the queue, then the start is queued. Later voltage requests take the same path.
 */
#include "usb_pd.h"

#include <stdlib.h>
#include <string.h>

#include <core/check.h>
#include <core/kernel.h>
#include <core/log.h>
#include <core/mutex.h>
#include <core/record.h>
#include <core/semaphore.h>
#include <core/timer.h>

#include <ruvo_hal_bus.h>
#include <ruvo_hal_cortex.h>
#include <ruvo_hal_dma.h>
#include <ruvo_hal_gpio.h>
#include <ruvo_hal_interrupt.h>
#include <ruvo_hal_resources.h>
#include <stm32u5xx.h>

#define TAG "UsbPD"

/* The power service's side (its record and the update it takes). */
typedef struct Power Power;
extern "C" void power_on_usb_pd_update(Power* power, uint32_t voltage_mv, uint32_t current_ma);

#define PD_QUEUE_SIZE        16
// Longest time a line change can stay unnoticed, as each detected event switches the detectors off
// until the next poll.
#define PD_CC_POLL_MS        500
#define PD_PPS_KEEP_ALIVE_MS 10000
#define PD_RX_SIZE           32
#define PD_TX_SIZE           32
/* Bounds of the waits on the power thread, so battery upkeep never stops behind the sink. */
#define PD_TX_IDLE_WAIT_MS     100
#define PD_FIRST_EVENT_WAIT_US 50000

/* Peripheral set-up: clock divided by 2, half-bit divider 13, transition window 9, gap 14. */
#define PD_HBITCLKDIV 13U
#define PD_TRANSWIN   9U
#define PD_IFRGAP     14U

// Start and Request come from the public functions, CCPoll and PpsKeepAlive from the timers, the
// rest from the interrupt. Request is also queued by the sink itself after source capabilities.
typedef enum : uint8_t {
    PdEventIdCCState = 0,
    PdEventIdRxDone = 1,
    PdEventIdRxError = 2,
    PdEventIdHrst = 3,
    PdEventIdCCPoll = 4,
    PdEventIdStart = 5,
    PdEventIdRequest = 6,
    PdEventIdPpsKeepAlive = 7,
} PdEventId;

// Queue element. `event` decides which union member is valid; events without data leave the union
// zeroed or unused.
typedef struct {
    PdEventId event;
    union {
        struct {
            uint8_t cc1;
            uint8_t cc2;
        } cc_state;
        struct {
            uint8_t ord_set_type;
            uint8_t data[PD_RX_SIZE];
        } rx_done;
        struct {
            uint32_t voltage_mv;
            uint32_t current_ma;
        } request_power;
    };
} PdMessage;

// The interrupt shares this object with the power thread. `caps` may be read from other threads
// and is reached only under `cap_mutex` once the object is in use.
struct PowerUsbPd {
    RuvoMessageQueue* message_queue;
    RuvoTimer* cc_poll_timer;
    RuvoTimer* pps_keep_alive_timer;
    // Holds one token while the transmitter is free. A send takes it; the sent or discarded
    // interrupt gives it back.
    RuvoSemaphore* tx_idle_sem;
    RuvoMutex* cap_mutex;
    PowerUsbPdCapability caps;
    // The last request that was sent. PS_RDY carries no values, so the report is made from these
    // fields, and the keep-alive repeats them.
    uint8_t req_cap_id;
    uint32_t req_voltage;
    uint32_t req_current;
    uint32_t rx_dma_ch;
    uint32_t tx_dma_ch;
    // 0 for none, otherwise 1 or 2.
    uint8_t cc_line;
    uint8_t cc_line_level;
    // Last line state the interrupt queued or the start read, with cc1 in bits 1-0 and cc2 in bits
    // 3-2.
    uint8_t cc_irq_last;
    // The receive DMA writes straight into this message, so its contents are stable only while
    // that channel is stopped.
    PdMessage rx_msg;
    uint8_t rx_irq_ord_set;
    // Lives here rather than on the stack, because DMA still reads it after ucpd_transmit has
    // returned.
    uint8_t tx_buf[PD_TX_SIZE];
    uint32_t tx_len;
    uint32_t tx_ord_set;
    // ID for the next message of our own; it moves on when the source's GoodCRC arrives, not when
    // the message is sent.
    uint8_t tx_msg_id;
    uint8_t src_rev_id;
    // Hard resets since the line last changed or since the last fallback.
    uint8_t hrst_count;
    bool started;
    // True while a PS_RDY is awaited that only confirms a renewal and must not be reported.
    bool pps_keep_alive;
};

/* PD message header fields. */
#define PD_HDR_TYPE(h)       ((h)&0x1FU)
#define PD_HDR_DATA_ROLE(h)  (((h) >> 5) & 1U)
#define PD_HDR_REVISION(h)   (((h) >> 6) & 3U)
#define PD_HDR_POWER_ROLE(h) (((h) >> 8) & 1U)
#define PD_HDR_MSG_ID(h)     (((h) >> 9) & 7U)
#define PD_HDR_OBJECTS(h)    (((h) >> 12) & 7U)
#define PD_HDR_EXTENDED(h)   (((h) >> 15) & 1U)

#define PD_CTRL_GOOD_CRC      1U
#define PD_CTRL_ACCEPT        3U
#define PD_CTRL_REJECT        4U
#define PD_CTRL_PS_RDY        6U
#define PD_CTRL_GET_SINK_CAP  8U
#define PD_CTRL_NOT_SUPPORTED 16U
#define PD_DATA_SOURCE_CAP    1U
#define PD_DATA_REQUEST       2U
#define PD_DATA_SINK_CAP      4U

#define PD_REV_30 2U

#define PD_RDO_USB_COMMS      (1UL << 25)
#define PD_RDO_NO_USB_SUSPEND (1UL << 24)

/* Sink capabilities: fixed 5 V 3 A and fixed 9 V 3 A, both USB communications capable. */
static const uint32_t pd_sink_caps[2] = {0x0401912CUL, 0x0402D12CUL};

// Enabled only while a line is connected. The Type-C and hard reset interrupts are left out, so
// switching these off doesn't stop the detection of a new source.
#define PD_MESSAGE_INTERRUPTS \
    (UCPD_IMR_RXORDDETIE | UCPD_IMR_RXMSGENDIE | UCPD_IMR_TXMSGSENTIE | UCPD_IMR_TXMSGDISCIE)

static void pd_post_event(PowerUsbPd* pd, PdEventId event) {
    PdMessage msg;
    memset(&msg, 0, sizeof(msg));
    msg.event = event;
    /* From the timer thread: dropped when the queue is full rather than stalling timers. */
    ruvo_message_queue_put(pd->message_queue, &msg, 0);
}

static void pd_cc_poll_timer_cb(void* context) {
    pd_post_event((PowerUsbPd*)context, PdEventIdCCPoll);
}

static void pd_pps_keep_alive_timer_cb(void* context) {
    pd_post_event((PowerUsbPd*)context, PdEventIdPpsKeepAlive);
}

// Sets up memory, queue, timers and locks without touching the hardware. The queue is handed out
// for subscription but remains the sink's own, and the handler needs the returned object as its
// context.
PowerUsbPd* power_usb_pd_alloc(RuvoMessageQueue** queue) {
    ruvo_check(queue);
    PowerUsbPd* pd = (PowerUsbPd*)calloc(1, sizeof(PowerUsbPd));
    ruvo_check(pd);
    pd->message_queue = ruvo_message_queue_alloc(PD_QUEUE_SIZE, sizeof(PdMessage));
    pd->cc_poll_timer = ruvo_timer_alloc(pd_cc_poll_timer_cb, RuvoTimerTypePeriodic, pd);
    // One-shot: each programmable request arms it again, so the period runs from the latest
    // request.
    pd->pps_keep_alive_timer = ruvo_timer_alloc(pd_pps_keep_alive_timer_cb, RuvoTimerTypeOnce, pd);
    // Starts with its single token available, meaning the transmitter is idle.
    pd->tx_idle_sem = ruvo_semaphore_alloc(1, 1);
    pd->cap_mutex = ruvo_mutex_alloc(RuvoMutexTypeNormal);
    pd->started = false;
    *queue = pd->message_queue;
    return pd;
}

/* ---- reports to the power service ---- */

static void pd_report(uint32_t voltage_mv, uint32_t current_ma) {
    // Callers must have released `cap_mutex`, because the power service may read the capabilities
    // from inside this call.
    Power* power = (Power*)ruvo_record_open("power");
    power_on_usb_pd_update(power, voltage_mv, current_ma);
    ruvo_record_close("power");
}

/* ---- DMA ---- */

static void pd_dma_reset(uint32_t channel) {
    // Suspends and resets the channel, which ends a transfer still running, so the caller can
    // program it from the start.
    DMA_Channel_TypeDef* ch = GPDMA1_Channel(channel);
    SET_BIT(ch->CCR, DMA_CCR_SUSP);
    SET_BIT(ch->CCR, DMA_CCR_RESET);
}

// Prepares one reception into `rx_msg`: bytes from the fixed data register to rising memory
// addresses, at most 32. The reset comes first because a short message leaves the previous
// transfer incomplete.
static void pd_rx_dma_arm(PowerUsbPd* pd) {
    DMA_Channel_TypeDef* ch = GPDMA1_Channel(pd->rx_dma_ch);
    pd_dma_reset(pd->rx_dma_ch);
    WRITE_REG(ch->CTR1, DMA_CTR1_DINC);
    WRITE_REG(ch->CTR2, (GPDMA1_REQUEST_UCPD1_RX << DMA_CTR2_REQSEL_Pos) & DMA_CTR2_REQSEL);
    WRITE_REG(ch->CBR1, PD_RX_SIZE & DMA_CBR1_BNDT);
    WRITE_REG(ch->CSAR, (uint32_t)(uintptr_t)&UCPD1->RXDR);
    WRITE_REG(ch->CDAR, (uint32_t)(uintptr_t)pd->rx_msg.rx_done.data);
    WRITE_REG(ch->CCR, DMA_CCR_EN);
}

static void pd_rx_dma_stop(PowerUsbPd* pd) {
    pd_dma_reset(pd->rx_dma_ch);
}

/* ---- transmit ---- */

/* Sends `size` bytes with the SOP ordered set. The GoodCRC from the interrupt never waits. */
static void
ucpd_transmit(PowerUsbPd* pd, uint32_t ord_set, const uint8_t* data, uint32_t size, bool good_crc) {
    if (ord_set != UCPD_ORDSET_SOP)
        ruvo_crash("Only SOP is sent");
    // Keeps the copy below within `tx_buf`.
    ruvo_check(size <= PD_TX_SIZE);
    if (good_crc) {
        // Called from the interrupt, which can't block. If the transmitter is busy the GoodCRC is
        // dropped and the source, missing it, sends its message again.
        if (ruvo_semaphore_acquire(pd->tx_idle_sem, 0) != RuvoStatusOk)
            return;
    } else if (ruvo_semaphore_acquire(pd->tx_idle_sem, ruvo_ms_to_ticks(PD_TX_IDLE_WAIT_MS)) != RuvoStatusOk) {
        /* The last transmission never reported its end: take the transmitter anyway. */
        RUVO_LOG_W(TAG, "Tx idle timeout");
    }
    memcpy(pd->tx_buf, data, size);
    pd->tx_len = size;
    pd->tx_ord_set = ord_set;

    DMA_Channel_TypeDef* ch = GPDMA1_Channel(pd->tx_dma_ch);
    pd_dma_reset(pd->tx_dma_ch);
    WRITE_REG(ch->CTR1, DMA_CTR1_SINC);
    // The destination paces the transfer: the peripheral asks for each byte when its data register
    // can take one.
    WRITE_REG(
        ch->CTR2,
        ((GPDMA1_REQUEST_UCPD1_TX << DMA_CTR2_REQSEL_Pos) & DMA_CTR2_REQSEL) | DMA_CTR2_DREQ
    );
    WRITE_REG(ch->CBR1, pd->tx_len & DMA_CBR1_BNDT);
    WRITE_REG(ch->CSAR, (uint32_t)(uintptr_t)pd->tx_buf);
    WRITE_REG(ch->CDAR, (uint32_t)(uintptr_t)&UCPD1->TXDR);
    WRITE_REG(ch->CCR, DMA_CCR_EN);

    // The ordered set and size are written, and the DMA is running, before TXSEND starts the
    // frame, since the transmitter needs its first byte soon after.
    WRITE_REG(UCPD1->TX_ORDSETR, pd->tx_ord_set);
    WRITE_REG(UCPD1->TX_PAYSZR, pd->tx_len);
    MODIFY_REG(
        UCPD1->CR, UCPD_CR_TXMODE, (UCPD_TXMODE_NORMAL << UCPD_CR_TXMODE_Pos) | UCPD_CR_TXSEND
    );
}

// Builds the 16-bit header. Sink capabilities with ID 3 to a revision 3.0 source: 4 | 2 << 6 | 3
// << 9 | 2 << 12 = 0x2684.
static uint16_t pd_header(PowerUsbPd* pd, uint8_t type, uint8_t objects, uint8_t msg_id) {
    /* Data role UFP (bit 5 = 0) and power role sink (bit 8 = 0). */
    return (uint16_t
    )((type & 0x1FU) | ((pd->src_rev_id & 3U) << 6) | ((msg_id & 7U) << 9) | ((objects & 7U) << 12)
    );
}

// Puts the header and objects into bytes, lowest byte first, so 0x0401912C goes out as 2C 91 01
// 04. A request with its one object takes 2 + 4 = 6 bytes. `count` must not exceed
// POWER_USB_PD_CAP_MAX, which sizes the buffer.
static void pd_send_message(PowerUsbPd* pd, uint8_t type, const uint32_t* objects, uint8_t count) {
    uint8_t buf[2 + 4 * POWER_USB_PD_CAP_MAX];
    const uint16_t header = pd_header(pd, type, count, pd->tx_msg_id);
    buf[0] = (uint8_t)header;
    buf[1] = (uint8_t)(header >> 8);
    for (uint8_t i = 0; i < count; i++) {
        for (uint8_t b = 0; b < 4; b++)
            buf[2 + 4 * i + b] = (uint8_t)(objects[i] >> (8 * b));
    }
    ucpd_transmit(pd, UCPD_ORDSET_SOP, buf, 2U + 4U * count, false);
}

// Echoes the ID of the message being acknowledged, not our own counter, so that the source can
// match it.
static void pd_send_good_crc(PowerUsbPd* pd, uint8_t msg_id) {
    const uint16_t header = pd_header(pd, PD_CTRL_GOOD_CRC, 0, msg_id);
    const uint8_t buf[2] = {(uint8_t)header, (uint8_t)(header >> 8)};
    ucpd_transmit(pd, UCPD_ORDSET_SOP, buf, sizeof(buf), true);
}

/* Not_Supported for a revision 3.0 source; revision 2.0 knows only Reject. */
static void pd_send_not_supported(PowerUsbPd* pd) {
    pd_send_message(
        pd, pd->src_rev_id == PD_REV_30 ? PD_CTRL_NOT_SUPPORTED : PD_CTRL_REJECT, NULL, 0
    );
}

/* ---- lines ---- */

static uint8_t pd_detect_line(uint8_t cc1, uint8_t cc2, uint8_t* level) {
    // A source pulls up just one line. Voltage on both or on neither counts as no connection and
    // gives level 0.
    if (cc1 && !cc2) {
        *level = cc1;
        return 1;
    }
    if (cc2 && !cc1) {
        *level = cc2;
        return 2;
    }
    *level = 0;
    return 0;
}

// Current in mA that the source's pull-up announces without PD; an unknown or zero level gives the
// 500 mA default.
static uint32_t pd_passive_current(uint8_t level) {
    switch (level) {
    case UCPD_VSTATE_SNK_1A5:
        return 1500;
    case UCPD_VSTATE_SNK_3A0:
        return 3000;
    default:
        return 500;
    }
}

// Drops to 5 V at the pull-up's current. Setting `cap_number` to 0 hides the old objects, so later
// requests find nothing to choose. The mutex is released before the report, whose receiver may
// want it.
static void pd_set_passive(PowerUsbPd* pd, uint8_t line, uint32_t passive) {
    ruvo_check(ruvo_mutex_acquire(pd->cap_mutex, RuvoWaitForever) == RuvoStatusOk);
    pd->caps.cc_line = line;
    pd->caps.passive_mode_current = passive;
    pd->caps.cap_number = 0;
    pd->caps.cap_id_current = 0;
    ruvo_check(ruvo_mutex_release(pd->cap_mutex) == RuvoStatusOk);
    pd_report(5000, passive);
}

static void pd_receiver_off(PowerUsbPd* pd) {
    // Reception ends before its DMA channel is reset, so no byte arrives without a place to go.
    CLEAR_BIT(UCPD1->CR, UCPD_CR_PHYRXEN);
    pd_rx_dma_stop(pd);
    CLEAR_BIT(UCPD1->IMR, PD_MESSAGE_INTERRUPTS);
}

// Prepares the sink for a new line or for none, then reports the passive supply. It leaves the
// receiver off; the callers set PHYRXEN afterwards, when the DMA channel is armed and the
// interrupts are on.
static void pd_cc_line_change(PowerUsbPd* pd, uint8_t line, uint8_t level) {
    uint32_t passive = 500;
    if (line) {
        MODIFY_REG(UCPD1->CR, UCPD_CR_PHYCCSEL, line == 2 ? UCPD_CR_PHYCCSEL : 0U);
        // A new connection numbers its messages from 0. Revision 3.0 is assumed until the source's
        // first header tells.
        pd->tx_msg_id = 0;
        pd->src_rev_id = PD_REV_30;
        pd_rx_dma_arm(pd);
        SET_BIT(UCPD1->IMR, PD_MESSAGE_INTERRUPTS);
        passive = pd_passive_current(level);
    } else {
        pd_receiver_off(pd);
    }
    pd_set_passive(pd, line, passive);
}

// Switches both detectors together. The interrupt turns them off after each event and the poll
// timer turns them on again, which limits line events to about one round per poll.
static void pd_cc_detectors(bool on) {
    if (on)
        CLEAR_BIT(UCPD1->CR, UCPD_CR_CC1TCDIS | UCPD_CR_CC2TCDIS);
    else
        SET_BIT(UCPD1->CR, UCPD_CR_CC1TCDIS | UCPD_CR_CC2TCDIS);
}

/* ---- interrupt ---- */

/* Which received messages the sink acknowledges: SOP from a source acting as DFP; control
 * types 2 to 24, data types 1 to 12 and 15. */
static bool pd_needs_good_crc(PowerUsbPd* pd, uint8_t ord_set, const uint8_t* data) {
    if (ord_set != UCPD_RX_ORDSET_SOP)
        return false;
    const uint16_t header = (uint16_t)(data[0] | (data[1] << 8));
    // Both bits must be 1, for a power source that is also the downstream facing port; the sink's
    // own headers have 0 in both.
    if (!PD_HDR_POWER_ROLE(header) || !PD_HDR_DATA_ROLE(header))
        return false;
    // A side effect the acknowledgement relies on: the GoodCRC built right after this already
    // carries the source's revision.
    pd->src_rev_id = (uint8_t)PD_HDR_REVISION(header);
    const uint8_t type = (uint8_t)PD_HDR_TYPE(header);
    // GoodCRC is control type 1 and lies outside this range, so an acknowledgement is never
    // acknowledged itself.
    if (PD_HDR_OBJECTS(header) == 0)
        return type >= 2 && type <= 24;
    return (type >= 1 && type <= 12) || type == 15;
}

static void pd_isr(void* context) {
    PowerUsbPd* pd = (PowerUsbPd*)context;
    // A single snapshot serves the whole call, so the line states and the error flag belong to the
    // events handled. Masking with IMR ignores flags whose interrupt is off.
    const uint32_t sr = READ_REG(UCPD1->SR);
    const uint32_t events = sr & READ_REG(UCPD1->IMR);

    if (events & (UCPD_SR_TYPECEVT1 | UCPD_SR_TYPECEVT2)) {
        WRITE_REG(UCPD1->ICR, UCPD_ICR_TYPECEVT1CF | UCPD_ICR_TYPECEVT2CF);
        const uint8_t cc1 =
            (uint8_t)((sr & UCPD_SR_TYPEC_VSTATE_CC1) >> UCPD_SR_TYPEC_VSTATE_CC1_Pos);
        const uint8_t cc2 =
            (uint8_t)((sr & UCPD_SR_TYPEC_VSTATE_CC2) >> UCPD_SR_TYPEC_VSTATE_CC2_Pos);
        pd_cc_detectors(false);
        // Packs both states into one value for comparison: cc1 = 0 and cc2 = 3 give 0 | (3 << 2) =
        // 12. An unchanged pair queues nothing, so the periodic polls don't fill the queue.
        const uint8_t pair = (uint8_t)(cc1 | (cc2 << 2));
        if (pair != pd->cc_irq_last) {
            pd->cc_irq_last = pair;
            PdMessage msg;
            memset(&msg, 0, sizeof(msg));
            msg.event = PdEventIdCCState;
            msg.cc_state.cc1 = cc1;
            msg.cc_state.cc2 = cc2;
            ruvo_message_queue_put(pd->message_queue, &msg, 0);
        }
    }
    // Handled before a received message, so that the token is back when the GoodCRC below tries to
    // take it without waiting.
    if (events & UCPD_SR_TXMSGSENT) {
        WRITE_REG(UCPD1->ICR, UCPD_ICR_TXMSGSENTCF);
        ruvo_semaphore_release(pd->tx_idle_sem);
    }
    if (events & UCPD_SR_RXORDDET) {
        WRITE_REG(UCPD1->ICR, UCPD_ICR_RXORDDETCF);
        // Read at detection and used when the message ends. Both events can arrive in one call,
        // which is why this comes before RXMSGEND.
        pd->rx_irq_ord_set = (uint8_t)(READ_REG(UCPD1->RX_ORDSETR) & UCPD_RX_ORDSETR_RXORDSET);
    }
    if (events & UCPD_SR_RXMSGEND) {
        WRITE_REG(UCPD1->ICR, UCPD_ICR_RXMSGENDCF);
        // Stops the channel first so that `rx_msg` no longer changes while it is queued and its
        // header read.
        pd_rx_dma_stop(pd);
        if (sr & UCPD_SR_RXOVR)
            WRITE_REG(UCPD1->ICR, UCPD_ICR_RXOVRCF);
        // A damaged message is only noted for the log. It gets no GoodCRC, which makes the source
        // repeat it.
        if (sr & UCPD_SR_RXERR) {
            pd_post_event(pd, PdEventIdRxError);
        } else {
            pd->rx_msg.event = PdEventIdRxDone;
            pd->rx_msg.rx_done.ord_set_type = pd->rx_irq_ord_set;
            // Acknowledged only once it is in the queue: with a full queue the message stays
            // unconfirmed and the source sends it again, instead of it being lost.
            if (ruvo_message_queue_put(pd->message_queue, &pd->rx_msg, 0) == RuvoStatusOk &&
                pd_needs_good_crc(pd, pd->rx_irq_ord_set, pd->rx_msg.rx_done.data)) {
                const uint16_t header =
                    (uint16_t)(pd->rx_msg.rx_done.data[0] | (pd->rx_msg.rx_done.data[1] << 8));
                pd_send_good_crc(pd, (uint8_t)PD_HDR_MSG_ID(header));
            }
        }
        // Last step, because a new message overwrites the buffer that was read above.
        pd_rx_dma_arm(pd);
    }
    if (events & UCPD_SR_RXHRSTDET) {
        WRITE_REG(UCPD1->ICR, UCPD_ICR_RXHRSTDETCF);
        pd_post_event(pd, PdEventIdHrst);
    }
    if (events & UCPD_SR_TXMSGDISC) {
        /* The message never went out: the transmitter is free again. */
        WRITE_REG(UCPD1->ICR, UCPD_ICR_TXMSGDISCCF);
        ruvo_semaphore_release(pd->tx_idle_sem);
    }
}

/* ---- requests ---- */

static bool pd_send_request(PowerUsbPd* pd, uint32_t voltage_mv, uint32_t current_ma) {
    // Picks an object and sends the request. It returns false with nothing sent when none fits;
    // the stored request then stays as it was.
    ruvo_check(ruvo_mutex_acquire(pd->cap_mutex, RuvoWaitForever) == RuvoStatusOk);
    const PowerUsbPdCap* chosen = NULL;
    for (size_t i = 0; i < pd->caps.cap_number; i++) {
        const PowerUsbPdCap* cap = &pd->caps.cap[i];
        // A fixed object must match the voltage exactly and the last match wins. A current of 0 is
        // met by each object.
        if (cap->is_fixed && cap->voltage_max == voltage_mv && cap->current_max >= current_ma)
            chosen = cap;
    }
    // Programmable ranges are tried only if no fixed object matched. With 5 V, 9 V and 3.3 to 11 V
    // on offer, 9000 mV uses the fixed object and 7000 mV the range.
    if (!chosen) {
        for (size_t i = 0; i < pd->caps.cap_number; i++) {
            const PowerUsbPdCap* cap = &pd->caps.cap[i];
            if (!cap->is_fixed && cap->voltage_min <= voltage_mv &&
                cap->voltage_max >= voltage_mv && cap->current_max >= current_ma)
                chosen = cap;
        }
    }
    if (!chosen) {
        ruvo_check(ruvo_mutex_release(pd->cap_mutex) == RuvoStatusOk);
        return false;
    }
    if (current_ma == 0)
        current_ma = chosen->current_max;
    // Kept for the report on PS_RDY and for the keep-alive, with the current already filled in.
    pd->req_voltage = voltage_mv;
    pd->req_current = current_ma;
    pd->req_cap_id = chosen->pdo_id;
    const bool fixed = chosen->is_fixed;
    const uint32_t position = (uint32_t)chosen->pdo_id << 28;
    // Released before sending, as the send may wait up to 100 ms for the transmitter and readers
    // of the capabilities shouldn't wait with it.
    ruvo_check(ruvo_mutex_release(pd->cap_mutex) == RuvoStatusOk);

    uint32_t rdo;
    if (fixed) {
        RUVO_LOG_D(TAG, "Request fixed cap %u", (unsigned)pd->req_cap_id);
        // A fixed contract needs no renewal, so the timer stops and the coming PS_RDY is reported
        // normally.
        ruvo_timer_stop(pd->pps_keep_alive_timer);
        pd->pps_keep_alive = false;
        // Units of 10 mA, so 2000 mA becomes 200, used for both the operating and the maximum
        // current.
        const uint32_t units = (current_ma / 10U) & 0x3FFU;
        rdo = position | PD_RDO_USB_COMMS | PD_RDO_NO_USB_SUSPEND | (units << 10) | units;
        pd_send_message(pd, PD_DATA_REQUEST, &rdo, 1);
    } else {
        RUVO_LOG_D(TAG, "Request PPS cap %u", (unsigned)pd->req_cap_id);
        // Voltage in 20 mV steps from bit 9 and current in 50 mA steps from bit 0: 7000 mV and
        // 3000 mA give 350 and 60. Division rounds down, so 7010 mV also gives 350.
        rdo = position | PD_RDO_USB_COMMS | PD_RDO_NO_USB_SUSPEND |
              (((voltage_mv / 20U) & 0xFFFU) << 9) | ((current_ma / 50U) & 0x7FU);
        pd_send_message(pd, PD_DATA_REQUEST, &rdo, 1);
        ruvo_check(
            ruvo_timer_start(pd->pps_keep_alive_timer, ruvo_ms_to_ticks(PD_PPS_KEEP_ALIVE_MS)) ==
            RuvoStatusOk
        );
    }
    return true;
}

/* ---- received messages ---- */

static void pd_parse_source_caps(PowerUsbPd* pd, const uint8_t* data, uint8_t count) {
    ruvo_check(ruvo_mutex_acquire(pd->cap_mutex, RuvoWaitForever) == RuvoStatusOk);
    size_t stored = 0;
    // `n` is the object's position as the source counts it, from 1. Skipped objects still count:
    // if the second is of an unused kind, the third is stored in cap[1] with `pdo_id` 3, the
    // number a request has to name.
    for (uint8_t n = 1; n <= count && stored < POWER_USB_PD_CAP_MAX; n++) {
        const uint8_t* p = data + 2 + 4 * (n - 1);
        const uint32_t pdo = (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) |
                             ((uint32_t)p[3] << 24);
        PowerUsbPdCap* cap = &pd->caps.cap[stored];
        if ((pdo >> 30) == 0) {
            cap->is_fixed = true;
            // Voltage in 50 mV and current in 10 mA steps: fields of 180 and 200 read as 9000 mV
            // and 2000 mA.
            cap->voltage_min = cap->voltage_max = ((pdo >> 10) & 0x3FFU) * 50U;
            cap->current_max = (pdo & 0x3FFU) * 10U;
        } else if ((pdo >> 30) == 3 && ((pdo >> 28) & 3U) == 0) {
            // A programmable range has voltages in 100 mV and current in 50 mA steps: fields of
            // 33, 110 and 60 read as 3300 to 11000 mV at 3000 mA.
            cap->is_fixed = false;
            cap->voltage_min = ((pdo >> 8) & 0xFFU) * 100U;
            cap->voltage_max = ((pdo >> 17) & 0xFFU) * 100U;
            cap->current_max = (pdo & 0x7FU) * 50U;
            /* A range that ends below its start offers nothing to ask for. */
            if (cap->voltage_max < cap->voltage_min)
                continue;
        } else {
            continue;
        }
        // The sink never asks for more than 3 A, so an object offering 5000 mA is stored as 3000.
        if (cap->current_max > 3000)
            cap->current_max = 3000;
        cap->pdo_id = n;
        stored++;
    }
    pd->caps.cap_number = stored;
    ruvo_check(ruvo_mutex_release(pd->cap_mutex) == RuvoStatusOk);
}

static void pd_handle_message(PowerUsbPd* pd, const uint8_t* data) {
    const uint16_t header = (uint16_t)(data[0] | (data[1] << 8));
    if (!PD_HDR_POWER_ROLE(header) || !PD_HDR_DATA_ROLE(header))
        return;
    const uint8_t type = (uint8_t)PD_HDR_TYPE(header);
    const uint8_t count = (uint8_t)PD_HDR_OBJECTS(header);
    // Tested before the type, because extended messages number their types separately and could be
    // taken for ordinary ones.
    if (PD_HDR_EXTENDED(header)) {
        pd_send_not_supported(pd);
        RUVO_LOG_W(TAG, "Unsupported ext msg %u", (unsigned)type);
        return;
    }
    if (count > 0) {
        if (type == PD_DATA_SOURCE_CAP) {
            pd_parse_source_caps(pd, data, count);
            PdMessage msg;
            memset(&msg, 0, sizeof(msg));
            // Each capabilities message leads back to 5 V first, at the object's full current. The
            // power service asks for a higher voltage later, through power_usb_pd_request_power.
            msg.event = PdEventIdRequest;
            msg.request_power.voltage_mv = 5000;
            msg.request_power.current_ma = 0;
            /* Our own queue, from its only reader: never wait on it. */
            if (ruvo_message_queue_put(pd->message_queue, &msg, 0) != RuvoStatusOk)
                RUVO_LOG_W(TAG, "Queue full");
        } else {
            pd_send_not_supported(pd);
            RUVO_LOG_W(TAG, "Unsupported data msg %u", (unsigned)type);
        }
        return;
    }
    switch (type) {
    case PD_CTRL_GOOD_CRC:
        // The source has our last message, so the three-bit ID moves on, from 7 back to 0.
        pd->tx_msg_id = (uint8_t)((pd->tx_msg_id + 1) % 8);
        break;
    case PD_CTRL_ACCEPT:
        ruvo_check(ruvo_mutex_acquire(pd->cap_mutex, RuvoWaitForever) == RuvoStatusOk);
        // Only notes the object. The report waits for PS_RDY, since the new voltage isn't settled
        // at Accept.
        pd->caps.cap_id_current = pd->req_cap_id;
        ruvo_check(ruvo_mutex_release(pd->cap_mutex) == RuvoStatusOk);
        break;
    case PD_CTRL_PS_RDY:
        // A renewal changes neither voltage nor current, so its PS_RDY only clears the flag.
        if (pd->pps_keep_alive)
            pd->pps_keep_alive = false;
        else
            pd_report(pd->req_voltage, pd->req_current);
        break;
    case PD_CTRL_GET_SINK_CAP:
        pd_send_message(pd, PD_DATA_SINK_CAP, pd_sink_caps, 2);
        break;
    // Reject and Wait also end up here: they are logged and answered as unsupported, and no
    // contract is recorded.
    default:
        pd_send_not_supported(pd);
        RUVO_LOG_W(TAG, "Unsupported control msg %u", (unsigned)type);
        break;
    }
}

/* ---- events ---- */

static void pd_start(PowerUsbPd* pd) {
    // Runs once for each object, on the queue's reader.
    ruvo_check(!pd->started);

    ruvo_hal_gpio_init_simple(&gpio_ucpd_cc1, GpioModeAnalog);
    ruvo_hal_gpio_init_simple(&gpio_ucpd_cc2, GpioModeAnalog);
    ruvo_hal_bus_enable(RuvoHalBusUCPD1);
    ruvo_hal_bus_enable(RuvoHalBusCRC);

    // Written before UCPDEN is set, because the peripheral accepts these fields only while it is
    // disabled.
    WRITE_REG(
        UCPD1->CFG1,
        (UCPD_PSC_DIV2 << UCPD_CFG1_PSC_UCPDCLK_Pos) | (PD_HBITCLKDIV << UCPD_CFG1_HBITCLKDIV_Pos) |
            (PD_TRANSWIN << UCPD_CFG1_TRANSWIN_Pos) | (PD_IFRGAP << UCPD_CFG1_IFRGAP_Pos) |
            UCPD_RXORDSETEN_SOP | UCPD_RXORDSETEN_HARDRST | UCPD_CFG1_RXDMAEN | UCPD_CFG1_TXDMAEN
    );
    ruvo_check(ruvo_hal_dma_allocate_gpdma_channel(&pd->rx_dma_ch));
    ruvo_check(ruvo_hal_dma_allocate_gpdma_channel(&pd->tx_dma_ch));
    // Message interrupts stay off until pd_cc_line_change finds a line.
    WRITE_REG(UCPD1->IMR, UCPD_IMR_TYPECEVT1IE | UCPD_IMR_TYPECEVT2IE | UCPD_IMR_RXHRSTDETIE);
    /* The dead-battery pull-downs give way to the peripheral's own. */
    SET_BIT(PWR->UCPDR, PWR_UCPDR_UCPD_DBDIS);
    SET_BIT(UCPD1->CFG1, UCPD_CFG1_UCPDEN);
    WRITE_REG(UCPD1->CR, UCPD_CR_ANAMODE | UCPD_CR_CCENABLE_CC1 | UCPD_CR_CCENABLE_CC2);

    // The detectors need a moment to settle. Without an event within 50 ms the start goes on with
    // whatever the status register shows, normally no line.
    const RuvoHalCortexTimer timer = ruvo_hal_cortex_timer_get(PD_FIRST_EVENT_WAIT_US);
    while (!READ_BIT(UCPD1->SR, UCPD_SR_TYPECEVT1 | UCPD_SR_TYPECEVT2)) {
        if (ruvo_hal_cortex_timer_is_expired(timer)) {
            RUVO_LOG_W(TAG, "No Type-C event");
            break;
        }
    }
    // Cleared before the interrupt is installed, so that the state read below isn't handled a
    // second time.
    WRITE_REG(UCPD1->ICR, UCPD_ICR_TYPECEVT1CF | UCPD_ICR_TYPECEVT2CF);
    ruvo_hal_interrupt_set_isr_ex(
        RuvoHalInterruptIdUCPD1, RuvoHalInterruptPriorityHighest, pd_isr, pd
    );

    const uint32_t sr = READ_REG(UCPD1->SR);
    const uint8_t cc1 = (uint8_t)((sr & UCPD_SR_TYPEC_VSTATE_CC1) >> UCPD_SR_TYPEC_VSTATE_CC1_Pos);
    const uint8_t cc2 = (uint8_t)((sr & UCPD_SR_TYPEC_VSTATE_CC2) >> UCPD_SR_TYPEC_VSTATE_CC2_Pos);
    // Matches what the interrupt would store, so the first poll on an unchanged line queues
    // nothing.
    pd->cc_irq_last = (uint8_t)(cc1 | (cc2 << 2));
    pd->cc_line = pd_detect_line(cc1, cc2, &pd->cc_line_level);
    // Reports the passive supply before the hard reset goes out, so this report comes ahead of any
    // contract.
    pd_cc_line_change(pd, pd->cc_line, pd->cc_line_level);
    if (pd->cc_line) {
        /* The source starts afresh and sends its capabilities. */
        SET_BIT(UCPD1->CR, UCPD_CR_TXHRST);
        SET_BIT(UCPD1->CR, UCPD_CR_PHYRXEN);
    }

    // Off until the first poll, as after each line event.
    pd_cc_detectors(false);
    ruvo_check(
        ruvo_timer_start(pd->cc_poll_timer, ruvo_ms_to_ticks(PD_CC_POLL_MS)) == RuvoStatusOk
    );
    pd->req_voltage = 5000;
    pd->req_current = 0;
    pd->started = true;
}

static void pd_on_cc_state(PowerUsbPd* pd, uint8_t cc1, uint8_t cc2) {
    uint8_t level;
    const uint8_t line = pd_detect_line(cc1, cc2, &level);
    // Only a different line counts as a change; `cc_line_level` keeps the level seen when the line
    // was found.
    if (line == pd->cc_line)
        return;
    pd->cc_line = line;
    pd->cc_line_level = level;
    RUVO_LOG_D(TAG, "CC change line:%u level:%u", (unsigned)line, (unsigned)level);
    pd->pps_keep_alive = false;
    // A new connection begins with a fresh hard reset count and no trace of the old request.
    pd->hrst_count = 0;
    pd->req_voltage = 5000;
    pd->req_current = 0;
    pd_cc_line_change(pd, line, level);
    if (line)
        SET_BIT(UCPD1->CR, UCPD_CR_PHYRXEN);
}

// The source goes back to 5 V by itself and offers its capabilities again, so the sink only
// forgets the contract and stops renewing it. Nothing is reported until the new contract.
static void pd_on_hard_reset(PowerUsbPd* pd) {
    pd->req_voltage = 5000;
    pd->req_current = 0;
    pd->pps_keep_alive = false;
    ruvo_timer_stop(pd->pps_keep_alive_timer);
    ruvo_check(ruvo_mutex_acquire(pd->cap_mutex, RuvoWaitForever) == RuvoStatusOk);
    pd->caps.cap_id_current = 0;
    ruvo_check(ruvo_mutex_release(pd->cap_mutex) == RuvoStatusOk);
    RUVO_LOG_W(TAG, "HRST");
    // The first two resets leave negotiation on. The third turns the receiver off and settles for
    // the passive supply; a line change turns it on again.
    if (++pd->hrst_count >= 3) {
        pd->hrst_count = 0;
        pd_receiver_off(pd);
        pd_set_passive(pd, pd->cc_line, pd_passive_current(pd->cc_line_level));
        RUVO_LOG_W(TAG, "Fallback to passive mode");
    }
}

void power_usb_pd_msg_handler(void* object, void* context) {
    (void)object;
    PowerUsbPd* pd = (PowerUsbPd*)context;
    ruvo_check(pd);
    PdMessage msg;
    // Takes one message per call. The event loop calls when one is waiting, so an empty queue here
    // is treated as a fatal error.
    ruvo_check(ruvo_message_queue_get(pd->message_queue, &msg, 0) == RuvoStatusOk);
    switch (msg.event) {
    case PdEventIdStart:
        pd_start(pd);
        break;
    case PdEventIdCCState:
        pd_on_cc_state(pd, msg.cc_state.cc1, msg.cc_state.cc2);
        break;
    case PdEventIdCCPoll:
        pd_cc_detectors(true);
        break;
    case PdEventIdRxDone:
        // A message queued just before a detach is dropped, since there is no one left to answer.
        if (!pd->cc_line)
            break;
        if (msg.rx_done.ord_set_type != UCPD_RX_ORDSET_SOP) {
            RUVO_LOG_W(TAG, "Unknown Ordered Set type %u", (unsigned)msg.rx_done.ord_set_type);
            break;
        }
        pd_handle_message(pd, msg.rx_done.data);
        break;
    case PdEventIdRxError:
        RUVO_LOG_W(TAG, "Rx error");
        break;
    case PdEventIdHrst:
        pd_on_hard_reset(pd);
        break;
    case PdEventIdRequest:
        pd_send_request(pd, msg.request_power.voltage_mv, msg.request_power.current_ma);
        break;
    case PdEventIdPpsKeepAlive:
        // Set before the request is sent, so that the PS_RDY it brings isn't reported.
        pd->pps_keep_alive = true;
        pd_send_request(pd, pd->req_voltage, pd->req_current);
        break;
    default:
        ruvo_crash("Unknown PD event");
    }
}

// Only queues the start. The hardware is set up later, when the handler takes the event, so
// nothing has been reported when this returns.
void power_usb_pd_start(PowerUsbPd* pd) {
    ruvo_check(pd);
    PdMessage msg;
    memset(&msg, 0, sizeof(msg));
    msg.event = PdEventIdStart;
    ruvo_check(ruvo_message_queue_put(pd->message_queue, &msg, RuvoWaitForever) == RuvoStatusOk);
}

// Copies the whole structure under the mutex, so the object count and the objects belong together.
// It must not be called with that mutex held.
void power_usb_pd_get_capabilities(PowerUsbPd* pd, PowerUsbPdCapability* caps) {
    ruvo_check(pd);
    ruvo_check(caps);
    ruvo_check(ruvo_mutex_acquire(pd->cap_mutex, RuvoWaitForever) == RuvoStatusOk);
    *caps = pd->caps;
    ruvo_check(ruvo_mutex_release(pd->cap_mutex) == RuvoStatusOk);
}

// The outcome comes only as a report after PS_RDY; if no object fits, there is none. A
// `current_ma` of 0 asks for the object's full current.
void power_usb_pd_request_power(PowerUsbPd* pd, uint32_t voltage_mv, uint32_t current_ma) {
    ruvo_check(pd);
    PdMessage msg;
    memset(&msg, 0, sizeof(msg));
    msg.event = PdEventIdRequest;
    msg.request_power.voltage_mv = voltage_mv;
    msg.request_power.current_ma = current_ma;
    /* The caller is the queue's own reader (the power thread): waiting could never end. */
    if (ruvo_message_queue_put(pd->message_queue, &msg, 0) != RuvoStatusOk)
        RUVO_LOG_W(TAG, "Queue full");
}
