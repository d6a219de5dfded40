/*
 * Brings up an eMMC or SD card on SDMMC1 and moves 512-byte blocks to and from it by DMA.
 * ruvo_hal_sdmmc_init picks the way of waiting, then ruvo_hal_sdmmc_init_card tries eMMC first and
 * SD second and fills sdmmc1 with the card's type, address and size. A transfer passes from
 * sdmmc_transfer to dma_start, ends in sdmmc_isr and comes back through dma_wait. The interrupt
 * and the waiting side share sdmmc_dma_context. No lock is taken here, so callers must keep card
 * set-up and transfers from overlapping.
 */
#include "ruvo_hal_sdmmc.h"

#include "ruvo_hal_bus.h"
#include "ruvo_hal_clock.h"
#include "ruvo_hal_cortex.h"
#include "ruvo_hal_gpio.h"
#include "ruvo_hal_interrupt.h"
#include "ruvo_hal_resources.h"

#include <check.h>
#include <event_flag.h>
#include <kernel.h>
#include <log.h>

#include <stm32u5xx.h>

#include <string.h>

#define TAG "RuvoHalSDMMC"

#define BLOCK_SIZE             512U
#define BLOCK_SIZE_LOG2        9U
#define SUPPLY_RAMP_US         135000U
#define INIT_CLOCKS_US         185U    /* 74 card clocks at 400 kHz */
#define IDENT_CLOCK_HZ         800000U /* divider = kernel clock / this: 400 kHz */
#define STEP_TIMEOUT_MS        5000U
#define DATA_TIMEOUT_CLOCKS    5000000U
#define MMC_OP_COND_TRIES      65535U
#define SD_OP_COND_TRIES       65534U
#define STATUS_POLL_TRIES      65535U
#define MMC_OCR_ARGUMENT       0xC0FF8000U
#define SD_IF_COND_ARGUMENT    0x000001AAU
#define SD_OP_COND_ARGUMENT    0xC1100000U
#define MMC_RCA                2U
#define MMC_HS_KERNEL_CLOCK_HZ 52000000U
#define MMC_HS_DIVIDER_BASE_HZ 104000000U
/* SD cards run in their default mode (the bus speed is never switched): at most 25 MHz. */
#define SD_DEFAULT_CLOCK_MAX_HZ 25000000U

/* Card status bits (R1) */
#define R1_OUT_OF_RANGE         (1U << 31)
#define R1_ADDRESS_ERROR        (1U << 30)
#define R1_BLOCK_LEN_ERROR      (1U << 29)
#define R1_ERASE_SEQ_ERROR      (1U << 28)
#define R1_ERASE_PARAM          (1U << 27)
#define R1_WP_VIOLATION         (1U << 26)
#define R1_CARD_IS_LOCKED       (1U << 25)
#define R1_LOCK_UNLOCK_FAILED   (1U << 24)
#define R1_COM_CRC_ERROR        (1U << 23)
#define R1_ILLEGAL_COMMAND      (1U << 22)
#define R1_CARD_ECC_FAILED      (1U << 21)
#define R1_CC_ERROR             (1U << 20)
#define R1_ERROR                (1U << 19)
#define R1_STREAM_READ_UNDERRUN (1U << 18)
#define R1_STREAM_WRITE_OVERRUN (1U << 17)
#define R1_CID_CSD_OVERWRITE    (1U << 16)
#define R1_WP_ERASE_SKIP        (1U << 15)
#define R1_CARD_ECC_DISABLED    (1U << 14)
#define R1_ERASE_RESET          (1U << 13)
#define R1_STATE_POS            9U
#define R1_STATE_MASK           (0xFU << R1_STATE_POS)
#define R1_READY_FOR_DATA       (1U << 8)
#define R1_SWITCH_ERROR         (1U << 7)
#define R1_AKE_SEQ_ERROR        (1U << 3)

#define OCR_READY    (1U << 31)
#define OCR_CAPACITY (1U << 30)

/* Extended CSD bytes */
#define EXT_CSD_BUS_WIDTH         183
#define EXT_CSD_HS_TIMING         185
#define EXT_CSD_POWER_CLASS       187
#define EXT_CSD_REV               192
#define EXT_CSD_CARD_TYPE         196
#define EXT_CSD_PWR_CL_52_195     200
#define EXT_CSD_PWR_CL_26_195     201
#define EXT_CSD_SEC_COUNT         212
#define EXT_CSD_PWR_CL_DDR_52_195 238
#define CARD_TYPE_HS_52           (1U << 1)
#define CARD_TYPE_DDR_52          (1U << 2)
// Arguments of CMD6 on eMMC: access mode 3 (write byte), then the extended CSD index, then the
// value. In 0x03B70100 the index is 0xB7 = 183, the bus width, and the value is 1. The power-class
// argument below leaves the value at 0 for the caller to fill in.
#define MMC_SWITCH_BUS_WIDTH_4    0x03B70100U
#define MMC_SWITCH_BUS_WIDTH_DDR4 0x03B70500U
#define MMC_SWITCH_BUS_WIDTH_DDR8 0x03B70600U
#define MMC_SWITCH_HS_TIMING      0x03B90100U
#define MMC_SWITCH_POWER_CLASS    0x03BB0000U

#define SCR_BUS_WIDTH_4 (1U << 2)

#define DATA_IRQS_READ \
    (SDMMC_STA_DCRCFAIL | SDMMC_STA_DTIMEOUT | SDMMC_STA_RXOVERR | SDMMC_STA_DATAEND)
#define DATA_IRQS_WRITE \
    (SDMMC_STA_DCRCFAIL | SDMMC_STA_DTIMEOUT | SDMMC_STA_TXUNDERR | SDMMC_STA_DATAEND)
#define DATA_IRQS_ALL (DATA_IRQS_READ | DATA_IRQS_WRITE)

/* Transfer states: bit 0 = by DMA */
#define TRANSFER_NONE         0U
#define TRANSFER_DMA          1U
#define TRANSFER_MULTI_BLOCK  2U
#define TRANSFER_SINGLE_BLOCK 4U

typedef enum : uint8_t {
    MmcSpeedLegacy = 0,
    MmcSpeedHigh = 1,
    MmcSpeedDdr = 2,
} MmcSpeedMode;

// What is known about the one card. ruvo_hal_sdmmc_init_card rebuilds it, and the transfers rely
// on its type, address and block count.
typedef struct {
    CardCSDInfo csd;
    CardStatus status;
    RuvoHalSdInfo info;
    uint32_t card_rca;
    // Set after a complete set-up and cleared by a failed transfer; ruvo_hal_sdmmc_init_card must
    // then run again to set it.
    bool card_alive;
    // Stays zero for SD cards. For eMMC it must be read before decode_card_info, which takes the
    // sector count and the revision from it.
    uint8_t ext_csd_reg[512];
    uint32_t cid[4];
    uint32_t csd_raw[4];
    uint32_t bus_width; /* 1, 4 or 8 */
    // In hertz, read once per card set-up; the clock dividers are worked out from it, so a later
    // change of the kernel clock needs a new set-up.
    uint32_t kernel_clock;
} SdMmc;

typedef struct {
    const uint8_t* tx_buffer;
    uint32_t tx_size;
    uint8_t* rx_buffer;
    uint32_t rx_size;
    /* state, error and event_flags are shared with the interrupt: only through dma_shared_*. */
    uint32_t state;
    uint32_t error;
    // Null without the kernel; events then go to event_flags and are polled.
    RuvoEventFlag* event;
    uint32_t event_flags;
} SdMmcDmaContext;

static SdMmc sdmmc1;
static SdMmcDmaContext sdmmc_dma_context;
/* Misaligned caller buffers go through here, one block at a time. */
alignas(4) static uint8_t sdmmc_bounce_buffer[BLOCK_SIZE];

/* Words the interrupt and the waiting thread both touch: a store publishes what was written
 * before it (the data the DMA moved, the error) to the side that loads it. */
static inline uint32_t dma_shared_load(const uint32_t* word) {
    return __atomic_load_n(word, __ATOMIC_ACQUIRE);
}

static inline void dma_shared_store(uint32_t* word, uint32_t value) {
    __atomic_store_n(word, value, __ATOMIC_RELEASE);
}

static inline void dma_shared_set_bits(uint32_t* word, uint32_t bits) {
    __atomic_fetch_or(word, bits, __ATOMIC_ACQ_REL);
}

/* ---- waits on the cycle counter ---- */

/* A timeout of any length in milliseconds (one cycle-counter timer lasts at most ~26 s). */
typedef struct {
    RuvoHalCortexTimer timer;
    uint32_t whole_seconds_left;
} SdTimeout;

