/*
 * Models the card host controller as one register object, sim_sdmmc1, reached through SDMMC1. On
 * the chip a data transfer is prepared through DTIMER, DLEN, DCTRL and the IDMA registers, and
 * then writing CMD with CPSMEN set starts the command. Progress and errors come back in STA, and
 * its latched flags are cleared through ICR before the next command.
 */
#pragma once

/* SDMMC1: the card host controller with its command and data path state machines and its
 * internal DMA. Only the registers and bits the hardware layer uses. */

#include "sim_reg.h"

typedef struct {
    SimReg POWER;
    SimReg CLKCR;
    SimReg ARG;
    SimReg CMD;
    SimReg RESPCMD;
    SimReg RESP1;
    SimReg RESP2;
    SimReg RESP3;
    SimReg RESP4;
    SimReg DTIMER;
    SimReg DLEN;
    SimReg DCTRL;
    SimReg DCOUNT;
    SimReg STA;
    SimReg ICR;
    SimReg MASK;
    SimReg ACKTIME;
    SimReg FIFO;
    SimReg IDMACTRL;
    SimReg IDMABSIZE;
    SimReg IDMABASE0;
    SimReg IDMABASE1;
} SDMMC_TypeDef;

#define SDMMC_POWER_PWRCTRL_Pos 0U
#define SDMMC_POWER_PWRCTRL     (3U << SDMMC_POWER_PWRCTRL_Pos)
/* Equals the field mask because power-on is the code with both bits set. */
#define SDMMC_POWER_PWRCTRL_ON  (3U << SDMMC_POWER_PWRCTRL_Pos)

/* The card clock is the kernel clock divided by twice this value: 60 turns 48 MHz into 400 kHz.
   Zero passes the kernel clock through undivided. */
#define SDMMC_CLKCR_CLKDIV_Pos 0U
#define SDMMC_CLKCR_CLKDIV     (0x3FFU << SDMMC_CLKCR_CLKDIV_Pos)
#define SDMMC_CLKCR_PWRSAV     (1U << 12)
#define SDMMC_CLKCR_WIDBUS_Pos 14U
#define SDMMC_CLKCR_WIDBUS     (3U << SDMMC_CLKCR_WIDBUS_Pos)
#define SDMMC_CLKCR_WIDBUS_4   (1U << SDMMC_CLKCR_WIDBUS_Pos)
#define SDMMC_CLKCR_WIDBUS_8   (2U << SDMMC_CLKCR_WIDBUS_Pos)
#define SDMMC_CLKCR_NEGEDGE    (1U << 16)
#define SDMMC_CLKCR_HWFC_EN    (1U << 17)
#define SDMMC_CLKCR_DDR        (1U << 18)
#define SDMMC_CLKCR_BUSSPEED   (1U << 19)

#define SDMMC_CMD_CMDINDEX_Pos   0U
#define SDMMC_CMD_CMDINDEX       (0x3FU << SDMMC_CMD_CMDINDEX_Pos)
/* Marks a command that carries data, so that sending it also starts the data path. A single-block
   read, CMD17 with a short response, is 0x11 | 0x40 | 0x100 | 0x1000 = 0x1151. */
#define SDMMC_CMD_CMDTRANS       (1U << 6)
#define SDMMC_CMD_CMDSTOP        (1U << 7)
#define SDMMC_CMD_WAITRESP_Pos   8U
#define SDMMC_CMD_WAITRESP       (3U << SDMMC_CMD_WAITRESP_Pos)
#define SDMMC_CMD_WAITRESP_SHORT (1U << SDMMC_CMD_WAITRESP_Pos)
/* Short response without CRC check (R3, R4): the controller flags a CRC failure. */
#define SDMMC_CMD_WAITRESP_NOCRC (2U << SDMMC_CMD_WAITRESP_Pos)
#define SDMMC_CMD_WAITRESP_LONG  (3U << SDMMC_CMD_WAITRESP_Pos)
#define SDMMC_CMD_CPSMEN         (1U << 12)