// Splits the time into a remainder, which runs first, and whole seconds. 1500 ms starts a 500 ms
// timer with 1 second left; 5000 ms starts a timer of 0 with 5 left.
static SdTimeout timeout_start(uint32_t timeout_ms) {
    SdTimeout t;
    t.whole_seconds_left = timeout_ms / 1000U;
    t.timer = ruvo_hal_cortex_timer_get((timeout_ms % 1000U) * 1000U);
    return t;
}

// This has to be called repeatedly, as each call moves on by at most one timer. With 5000 ms the
// first call finds the zero timer expired and starts the first of five one-second timers; the
// result is true when the fifth has run out. Time spent between calls only lengthens the wait.
static bool timeout_expired(SdTimeout* t) {
    if (!ruvo_hal_cortex_timer_is_expired(t->timer))
        return false;
    if (t->whole_seconds_left == 0)
        return true;
    t->whole_seconds_left--;
    t->timer = ruvo_hal_cortex_timer_get(1000000U);
    return false;
}

/* ---- the command layer ---- */

static void clear_static_flags(void) {
    WRITE_REG(SDMMC1->ICR, SDMMC_ICR_STATIC_FLAGS);
}

// Old command flags are cleared first, or command_wait would take them for the new answer. The
// argument goes in before CMD, because the write with CPSMEN starts the command.
static void command_send(uint32_t index, uint32_t argument, uint32_t response, uint32_t extra) {
    WRITE_REG(SDMMC1->ICR, SDMMC_ICR_CMD_FLAGS);
    WRITE_REG(SDMMC1->ARG, argument);
    WRITE_REG(SDMMC1->CMD, index | response | extra | SDMMC_CMD_CPSMEN);
}

/* Waits for any of `flags`; false when the controller never raised one. */
static bool command_wait(uint32_t flags) {
    // The controller raises its own timeout flag when a card stays silent; these 5 seconds are a
    // backstop for a controller that raises no flag.
    SdTimeout t = timeout_start(STEP_TIMEOUT_MS);
    while (!READ_BIT(SDMMC1->STA, flags)) {
        if (timeout_expired(&t))
            return false;
    }
    return true;
}

// The first matching row wins, so a status with several errors is reported as one: address error
// together with illegal command gives RuvoHalSdErrorAddrMisaligned. The locked and switch-error
// bits are not in the table; sd_card_locked and mmc_poll_switch test them.
static RuvoHalSdError status_errors(uint32_t r1) {
    static const struct {
        uint32_t bit;
        RuvoHalSdError error;
    } map[] = {
        {R1_OUT_OF_RANGE, RuvoHalSdErrorAddrOutOfRange},
        {R1_ADDRESS_ERROR, RuvoHalSdErrorAddrMisaligned},
        {R1_BLOCK_LEN_ERROR, RuvoHalSdErrorBlockLenErr},
        {R1_ERASE_SEQ_ERROR, RuvoHalSdErrorEraseSeqErr},
        {R1_ERASE_PARAM, RuvoHalSdErrorBadEraseParam},
        {R1_WP_VIOLATION, RuvoHalSdErrorWriteProtViolation},
        {R1_LOCK_UNLOCK_FAILED, RuvoHalSdErrorLockUnlockFailed},
        {R1_COM_CRC_ERROR, RuvoHalSdErrorComCrcFailed},
        {R1_ILLEGAL_COMMAND, RuvoHalSdErrorIllegalCmd},
        {R1_CARD_ECC_FAILED, RuvoHalSdErrorCardEccFailed},
        {R1_CC_ERROR, RuvoHalSdErrorCcErr},
        {R1_ERROR, RuvoHalSdErrorGeneralUnknownErr},
        {R1_STREAM_READ_UNDERRUN, RuvoHalSdErrorStreamReadUnderrun},
        {R1_STREAM_WRITE_OVERRUN, RuvoHalSdErrorStreamWriteOverrun},
        {R1_CID_CSD_OVERWRITE, RuvoHalSdErrorCidCsdOverwrite},
        {R1_WP_ERASE_SKIP, RuvoHalSdErrorWpEraseSkip},
        {R1_CARD_ECC_DISABLED, RuvoHalSdErrorCardEccDisabled},
        {R1_ERASE_RESET, RuvoHalSdErrorEraseReset},
        {R1_AKE_SEQ_ERROR, RuvoHalSdErrorAkeSeqErr},
    };
    for (const auto& entry : map) {
        if (r1 & entry.bit)
            return entry.error;
    }
    return RuvoHalSdErrorNone;
}

static RuvoHalSdError response_none(void) {
    if (!command_wait(SDMMC_STA_CMDSENT))
        return RuvoHalSdErrorTimeout;
    WRITE_REG(SDMMC1->ICR, SDMMC_ICR_CMD_FLAGS);
    return RuvoHalSdErrorNone;
}

/* A short response with CRC; the card status itself is left to the caller. */
static RuvoHalSdError response_short(uint32_t index) {
    if (!command_wait(SDMMC_STA_CCRCFAIL | SDMMC_STA_CMDREND | SDMMC_STA_CTIMEOUT))
        return RuvoHalSdErrorTimeout;
    // The status is copied before the flags are cleared, since the tests below still need it.
    const uint32_t sta = READ_REG(SDMMC1->STA);
    WRITE_REG(SDMMC1->ICR, SDMMC_ICR_CMD_FLAGS);
    if (sta & SDMMC_STA_CTIMEOUT)
        return RuvoHalSdErrorTimeout;
    if (sta & SDMMC_STA_CCRCFAIL)
        return RuvoHalSdErrorComCrcFailed;
    // An answer that names another command does not belong to this one.
    if ((READ_REG(SDMMC1->RESPCMD) & SDMMC_CMD_CMDINDEX) != index)
        return RuvoHalSdErrorIllegalCmd;
    return RuvoHalSdErrorNone;
}

// Two layers can fail: the transport (timeout, CRC, wrong index) and the card itself, through the
// error bits in its status. The transport comes first, because RESP1 means nothing without a valid
// answer.
static RuvoHalSdError command_r1(uint32_t index, uint32_t argument, uint32_t extra) {
    command_send(index, argument, SDMMC_CMD_WAITRESP_SHORT, extra);
    const RuvoHalSdError error = response_short(index);
    if (error)
        return error;
    return status_errors(READ_REG(SDMMC1->RESP1));
}

/* R2: CID or CSD into four words, most significant first. */
static RuvoHalSdError command_r2(uint32_t index, uint32_t argument, uint32_t words[4]) {
    command_send(index, argument, SDMMC_CMD_WAITRESP_LONG, 0);
    if (!command_wait(SDMMC_STA_CCRCFAIL | SDMMC_STA_CMDREND | SDMMC_STA_CTIMEOUT))
        return RuvoHalSdErrorTimeout;
    const uint32_t sta = READ_REG(SDMMC1->STA);
    WRITE_REG(SDMMC1->ICR, SDMMC_ICR_CMD_FLAGS);
    if (sta & SDMMC_STA_CTIMEOUT)
        return RuvoHalSdErrorTimeout;
    if (sta & SDMMC_STA_CCRCFAIL)
        return RuvoHalSdErrorComCrcFailed;
    // RESPCMD is not compared here, because a long response carries no command index.
    words[0] = READ_REG(SDMMC1->RESP1);
    words[1] = READ_REG(SDMMC1->RESP2);
    words[2] = READ_REG(SDMMC1->RESP3);
    words[3] = READ_REG(SDMMC1->RESP4);
    return RuvoHalSdErrorNone;
}

/* R3: the OCR, which carries no CRC (the controller's CRC flag is expected). */
static RuvoHalSdError command_r3(uint32_t index, uint32_t argument, uint32_t* ocr) {
    command_send(index, argument, SDMMC_CMD_WAITRESP_NOCRC, 0);
    if (!command_wait(SDMMC_STA_CCRCFAIL | SDMMC_STA_CMDREND | SDMMC_STA_CTIMEOUT))
        return RuvoHalSdErrorTimeout;
    const uint32_t sta = READ_REG(SDMMC1->STA);
    WRITE_REG(SDMMC1->ICR, SDMMC_ICR_CMD_FLAGS);
    if (sta & SDMMC_STA_CTIMEOUT)
        return RuvoHalSdErrorTimeout;
    *ocr = READ_REG(SDMMC1->RESP1);
    return RuvoHalSdErrorNone;
}