#define SDMMC_DCTRL_DTEN           (1U << 0)
#define SDMMC_DCTRL_DTDIR          (1U << 1) /* 1: card to controller */
#define SDMMC_DCTRL_DTMODE_Pos     2U
#define SDMMC_DCTRL_DTMODE         (3U << SDMMC_DCTRL_DTMODE_Pos) /* 0: block */
/* Holds the exponent, not the size: 512-byte blocks need 9, which is 0x90 in place. */
#define SDMMC_DCTRL_DBLOCKSIZE_Pos 4U
#define SDMMC_DCTRL_DBLOCKSIZE     (0xFU << SDMMC_DCTRL_DBLOCKSIZE_Pos) /* 2^n bytes */
#define SDMMC_DCTRL_FIFORST        (1U << 13)

#define SDMMC_STA_CCRCFAIL  (1U << 0)
#define SDMMC_STA_DCRCFAIL  (1U << 1)
#define SDMMC_STA_CTIMEOUT  (1U << 2)
#define SDMMC_STA_DTIMEOUT  (1U << 3)
#define SDMMC_STA_TXUNDERR  (1U << 4)
#define SDMMC_STA_RXOVERR   (1U << 5)
#define SDMMC_STA_CMDREND   (1U << 6)
#define SDMMC_STA_CMDSENT   (1U << 7)
#define SDMMC_STA_DATAEND   (1U << 8)
#define SDMMC_STA_DHOLD     (1U << 9)
#define SDMMC_STA_DBCKEND   (1U << 10)
#define SDMMC_STA_DABORT    (1U << 11)
#define SDMMC_STA_DPSMACT   (1U << 12)
#define SDMMC_STA_CPSMACT   (1U << 13)
#define SDMMC_STA_RXFIFOHF  (1U << 15)
#define SDMMC_STA_RXFIFOE   (1U << 19)
/* BUSYD0 is the live level of the busy line, whereas BUSYD0END latches its end; only the latter is
   in the clear masks. */
#define SDMMC_STA_BUSYD0    (1U << 20)
#define SDMMC_STA_BUSYD0END (1U << 21)
#define SDMMC_STA_IDMATE    (1U << 27)
#define SDMMC_STA_IDMABTC   (1U << 28)

/* Interrupt clear and mask registers use the status bit positions. */
#define SDMMC_ICR_STATIC_FLAGS                                                           \
    (SDMMC_STA_CCRCFAIL | SDMMC_STA_DCRCFAIL | SDMMC_STA_CTIMEOUT | SDMMC_STA_DTIMEOUT | \
     SDMMC_STA_TXUNDERR | SDMMC_STA_RXOVERR | SDMMC_STA_CMDREND | SDMMC_STA_CMDSENT |    \
     SDMMC_STA_DATAEND | SDMMC_STA_DHOLD | SDMMC_STA_DBCKEND | SDMMC_STA_DABORT |        \
     SDMMC_STA_BUSYD0END | SDMMC_STA_IDMATE | SDMMC_STA_IDMABTC)
/* This mask and SDMMC_ICR_DATA_FLAGS share no bit and together equal SDMMC_ICR_STATIC_FLAGS, so
   clearing after a command leaves the result of a running data transfer intact. A new latched flag
   belongs in the full mask and in one of these two. */
#define SDMMC_ICR_CMD_FLAGS                                                            \
    (SDMMC_STA_CCRCFAIL | SDMMC_STA_CTIMEOUT | SDMMC_STA_CMDREND | SDMMC_STA_CMDSENT | \
     SDMMC_STA_BUSYD0END)
/* DPSMACT, RXFIFOHF and RXFIFOE are absent because they follow the current state and cannot be
   cleared by a write. */
#define SDMMC_ICR_DATA_FLAGS                                                            \
    (SDMMC_STA_DCRCFAIL | SDMMC_STA_DTIMEOUT | SDMMC_STA_TXUNDERR | SDMMC_STA_RXOVERR | \
     SDMMC_STA_DATAEND | SDMMC_STA_DHOLD | SDMMC_STA_DBCKEND | SDMMC_STA_DABORT |       \
     SDMMC_STA_IDMATE | SDMMC_STA_IDMABTC)

#define SDMMC_IDMACTRL_IDMAEN (1U << 0)

extern SDMMC_TypeDef sim_sdmmc1;
#define SDMMC1 (&sim_sdmmc1)