// Hands back the raw status without turning its error bits into a failure, so callers can look at
// the state, lock and switch bits themselves. It uses card_rca, which must already be set.
static RuvoHalSdError command_status(uint32_t* r1) {
    command_send(13, sdmmc1.card_rca << 16, SDMMC_CMD_WAITRESP_SHORT, 0);
    const RuvoHalSdError error = response_short(13);
    if (error)
        return error;
    *r1 = READ_REG(SDMMC1->RESP1);
    return RuvoHalSdErrorNone;
}

static RuvoHalSdError command_block_length(uint32_t length) {
    return command_r1(16, length, 0);
}

// CMDSTOP tells the controller that this command ends the data transfer as well.
static RuvoHalSdError command_stop(void) {
    return command_r1(12, 0, SDMMC_CMD_CMDSTOP);
}

/* The card state (0 when the card does not answer). */
static RuvoHalSdError wait_for_transfer_state(uint32_t timeout_ms) {
    // Asks with CMD13 until the card reports the transfer state, in which it accepts the next data
    // command. At least one status is read, even with a timeout of 0. A card that fails to answer
    // ends the wait at once with that error.
    SdTimeout t = timeout_start(timeout_ms);
    for (;;) {
        uint32_t r1 = 0;
        const RuvoHalSdError error = command_status(&r1);
        if (error)
            return error;
        if (((r1 & R1_STATE_MASK) >> R1_STATE_POS) == SdCardStateTransfer)
            return RuvoHalSdErrorNone;
        if (timeout_expired(&t))
            return RuvoHalSdErrorTimeout;
    }
}

/* A data phase that ends in the receive FIFO: `size` bytes in blocks of `block_log2`. */
static void data_config_fifo_read(uint32_t size, uint32_t block_log2) {
    // This only prepares the data phase; the command sent with CMDTRANS starts it. It must
    // therefore run before that command. IDMACTRL is cleared so that the data stays in the FIFO
    // for read_fifo to collect.
    WRITE_REG(SDMMC1->DTIMER, DATA_TIMEOUT_CLOCKS);
    WRITE_REG(SDMMC1->DLEN, size);
    WRITE_REG(SDMMC1->IDMACTRL, 0);
    WRITE_REG(SDMMC1->DCTRL, (block_log2 << SDMMC_DCTRL_DBLOCKSIZE_Pos) | SDMMC_DCTRL_DTDIR);
}

// Polls the FIFO until the controller flags the end of the data or an error. With report false,
// failures are returned without a log line.
static RuvoHalSdError read_fifo(uint8_t* out, uint32_t size, bool report) {
    uint32_t got = 0;
    SdTimeout t = timeout_start(STEP_TIMEOUT_MS);
    const uint32_t end =
        SDMMC_STA_RXOVERR | SDMMC_STA_DCRCFAIL | SDMMC_STA_DTIMEOUT | SDMMC_STA_DATAEND;
    while (!READ_BIT(SDMMC1->STA, end)) {
        if (!READ_BIT(SDMMC1->STA, SDMMC_STA_RXFIFOE)) {
            const uint32_t word = READ_REG(SDMMC1->FIFO);
            // The first byte on the bus is the lowest of the word: 0x04030201 is stored as 1, 2,
            // 3, 4. The bound on got keeps surplus data from running past the buffer.
            for (uint32_t i = 0; i < 4 && got < size; i++)
                out[got++] = (uint8_t)(word >> (8 * i));
        }
        if (timeout_expired(&t)) {
            if (report)
                RUVO_LOG_E(TAG, "SDMMC_ReadFIFO failed with timeout");
            clear_static_flags();
            return RuvoHalSdErrorTimeout;
        }
    }
    const uint32_t sta = READ_REG(SDMMC1->STA);
    clear_static_flags();
    WRITE_REG(SDMMC1->DCTRL, 0);
    if (sta & SDMMC_STA_DTIMEOUT) {
        if (report)
            RUVO_LOG_E(TAG, "SDTIMEOUT");
        return RuvoHalSdErrorDataTimeout;
    }
    if (sta & SDMMC_STA_DCRCFAIL) {
        if (report)
            RUVO_LOG_E(TAG, "SDCRCFAIL");
        return RuvoHalSdErrorDataCrcFail;
    }
    if (sta & SDMMC_STA_RXOVERR) {
        if (report)
            RUVO_LOG_E(TAG, "SDRXOVERR");
        return RuvoHalSdErrorRxOverrun;
    }
    // An end of data with fewer bytes than asked for also counts as a failure, so callers never
    // decode a partly filled buffer.
    return got == size ? RuvoHalSdErrorNone : RuvoHalSdErrorDataTimeout;
}

/* ---- decoding ---- */

/* Bits msb..msb-width+1 of a 128-bit register held as four words, most significant first. */
static uint32_t reg_bits(const uint32_t words[4], uint32_t msb, uint32_t width) {
    uint32_t value = 0;
    // Bits are gathered one by one from the top, so a field may cross a word boundary. For msb 69
    // and width 22, bit 69 is bit 5 of words[1], and from bit 63 on the bits come from words[2].
    for (uint32_t i = 0; i < width; i++) {
        const uint32_t bit = msb - i;
        const uint32_t word = words[3 - bit / 32];
        value = (value << 1) | ((word >> (bit % 32)) & 1U);
    }
    return value;
}

// Unpacks the 128-bit CSD. SD and eMMC share most positions but differ in the erase and
// write-protect fields, so the mmc flag must match the card. Fields that a layout lacks stay 0
// from the memset.
static void decode_csd(const uint32_t w[4], bool mmc, CardCSDInfo* csd) {
    memset(csd, 0, sizeof(*csd));
    csd->csd_structure = (uint8_t)reg_bits(w, 127, 2);
    csd->spec_version = mmc ? (uint8_t)reg_bits(w, 125, 4) : 0;
    csd->taac = (uint8_t)reg_bits(w, 119, 8);
    csd->nsac = (uint8_t)reg_bits(w, 111, 8);
    csd->max_bus_clock = (uint8_t)reg_bits(w, 103, 8);
    csd->command_classes = (uint16_t)reg_bits(w, 95, 12);
    csd->read_block_length = (uint8_t)reg_bits(w, 83, 4);
    csd->partial_block_read = (uint8_t)reg_bits(w, 79, 1);
    csd->write_block_misaligned = (uint8_t)reg_bits(w, 78, 1);
    csd->read_block_misaligned = (uint8_t)reg_bits(w, 77, 1);
    csd->dsr_implemented = (uint8_t)reg_bits(w, 76, 1);
    // Version 2 of the SD layout widens the size to 22 bits and has no multiplier or current
    // fields. eMMC keeps the older layout whatever its structure number says.
    if (!mmc && csd->csd_structure == 1) {
        csd->device_size = reg_bits(w, 69, 22);
    } else {
        csd->device_size = reg_bits(w, 73, 12);
        csd->max_read_current_vdd_min = (uint8_t)reg_bits(w, 61, 3);
        csd->max_read_current_vdd_max = (uint8_t)reg_bits(w, 58, 3);
        csd->max_write_current_vdd_min = (uint8_t)reg_bits(w, 55, 3);
        csd->max_write_current_vdd_max = (uint8_t)reg_bits(w, 52, 3);
        csd->device_size_multiplier = (uint8_t)reg_bits(w, 49, 3);
    }
    if (mmc) {
        csd->erase_group_size = (uint8_t)reg_bits(w, 46, 5);
        csd->erase_group_multiplier = (uint8_t)reg_bits(w, 41, 5);
        csd->write_protect_group_size = (uint8_t)reg_bits(w, 36, 5);
        csd->default_ecc = (uint8_t)reg_bits(w, 30, 2);
        csd->content_protection = (uint8_t)reg_bits(w, 16, 1);
        csd->ecc = (uint8_t)reg_bits(w, 9, 2);
    } else {
        csd->erase_group_size = (uint8_t)reg_bits(w, 46, 1);
        csd->erase_group_multiplier = (uint8_t)reg_bits(w, 45, 7);
        csd->write_protect_group_size = (uint8_t)reg_bits(w, 38, 7);
    }
    csd->write_protect_group_enable = (uint8_t)reg_bits(w, 31, 1);
    csd->write_speed_factor = (uint8_t)reg_bits(w, 28, 3);
    csd->max_write_block_length = (uint8_t)reg_bits(w, 25, 4);
    csd->partial_block_write = (uint8_t)reg_bits(w, 21, 1);
    csd->file_format_group = (uint8_t)reg_bits(w, 15, 1);
    csd->copy = (uint8_t)reg_bits(w, 14, 1);
    csd->permanent_write_protect = (uint8_t)reg_bits(w, 13, 1);
    csd->temporary_write_protect = (uint8_t)reg_bits(w, 12, 1);
    csd->file_format = (uint8_t)reg_bits(w, 11, 2);
    csd->crc = (uint8_t)reg_bits(w, 7, 7);
}

// Returns the size in 512-byte blocks, by one of three rules. High-capacity SD counts in units of
// 1024 blocks: device_size 7579 gives 7580 * 1024 = 7,761,920. High-capacity eMMC has its sector
// count in the extended CSD, lowest byte first.
static uint32_t block_count_from_csd(const CardCSDInfo* csd, RuvoHalSdType type) {
    if (type == RuvoHalSdTypeHCXC)
        return (csd->device_size + 1U) * 1024U;
    if (type == RuvoHalSdTypeMMCHighCapacity) {
        const uint8_t* sec = &sdmmc1.ext_csd_reg[EXT_CSD_SEC_COUNT];
        return (uint32_t)sec[0] | (uint32_t)sec[1] << 8 | (uint32_t)sec[2] << 16 |
               (uint32_t)sec[3] << 24;
    }
    // Small cards give a size, a multiplier and a block length. With 3751, 7 and 10 this is 3752
    // << 19 = 1,967,128,576 bytes, or 3,842,048 blocks. The sum is kept in 64 bits, because the
    // byte count can reach 4 GiB.
    const uint64_t bytes = ((uint64_t)csd->device_size + 1U)
                           << (csd->device_size_multiplier + 2U + csd->read_block_length);
    return (uint32_t)(bytes / BLOCK_SIZE);
}

// Unpacks the 128-bit CID into the card info. The eMMC branch needs the extended CSD already read,
// as its revision selects the base year.
static void decode_cid(const uint32_t w[4], bool mmc, RuvoHalSdInfo* info) {
    info->manufacturer_id = (uint8_t)reg_bits(w, 127, 8);
    if (mmc) {
        /* JEDEC layout: one OEM byte, six name characters, month and year in one byte. */
        info->oem_id[0] = (char)reg_bits(w, 111, 8);
        info->oem_id[1] = 0;
        for (uint32_t i = 0; i < 5; i++)
            info->product_name[i] = (char)reg_bits(w, 103 - 8 * i, 8);
        info->product_revision_major = reg_bits(w, 55, 4) & 0xFU;
        info->product_revision_minor = reg_bits(w, 51, 4) & 0xFU;
        info->product_serial_number = reg_bits(w, 47, 32);
        info->manufacturing_month = reg_bits(w, 15, 4) & 0xFU;
        /* Year codes restart at 2013 from extended CSD revision 5 on. */
        const uint32_t base = sdmmc1.ext_csd_reg[EXT_CSD_REV] > 4 ? 2013U : 1997U;
        info->manufacturing_year = (uint16_t)(base + reg_bits(w, 11, 4));
    } else {
        info->oem_id[0] = (char)reg_bits(w, 119, 8);
        info->oem_id[1] = (char)reg_bits(w, 111, 8);
        // Characters lie 8 bits apart from bit 103 down: the second one starts at bit 95 and the
        // fifth at bit 71.
        for (uint32_t i = 0; i < 5; i++)
            info->product_name[i] = (char)reg_bits(w, 103 - 8 * i, 8);
        info->product_revision_major = reg_bits(w, 63, 4) & 0xFU;
        info->product_revision_minor = reg_bits(w, 59, 4) & 0xFU;
        info->product_serial_number = reg_bits(w, 55, 32);
        info->manufacturing_month = reg_bits(w, 11, 4) & 0xFU;
        info->manufacturing_year = (uint16_t)(2000U + reg_bits(w, 19, 8));
    }
    info->oem_id[2] = 0;
    info->product_name[5] = 0;
}

// The raw CSD and CID and the card type must be in sdmmc1 before this call, and for eMMC the
// extended CSD too. The order inside matters as well: the block count is worked out from the
// decoded CSD.
static void decode_card_info(bool mmc) {
    decode_csd(sdmmc1.csd_raw, mmc, &sdmmc1.csd);
    decode_cid(sdmmc1.cid, mmc, &sdmmc1.info);
    sdmmc1.info.logical_block_count = block_count_from_csd(&sdmmc1.csd, sdmmc1.info.type);
    sdmmc1.info.logical_block_size = BLOCK_SIZE;
}

// The status arrives most significant byte first, so s[0] holds its top bits and fields of several
// bytes are put together from the high byte down.
static void decode_sd_status(const uint8_t s[64], CardStatus* status) {
    status->data_bus_width = s[0] >> 6;
    status->secured_mode = (s[0] >> 5) & 1U;
    status->card_type = (uint16_t)(s[2] << 8 | s[3]);
    status->protected_area_size =
        (uint32_t)s[4] << 24 | (uint32_t)s[5] << 16 | (uint32_t)s[6] << 8 | s[7];
    status->speed_class = s[8];
    status->performance_move = s[9];
    status->allocation_unit_size = s[10] >> 4;
    status->erase_size = (uint16_t)(s[11] << 8 | s[12]);
    status->erase_timeout = s[13] >> 2;
    status->erase_offset = s[13] & 3U;
    status->uhs_speed_grade = s[14] >> 4;
    status->uhs_allocation_unit_size = s[14] & 0xFU;
    status->video_speed_class = s[15];
}

/* ---- controller set-up ---- */

static void controller_low_speed(void) {
    // The card clock is the kernel clock divided by twice the divider: from 48 MHz, 48,000,000 /
    // 800,000 = 60 gives 48 MHz / 120 = 400 kHz. Writing the whole register also returns the bus
    // to one line, which a card needs after CMD0.
    WRITE_REG(SDMMC1->CLKCR, (sdmmc1.kernel_clock / IDENT_CLOCK_HZ) | SDMMC_CLKCR_HWFC_EN);
    WRITE_REG(SDMMC1->POWER, SDMMC_POWER_PWRCTRL_ON);
    // Cards need at least 74 clocks after power-on before the first command.
    ruvo_hal_cortex_delay_us(INIT_CLOCKS_US);
    sdmmc1.bus_width = 1;
}

// Replaces the whole clock register, so settings not passed in extra, such as DDR, are dropped.
// The card must already have been switched to four lines.
static void controller_fast(uint32_t divider, uint32_t extra) {
    WRITE_REG(
        SDMMC1->CLKCR,
        SDMMC_CLKCR_WIDBUS_4 | SDMMC_CLKCR_PWRSAV | SDMMC_CLKCR_HWFC_EN | divider | extra
    );
    sdmmc1.bus_width = 4;
}

/* ---- eMMC ---- */

static RuvoHalSdError mmc_read_ext_csd(void) {
    // The data path is set up before CMD8 goes out, because the card starts sending soon after its
    // answer. The 512 bytes form one block of 2^9.
    data_config_fifo_read(sizeof(sdmmc1.ext_csd_reg), BLOCK_SIZE_LOG2);
    RuvoHalSdError error = command_r1(8, 0, SDMMC_CMD_CMDTRANS);
    if (error) {
        clear_static_flags();
        return error;
    }
    return read_fifo(sdmmc1.ext_csd_reg, sizeof(sdmmc1.ext_csd_reg), false);
}

// CMD0 resets the card, then CMD1 is repeated until the card reports that its own power-up is
// done. The number of tries is bounded, so a card that stays busy ends in an error.
static RuvoHalSdError mmc_power_on(void) {
    command_send(0, 0, 0, 0);
    RuvoHalSdError error = response_none();
    if (error)
        return error;
    uint32_t ocr = 0;
    uint32_t tries = 0;
    for (;;) {
        error = command_r3(1, MMC_OCR_ARGUMENT, &ocr);
        if (error)
            return error;
        if (ocr & OCR_READY)
            break;
        if (++tries >= MMC_OP_COND_TRIES)
            return RuvoHalSdErrorInvalidVoltRange;
    }
    // Looks at the whole top byte: ready plus the capacity bit gives 0xC0, a card addressed by
    // sectors. A ready card without the capacity bit gives 0x80 and is addressed by bytes.
    if ((ocr >> 24) == 0xC0U) {
        sdmmc1.info.type = RuvoHalSdTypeMMCHighCapacity;
        RUVO_LOG_D(TAG, "Found high capacity MMC");
    } else {
        sdmmc1.info.type = RuvoHalSdTypeMMCLowCapacity;
        RUVO_LOG_D(TAG, "Found low capacity MMC");
    }
    return RuvoHalSdErrorNone;
}

// The order follows the card's states. CMD2 and CMD3 identify the card and give it an address,
// CMD9 is allowed only while it is not selected, and the extended CSD can be read only after CMD7
// has selected it.
static RuvoHalSdError mmc_init_card(void) {
    RuvoHalSdError error = command_r2(2, 0, sdmmc1.cid);
    if (error)
        return error;
    // On eMMC the host assigns the address, unlike SD, where sd_init_card takes the one the card
    // offers.
    error = command_r1(3, MMC_RCA << 16, 0);
    if (error)
        return error;
    sdmmc1.card_rca = MMC_RCA;
    error = command_r2(9, sdmmc1.card_rca << 16, sdmmc1.csd_raw);
    if (error)
        return error;
    error = command_r1(7, sdmmc1.card_rca << 16, 0);
    if (error)
        return error;
    uint32_t r1 = 0;
    error = command_status(&r1);
    if (error)
        return error;
    error = mmc_read_ext_csd();
    if (error)
        return error;
    decode_card_info(true);
    return command_status(&r1);
}

/* After a switch: the card is ready for data again, without a switch error. */
static RuvoHalSdError mmc_poll_switch(void) {
    // A card can accept CMD6 and still refuse the change, which shows only in a later status. The
    // error bit is tested first, so a card that is ready but refused the switch is not taken as
    // changed.
    for (uint32_t tries = 0; tries < STATUS_POLL_TRIES; tries++) {
        uint32_t r1 = 0;
        const RuvoHalSdError error = command_status(&r1);
        if (error)
            return error;
        if (r1 & R1_SWITCH_ERROR)
            return RuvoHalSdErrorUnsupportedFeature;
        if (r1 & R1_READY_FOR_DATA)
            return RuvoHalSdErrorNone;
    }
    return RuvoHalSdErrorTimeout;
}

static RuvoHalSdError mmc_switch(uint32_t argument) {
    const RuvoHalSdError error = command_r1(6, argument, 0);
    if (error)
        return error;
    return mmc_poll_switch();
}

// Lets the card draw the current that the coming mode needs, so it must run before the switch to
// that mode. It relies on ext_csd_reg for both the wanted and the present class.
static RuvoHalSdError mmc_update_power_class(uint32_t width, MmcSpeedMode speed) {
    uint8_t value;
    if (speed == MmcSpeedDdr)
        value = sdmmc1.ext_csd_reg[EXT_CSD_PWR_CL_DDR_52_195];
    else if (speed == MmcSpeedHigh)
        value = sdmmc1.ext_csd_reg[EXT_CSD_PWR_CL_52_195];
    else
        value = sdmmc1.ext_csd_reg[EXT_CSD_PWR_CL_26_195];
    // One byte holds two classes: the high nibble for 8 lines, the low one for 4. A value of 0x53
    // gives 5 for width 8 and 3 for width 4.
    const uint8_t power_class = width == 8 ? (uint8_t)(value >> 4) : (uint8_t)(value & 0xFU);
    if (power_class == sdmmc1.ext_csd_reg[EXT_CSD_POWER_CLASS])
        return RuvoHalSdErrorNone;
    RuvoHalSdError error = mmc_switch(MMC_SWITCH_POWER_CLASS | ((uint32_t)power_class << 8));
    if (error)
        return error;
    // The register is read again so that the next call compares with the class now in force.
    return mmc_read_ext_csd();
}

static RuvoHalSdError mmc_wide_bus(void) {
    RuvoHalSdError error = mmc_update_power_class(4, MmcSpeedLegacy);
    if (error)
        return error;
    // The card changes width first and the controller follows. Command answers use the command
    // line, so the switch can still be confirmed while the two widths differ.
    error = mmc_switch(MMC_SWITCH_BUS_WIDTH_4);
    if (error)
        return error;
    MODIFY_REG(SDMMC1->CLKCR, SDMMC_CLKCR_WIDBUS, SDMMC_CLKCR_WIDBUS_4);
    sdmmc1.bus_width = 4;
    return RuvoHalSdErrorNone;
}

// Keeps the card clock at 52 MHz or below. A divider of 0 passes the kernel clock straight
// through; otherwise it is divided by twice the result. From 160 MHz, 160 / 104 + 1 = 2 gives 40
// MHz, and from 96 MHz the result 1 gives 48 MHz.
static uint32_t mmc_high_speed_divider(void) {
    if (sdmmc1.kernel_clock <= MMC_HS_KERNEL_CLOCK_HZ)
        return 0;
    return sdmmc1.kernel_clock / MMC_HS_DIVIDER_BASE_HZ + 1U;
}

// Power class, then card timing, then controller clock: the clock may rise only once the card has
// confirmed high-speed timing.
static RuvoHalSdError mmc_high_speed_timing(void) {
    RuvoHalSdError error = mmc_update_power_class(sdmmc1.bus_width, MmcSpeedHigh);
    if (error)
        return error;
    error = mmc_switch(MMC_SWITCH_HS_TIMING);
    if (error)
        return error;
    controller_fast(mmc_high_speed_divider(), SDMMC_CLKCR_BUSSPEED);
    return RuvoHalSdErrorNone;
}

// Picks the fastest mode that both the card and the clock allow; a card with neither type bit
// stays at the clock of the identification phase. It ends by waiting for the transfer state, so
// the first data command finds the card ready.
static RuvoHalSdError mmc_config_speed(void) {
    const uint8_t card_type = sdmmc1.ext_csd_reg[EXT_CSD_CARD_TYPE];
    RuvoHalSdError error = RuvoHalSdErrorNone;
    sdmmc1.info.speed = RuvoHalSdSpeedNormal;
    if ((sdmmc1.bus_width == 4 || sdmmc1.bus_width == 8) && (card_type & CARD_TYPE_DDR_52)) {
        error = mmc_high_speed_timing();
        if (!error)
            sdmmc1.info.speed = RuvoHalSdSpeedHigh;
        // The controller cannot run DDR with a divider of 0, so in that case the card stays in
        // high-speed single data rate.
        if (!error && READ_BIT(SDMMC1->CLKCR, SDMMC_CLKCR_CLKDIV) != 0) {
            error = mmc_update_power_class(sdmmc1.bus_width, MmcSpeedDdr);
            if (!error)
                error = mmc_switch(
                    sdmmc1.bus_width == 8 ? MMC_SWITCH_BUS_WIDTH_DDR8 : MMC_SWITCH_BUS_WIDTH_DDR4
                );
            // Comes after the card has switched, since from here on the controller samples data on
            // both clock edges.
            if (!error)
                SET_BIT(SDMMC1->CLKCR, SDMMC_CLKCR_DDR);
        }
    } else if (card_type & CARD_TYPE_HS_52) {
        error = mmc_high_speed_timing();
        if (!error)
            sdmmc1.info.speed = RuvoHalSdSpeedHigh;
    }
    if (error)
        return error;
    return wait_for_transfer_state(STEP_TIMEOUT_MS);
}

// Runs the eMMC steps in order and stops at the first failure. The caller may then try another
// card type, because sd_try starts over with the slow clock and CMD0.
static bool mmc_try(void) {
    controller_low_speed();
    RuvoHalSdError error = mmc_power_on();
    if (error) {
        RUVO_LOG_E(TAG, "sdmmc_mmc_power_on failed with error 0x%08x", (unsigned)error);
        return false;
    }
    error = mmc_init_card();
    if (error) {
        RUVO_LOG_E(TAG, "sdmmc_mmc_init_card failed with error 0x%08x", (unsigned)error);
        return false;
    }
    error = command_block_length(BLOCK_SIZE);
    if (error) {
        RUVO_LOG_E(TAG, "SDMMC_CmdBlockLength failed with error 0x%08x", (unsigned)error);
        return false;
    }
    if (mmc_wide_bus() != RuvoHalSdErrorNone) {
        RUVO_LOG_E(TAG, "sdmmc_mmc_wide_bus_mode failed");
        return false;
    }
    if (mmc_config_speed() != RuvoHalSdErrorNone) {
        RUVO_LOG_E(TAG, "sdmmc_mmc_config_speed_bus_mode failed");
        return false;
    }
    return true;
}

/* ---- SD ---- */

static RuvoHalSdError sd_app_command(uint32_t rca) {
    return command_r1(55, rca << 16, 0);
}

static RuvoHalSdError sd_power_on(void) {
    command_send(0, 0, 0, 0);
    RuvoHalSdError error = response_none();
    if (error)
        return error;
    command_send(8, SD_IF_COND_ARGUMENT, SDMMC_CMD_WAITRESP_SHORT, 0);
    // Cards older than version 2 do not know CMD8. Their silence is no failure: it sets the
    // version, and CMD0 puts the card back into a known state.
    if (response_short(8) != RuvoHalSdErrorNone) {
        RUVO_LOG_D(TAG, "No response to CMD8, assume SD card v1.x");
        sdmmc1.info.version = RuvoHalSdVersion1;
        command_send(0, 0, 0, 0);
        error = response_none();
        if (error)
            return error;
    } else {
        RUVO_LOG_D(TAG, "Response to CMD8, assume SD card v2.x");
        sdmmc1.info.version = RuvoHalSdVersion2;
        error = sd_app_command(0);
        if (error)
            return error;
    }
    uint32_t ocr = 0;
    uint32_t tries = 0;
    for (;;) {
        // The prefix holds for one command only, so CMD55 is repeated before each ACMD41.
        error = sd_app_command(0);
        if (error)
            return error;
        error = command_r3(41, SD_OP_COND_ARGUMENT, &ocr);
        if (error)
            return error;
        if (ocr & OCR_READY)
            break;
        if (++tries >= SD_OP_COND_TRIES)
            return RuvoHalSdErrorInvalidVoltRange;
    }
    // The capacity bit is valid only once the ready bit is set, so it is read after the loop. The
    // type decides how the size is computed and whether dma_start sends block or byte addresses.
    sdmmc1.info.type = (ocr & OCR_CAPACITY) ? RuvoHalSdTypeHCXC : RuvoHalSdTypeSC;
    return RuvoHalSdErrorNone;
}

static RuvoHalSdError sd_init_card(void) {
    RuvoHalSdError error = command_r2(2, 0, sdmmc1.cid);
    if (error)
        return error;
    SdTimeout t = timeout_start(STEP_TIMEOUT_MS);
    uint32_t rca = 0;
    // An address of 0 is reserved for deselecting cards, so CMD3 is repeated until the card
    // proposes another one, for at most 5 seconds.
    while (rca == 0) {
        command_send(3, 0, SDMMC_CMD_WAITRESP_SHORT, 0);
        error = response_short(3);
        if (error)
            return error;
        // This answer packs the new address in the upper half and a shortened status in the lower.
        // Its bits 15, 14 and 13 stand for CRC error, illegal command and general error, so
        // status_errors cannot be used on it.
        const uint32_t r6 = READ_REG(SDMMC1->RESP1);
        if (r6 & (1U << 15))
            return RuvoHalSdErrorComCrcFailed;
        if (r6 & (1U << 14))
            return RuvoHalSdErrorIllegalCmd;
        if (r6 & (1U << 13))
            return RuvoHalSdErrorGeneralUnknownErr;
        rca = r6 >> 16;
        if (rca == 0 && timeout_expired(&t))
            return RuvoHalSdErrorTimeout;
    }
    sdmmc1.card_rca = rca;
    // The CSD has to be read before CMD7, because a selected card no longer answers CMD9.
    error = command_r2(9, rca << 16, sdmmc1.csd_raw);
    if (error)
        return error;
    decode_card_info(false);
    return command_r1(7, rca << 16, 0);
}

static RuvoHalSdError sd_card_locked(void) {
    uint32_t r1 = 0;
    const RuvoHalSdError error = command_status(&r1);
    if (error)
        return error;
    return (r1 & R1_CARD_IS_LOCKED) ? RuvoHalSdErrorLockUnlockFailed : RuvoHalSdErrorNone;
}

static RuvoHalSdError sd_get_card_status(void) {
    RuvoHalSdError error = sd_card_locked();
    if (error)
        return error;
    uint8_t status[64];
    // The SD status is one block of 64 bytes, hence a block size of 2^6. The data path is ready
    // before ACMD13, whose answer is followed by the data.
    data_config_fifo_read(sizeof(status), 6);
    error = sd_app_command(sdmmc1.card_rca);
    if (!error)
        error = command_r1(13, 0, SDMMC_CMD_CMDTRANS);
    if (error) {
        clear_static_flags();
        return error;
    }
    error = read_fifo(status, sizeof(status), false);
    if (error)
        return error;
    decode_sd_status(status, &sdmmc1.status);
    // This speed is a label for the card info; the bus clock comes from sd_clock_divider and does
    // not depend on it.
    if (sdmmc1.info.type == RuvoHalSdTypeHCXC &&
        (sdmmc1.status.uhs_speed_grade || sdmmc1.status.uhs_allocation_unit_size))
        sdmmc1.info.speed = RuvoHalSdSpeedUltraHigh;
    else if (sdmmc1.info.type == RuvoHalSdTypeHCXC)
        sdmmc1.info.speed = RuvoHalSdSpeedHigh;
    else
        sdmmc1.info.speed = RuvoHalSdSpeedNormal;
    return RuvoHalSdErrorNone;
}

static RuvoHalSdError sd_find_scr(uint8_t scr[8]) {
    // The SCR is 8 bytes, one block of 2^3. It can be requested only from a selected card, so this
    // runs after sd_init_card.
    data_config_fifo_read(8, 3);
    RuvoHalSdError error = sd_app_command(sdmmc1.card_rca);
    if (!error)
        error = command_r1(51, 0, SDMMC_CMD_CMDTRANS);
    if (error) {
        clear_static_flags();
        return error;
    }
    return read_fifo(scr, 8, true);
}

/* Whatever the card's speed class: it stays in its default mode, so at most 25 MHz. */
static uint32_t sd_clock_divider(void) {
    if (sdmmc1.kernel_clock <= SD_DEFAULT_CLOCK_MAX_HZ)
        return 0;
    // The divider is rounded up, so the clock never exceeds the limit: 160 MHz gives (160 + 50) /
    // 50 = 4 after truncation, so 160 / 8 = 20 MHz. 48 MHz gives 1 and so 24 MHz.
    const uint32_t twice_max = 2U * SD_DEFAULT_CLOCK_MAX_HZ;
    return (sdmmc1.kernel_clock + twice_max - 1U) / twice_max;
}

static RuvoHalSdError sd_wide_bus(void) {
    if (sd_card_locked() == RuvoHalSdErrorLockUnlockFailed) {
        RUVO_LOG_E(TAG, "SD Card unlock failed");
        return RuvoHalSdErrorLockUnlockFailed;
    }
    uint8_t scr[8];
    RuvoHalSdError error = sd_find_scr(scr);
    if (error)
        return error;
    /* SD_BUS_WIDTHS: bits 51 to 48 of the SCR, sent most significant byte first. */
    if (!(scr[1] & SCR_BUS_WIDTH_4))
        return RuvoHalSdErrorRequestNotApplicable;
    error = sd_app_command(sdmmc1.card_rca);
    // ACMD6 with argument 2 selects four data lines. The controller is widened only after the card
    // has accepted it, or the two would disagree about the lines in use.
    if (!error)
        error = command_r1(6, 2, 0);
    if (error)
        return error;
    controller_fast(sd_clock_divider(), 0);
    return RuvoHalSdErrorNone;
}

// Runs the SD steps in order and stops at the first failure. The wide bus needs a selected card,
// and the last wait makes sure that the first transfer finds the card in the transfer state.
static bool sd_try(void) {
    controller_low_speed();
    RuvoHalSdError error = sd_power_on();
    if (error) {
        RUVO_LOG_E(TAG, "sdmmc_power_on failed with error 0x%08x", (unsigned)error);
        return false;
    }
    error = sd_init_card();
    if (error) {
        RUVO_LOG_E(TAG, "sdmmc_init_card failed with error 0x%08x", (unsigned)error);
        return false;
    }
    error = command_block_length(BLOCK_SIZE);
    if (error) {
        RUVO_LOG_E(TAG, "SDMMC_CmdBlockLength failed with error 0x%08x", (unsigned)error);
        return false;
    }
    if (sd_get_card_status() != RuvoHalSdErrorNone) {
        RUVO_LOG_E(TAG, "sd_mmc_get_card_status failed");
        return false;
    }
    if (sd_wide_bus() != RuvoHalSdErrorNone) {
        RUVO_LOG_E(TAG, "sdmmc_config_wide_bus_operation failed");
        return false;
    }
    error = command_block_length(BLOCK_SIZE);
    if (error) {
        RUVO_LOG_E(TAG, "SDMMC_CmdBlockLength failed with error 0x%08x", (unsigned)error);
        return false;
    }
    if (wait_for_transfer_state(STEP_TIMEOUT_MS) != RuvoHalSdErrorNone) {
        RUVO_LOG_E(TAG, "sdmmc_wait_for_transfer_state failed");
        return false;
    }
    return true;
}

/* ---- public ---- */

static const GpioPin* const sdmmc_pins[] = {
    &gpio_sd_card_d0,
    &gpio_sd_card_d1,
    &gpio_sd_card_d2,
    &gpio_sd_card_d3,
    &gpio_sd_card_ck,
    &gpio_sd_card_cmd,
};

// Decides how dma_wait will wait: on a kernel event flag, or by polling event_flags when the
// kernel is not running. The flag is created once and kept, so repeated calls do not allocate
// another. No card is touched here.
void ruvo_hal_sdmmc_init(bool have_rtos) {
    if (have_rtos) {
        if (!sdmmc_dma_context.event)
            sdmmc_dma_context.event = ruvo_event_flag_alloc();
    } else {
        dma_shared_store(&sdmmc_dma_context.event_flags, 0);
    }
    sdmmc1.card_alive = false;
    RUVO_LOG_I(TAG, "Init OK");
}

// Blocks the caller through the supply delay and the whole card set-up. It may be called again
// after a failure or a card change, as what was known about the card is cleared first.
bool ruvo_hal_sdmmc_init_card(void) {
    sdmmc1.card_alive = false;
    for (const GpioPin* pin : sdmmc_pins) {
        ruvo_hal_gpio_init_ex(
            pin, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium, GpioAltFn12SDMMC1
        );
    }
    SET_BIT(RCC->CCIPR2, RCC_CCIPR2_SDMMCSEL);
    ruvo_hal_bus_enable(RuvoHalBusSDMMC1);
    ruvo_hal_cortex_delay_us(SUPPLY_RAMP_US);
    // Read only after the clock source has been selected, since the dividers must match the clock
    // now in use.
    sdmmc1.kernel_clock = ruvo_hal_clock_get_freq(RuvoHalClockHwSdMmc12);

    memset(&sdmmc1.info, 0, sizeof(sdmmc1.info));
    memset(&sdmmc1.status, 0, sizeof(sdmmc1.status));
    memset(sdmmc1.ext_csd_reg, 0, sizeof(sdmmc1.ext_csd_reg));
    sdmmc1.card_rca = 0;
    // Data interrupts stay masked during set-up, because read_fifo polls the same flags that
    // sdmmc_isr would clear.
    WRITE_REG(SDMMC1->MASK, 0);
    clear_static_flags();

    if (mmc_try()) {
        sdmmc1.card_alive = true;
        return true;
    }
    // With an SD card this message is expected: such a card does not answer the eMMC start
    // command. What the failed attempt left in the card info is wiped before the second one.
    RUVO_LOG_E(TAG, "MMC init failed, trying SD card");
    memset(&sdmmc1.info, 0, sizeof(sdmmc1.info));
    memset(sdmmc1.ext_csd_reg, 0, sizeof(sdmmc1.ext_csd_reg));
    sdmmc1.card_rca = 0;
    if (sd_try()) {
        sdmmc1.card_alive = true;
        return true;
    }
    RUVO_LOG_E(TAG, "SD card init failed");
    return false;
}

/* ---- transfers ---- */

static void dma_raise(uint32_t events) {
    // The counterpart of dma_wait; both test the same pointer, so an event arrives where the
    // waiting side looks for it.
    if (sdmmc_dma_context.event)
        ruvo_event_flag_set(sdmmc_dma_context.event, events);
    else
        dma_shared_set_bits(&sdmmc_dma_context.event_flags, events);
}

static void dma_stop_command_in_isr(void) {
    const RuvoHalSdError error = command_stop();
    if (error)
        dma_shared_set_bits(&sdmmc_dma_context.error, error);
}

// Ends a transfer in one of two ways, data end or error, and raises one event. Both branches clean
// up the controller and reset the state before raising it, because the woken thread may start the
// next transfer at once. A stop command sent from here is waited for inside the interrupt.
static void sdmmc_isr(void* context) {
    (void)context;
    const uint32_t sta = READ_REG(SDMMC1->STA);
    if (sta & SDMMC_STA_DATAEND) {
        WRITE_REG(SDMMC1->ICR, SDMMC_STA_DATAEND);
        CLEAR_BIT(SDMMC1->MASK, DATA_IRQS_ALL);
        CLEAR_BIT(SDMMC1->CMD, SDMMC_CMD_CMDTRANS);
        WRITE_REG(SDMMC1->DLEN, 0);
        WRITE_REG(SDMMC1->DCTRL, 0);
        WRITE_REG(SDMMC1->IDMACTRL, 0);
        bool failed = false;
        // A multi-block transfer runs until CMD12, even when the programmed length has been moved.
        // If the stop fails, the transfer counts as failed although the data arrived.
        if (dma_shared_load(&sdmmc_dma_context.state) & TRANSFER_MULTI_BLOCK) {
            const RuvoHalSdError error = command_stop();
            if (error) {
                dma_shared_set_bits(&sdmmc_dma_context.error, error);
                failed = true;
            }
        }
        clear_static_flags();
        dma_shared_store(&sdmmc_dma_context.state, TRANSFER_NONE);
        dma_raise(failed ? SDMMC_EVENT_ERROR : SDMMC_EVENT_DATA_END);
        return;
    }
    const uint32_t errors =
        SDMMC_STA_DCRCFAIL | SDMMC_STA_DTIMEOUT | SDMMC_STA_RXOVERR | SDMMC_STA_TXUNDERR;
    if (sta & errors) {
        // Several flags can be set together, so the errors are collected into one word for the log
        // line in sdmmc_transfer.
        uint32_t error = dma_shared_load(&sdmmc_dma_context.error);
        if (sta & SDMMC_STA_DCRCFAIL)
            error |= RuvoHalSdErrorDataCrcFail;
        if (sta & SDMMC_STA_DTIMEOUT)
            error |= RuvoHalSdErrorDataTimeout;
        if (sta & SDMMC_STA_RXOVERR)
            error |= RuvoHalSdErrorRxOverrun;
        if (sta & SDMMC_STA_TXUNDERR)
            error |= RuvoHalSdErrorTxUnderrun;
        // The error is stored before the event is raised, so the thread that wakes up finds it in
        // place.
        dma_shared_store(&sdmmc_dma_context.error, error);
        clear_static_flags();
        CLEAR_BIT(SDMMC1->MASK, DATA_IRQS_ALL);
        // Drops the words left in the FIFO, which would otherwise end up in the next transfer. The
        // stop command that follows takes the card out of its data state.
        SET_BIT(SDMMC1->DCTRL, SDMMC_DCTRL_FIFORST);
        dma_stop_command_in_isr();
        WRITE_REG(SDMMC1->ICR, SDMMC_STA_DABORT);
        WRITE_REG(SDMMC1->IDMACTRL, 0);
        dma_shared_store(&sdmmc_dma_context.state, TRANSFER_NONE);
        dma_raise(SDMMC_EVENT_ERROR);
    }
}

// Called before each start. An event left over from a transfer that timed out would otherwise end
// the next wait before its data had moved.
static void dma_clear_events(void) {
    if (sdmmc_dma_context.event)
        ruvo_event_flag_clear(sdmmc_dma_context.event, SDMMC_EVENT_DATA_END | SDMMC_EVENT_ERROR);
    dma_shared_store(&sdmmc_dma_context.event_flags, 0);
    dma_shared_store(&sdmmc_dma_context.error, RuvoHalSdErrorNone);
}

/* Waits for data end or error: the event bits, or 0 on timeout. */
static uint32_t dma_wait(uint32_t timeout_ms) {
    const uint32_t events = SDMMC_EVENT_DATA_END | SDMMC_EVENT_ERROR;
    if (sdmmc_dma_context.event) {
        const uint32_t got = ruvo_event_flag_wait(
            sdmmc_dma_context.event, events, RuvoFlagWaitAny, ruvo_ms_to_ticks(timeout_ms)
        );
        // A result with the error bit is a failed wait, such as a timeout, and not a set of
        // events; masking it without this test could pass for a real event.
        return (got & RuvoFlagError) ? 0 : (got & events);
    }
    SdTimeout t = timeout_start(timeout_ms);
    for (;;) {
        const uint32_t got = dma_shared_load(&sdmmc_dma_context.event_flags) & events;
        if (got)
            return got;
        if (timeout_expired(&t))
            return 0;
    }
}

static RuvoHalSdError dma_start(bool write, uint8_t* buffer, uint32_t block, uint32_t count) {
    /* The internal DMA moves words only; its address register is 32 bits wide. */
    ruvo_check(((uintptr_t)buffer & 3U) == 0);
    ruvo_check((uintptr_t)buffer == (uint32_t)(uintptr_t)buffer);
    // Length, direction, DMA address and state have to be in place before the command, since
    // CMDTRANS starts the data phase together with it.
    WRITE_REG(SDMMC1->DTIMER, DATA_TIMEOUT_CLOCKS);
    WRITE_REG(SDMMC1->DLEN, count * BLOCK_SIZE);
    WRITE_REG(
        SDMMC1->DCTRL,
        (BLOCK_SIZE_LOG2 << SDMMC_DCTRL_DBLOCKSIZE_Pos) | (write ? 0U : SDMMC_DCTRL_DTDIR)
    );
    WRITE_REG(SDMMC1->IDMABASE0, (uint32_t)(uintptr_t)buffer);
    WRITE_REG(SDMMC1->IDMACTRL, SDMMC_IDMACTRL_IDMAEN);
    if (write) {
        sdmmc_dma_context.tx_buffer = buffer;
        sdmmc_dma_context.tx_size = count * BLOCK_SIZE;
    } else {
        sdmmc_dma_context.rx_buffer = buffer;
        sdmmc_dma_context.rx_size = count * BLOCK_SIZE;
    }
    const bool multi = count > 1;
    // sdmmc_isr reads this state to decide whether the transfer needs a stop command.
    dma_shared_store(
        &sdmmc_dma_context.state,
        TRANSFER_DMA | (multi ? TRANSFER_MULTI_BLOCK : TRANSFER_SINGLE_BLOCK)
    );
    const bool high_capacity =
        sdmmc1.info.type == RuvoHalSdTypeHCXC || sdmmc1.info.type == RuvoHalSdTypeMMCHighCapacity;
    // High-capacity cards count in blocks, the others in bytes: block 100 is sent as 100 or as
    // 51,200.
    const uint32_t address = high_capacity ? block : block * BLOCK_SIZE;
    const uint32_t index = write ? (multi ? 25U : 24U) : (multi ? 18U : 17U);
    const RuvoHalSdError error = command_r1(index, address, SDMMC_CMD_CMDTRANS);
    // The interrupts are still masked here, so no event will come for a refused command. The
    // set-up is undone on the spot and the caller must not wait.
    if (error) {
        clear_static_flags();
        WRITE_REG(SDMMC1->IDMACTRL, 0);
        WRITE_REG(SDMMC1->DCTRL, 0);
        dma_shared_store(&sdmmc_dma_context.state, TRANSFER_NONE);
        if (write)
            RUVO_LOG_E(TAG, "sdmmc_write_blocks_dma failed with error 0x%08x", (unsigned)error);
        else if (multi)
            RUVO_LOG_E(TAG, "SDMMC_CmdReadMultiBlock failed with error 0x%08x", (unsigned)error);
        else
            RUVO_LOG_E(TAG, "SDMMC_CmdReadSingleBlock failed with error 0x%08x", (unsigned)error);
        return error;
    }
    // Unmasked last, so the handler cannot run before the command has been accepted. A transfer
    // that has already ended keeps its flag set and interrupts now.
    SET_BIT(SDMMC1->MASK, write ? DATA_IRQS_WRITE : DATA_IRQS_READ);
    return RuvoHalSdErrorNone;
}

static bool
sdmmc_transfer(bool write, uint8_t* buffer, uint32_t address, uint32_t count, uint32_t timeout_ms) {
    if (count == 0)
        return true;
    // The sum is formed in 64 bits, so a large address cannot wrap past the test. Before a card
    // has been set up the block count is 0 and any non-empty request fails here. This failure
    // leaves card_alive as it was.
    if ((uint64_t)address + count > sdmmc1.info.logical_block_count) {
        RUVO_LOG_E(TAG, "Address out of range");
        return false;
    }
    WRITE_REG(SDMMC1->MASK, 0);
    clear_static_flags();
    ruvo_hal_interrupt_set_isr(RuvoHalInterruptIdSdMmc1, sdmmc_isr, NULL);

    const bool aligned = ((uintptr_t)buffer & 3U) == 0;
    bool ok = true;
    uint32_t done = 0;
    while (done < count) {
        // An aligned buffer goes out in one transfer. A misaligned one takes one block per turn
        // through the bounce buffer, so 4 blocks become 4 commands. The timeout applies anew to
        // each turn, and within it to the DMA wait and the state wait separately.
        const uint32_t blocks = aligned ? count - done : 1U;
        const uint32_t at = address + done;
        uint8_t* chunk = aligned ? buffer + (size_t)done * BLOCK_SIZE : sdmmc_bounce_buffer;
        if (write && !aligned)
            memcpy(sdmmc_bounce_buffer, buffer + (size_t)done * BLOCK_SIZE, BLOCK_SIZE);
        // Must come before the start: clearing afterwards could wipe the event of a short
        // transfer.
        dma_clear_events();
        if (dma_start(write, chunk, at, blocks) != RuvoHalSdErrorNone) {
            RUVO_LOG_E(
                TAG,
                write ? "sdmmc_write_blocks_dma call failed for %lu blocks at 0x%08lx"
                      : "sdmmc_read_blocks_dma call failed for %lu blocks at 0x%08lx",
                (unsigned long)blocks,
                (unsigned long)at
            );
            ok = false;
            break;
        }
        const uint32_t events = dma_wait(timeout_ms);
        if (events == 0) {
            RUVO_LOG_E(
                TAG,
                "DMA operation timeout for %lu blocks at 0x%08lx",
                (unsigned long)blocks,
                (unsigned long)at
            );
            ok = false;
            break;
        }
        if (events & SDMMC_EVENT_ERROR) {
            RUVO_LOG_E(
                TAG,
                "DMA operation error 0x%08x for %lu blocks at 0x%08lx",
                (unsigned)dma_shared_load(&sdmmc_dma_context.error),
                (unsigned long)blocks,
                (unsigned long)at
            );
            ok = false;
            break;
        }
        // The DMA is done once the controller has passed the data on, while the card may still be
        // programming it. The next command has to wait for that. After a read, a failed wait is
        // only logged, because the data is already in memory.
        if (wait_for_transfer_state(timeout_ms) != RuvoHalSdErrorNone) {
            RUVO_LOG_E(
                TAG,
                "sdmmc_wait_for_transfer_state failed after DMA for %lu blocks at 0x%08lx",
                (unsigned long)blocks,
                (unsigned long)at
            );
            /* Data that never left the programming state is not known to be written. */
            if (write) {
                ok = false;
                break;
            }
        }
        // Copied only after the transfer has succeeded, so a failed block leaves its part of the
        // caller's buffer unchanged.
        if (!write && !aligned)
            memcpy(buffer + (size_t)done * BLOCK_SIZE, sdmmc_bounce_buffer, BLOCK_SIZE);
        done += blocks;
    }

    ruvo_hal_interrupt_set_isr(RuvoHalInterruptIdSdMmc1, NULL, NULL);
    if (!ok) {
        // After a timeout the handler has not cleaned up, so masks, flags, DMA and state are reset
        // here; after a reported error this repeats harmlessly. Clearing card_alive tells
        // ruvo_hal_sd_alive users that the card needs a new set-up.
        WRITE_REG(SDMMC1->MASK, 0);
        clear_static_flags();
        WRITE_REG(SDMMC1->IDMACTRL, 0);
        WRITE_REG(SDMMC1->DCTRL, 0);
        dma_shared_store(&sdmmc_dma_context.state, TRANSFER_NONE);
        sdmmc1.card_alive = false;
    }
    return ok;
}

bool ruvo_hal_sdmmc_read_blocks(uint8_t* buff, uint32_t address, uint32_t count, uint32_t timeout) {
    return sdmmc_transfer(false, buff, address, count, timeout);
}

bool ruvo_hal_sdmmc_write_blocks(
    const uint8_t* buff, uint32_t address, uint32_t count, uint32_t timeout
) {
    /* The buffer is only read: the DMA moves it towards the card. */
    return sdmmc_transfer(true, (uint8_t*)buff, address, count, timeout);
}

// The info is copied in either case. The result says whether a non-zero size has been decoded,
// which is a different question from ruvo_hal_sd_alive.
bool ruvo_hal_sdmmc_get_card_info(RuvoHalSdInfo* info) {
    ruvo_check(info);
    *info = sdmmc1.info;
    return sdmmc1.info.logical_block_count != 0;
}

// Returns the remembered outcome of the last set-up or transfer without asking the card, so a card
// pulled out is noticed only when a transfer fails.
bool ruvo_hal_sd_alive(void) {
    return sdmmc1.card_alive;
}
