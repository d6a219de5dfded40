/*
 * Puts names on the bits, fields and codes of the Type-C controller so that hardware-layer code
 * can drive a simulated register block as it would the chip's. UCPD1 is the address of one global
 * block, so its users share the same state. A field has a shift ending in _Pos and a mask already
 * in place; codes such as the prescaler, TXMODE and line-state values are unshifted and go through
 * that shift. Interrupt enables and clears are aliases of the status bits, so moving a status bit
 * moves them too. Outgoing ordered sets are assembled from K-codes, while received ones come back
 * as a small type code.
 */
#pragma once

/* USB Type-C / Power Delivery interface UCPD1: registers and the bits the hardware layer uses.
 * Included from stm32u5xx.h. */

#include "sim_reg.h"

/* Members are SimReg objects, not plain words, so a model bound to the block can act on reads and
   writes. Their order fixes each register's place in the block. */
typedef struct {
    SimReg CFG1;
    SimReg CFG2;
    SimReg CFG3;
    SimReg CR;
    SimReg IMR;
    SimReg SR;
    SimReg ICR;
    SimReg TX_ORDSETR;
    SimReg TX_PAYSZR;
    SimReg TXDR;
    SimReg RX_ORDSETR;
    SimReg RX_PAYSZR;
    SimReg RXDR;
    SimReg RX_ORDEXTR1;
    SimReg RX_ORDEXTR2;
} UCPD_TypeDef;

/* CFG1 */
#define UCPD_CFG1_HBITCLKDIV_Pos  0U
#define UCPD_CFG1_HBITCLKDIV      (0x3FU << UCPD_CFG1_HBITCLKDIV_Pos)
#define UCPD_CFG1_IFRGAP_Pos      6U
#define UCPD_CFG1_IFRGAP          (0x1FU << UCPD_CFG1_IFRGAP_Pos)
#define UCPD_CFG1_TRANSWIN_Pos    11U
/* Covers bits 11 to 15 (0x1F << 11 is 0xF800). Bit 16 belongs to no field here, so the prescaler
   starts at 17, not directly after. */
#define UCPD_CFG1_TRANSWIN        (0x1FU << UCPD_CFG1_TRANSWIN_Pos)
#define UCPD_CFG1_PSC_UCPDCLK_Pos 17U
#define UCPD_CFG1_PSC_UCPDCLK     (0x7U << UCPD_CFG1_PSC_UCPDCLK_Pos)
#define UCPD_CFG1_RXORDSETEN_Pos  20U
/* Nine bits, 20 to 28, one for each ordered set named below; the mask is 0x1FF00000. */
#define UCPD_CFG1_RXORDSETEN      (0x1FFU << UCPD_CFG1_RXORDSETEN_Pos)
#define UCPD_CFG1_TXDMAEN         (1U << 29)
#define UCPD_CFG1_RXDMAEN         (1U << 30)
/* The unsigned constant matters: a signed 1 shifted by 31 would reach the sign bit. */
#define UCPD_CFG1_UCPDEN          (1U << 31)

/* Receive ordered sets enabled (RXORDSETEN bits, already at their position). */
#define UCPD_RXORDSETEN_SOP        (1U << 20)
/* OR these straight into CFG1. Shifting one again by RXORDSETEN_Pos loses it: (1U << 20) << 20 is
   0 in 32 bits. */
#define UCPD_RXORDSETEN_SOP1       (1U << 21)
#define UCPD_RXORDSETEN_SOP2       (1U << 22)
#define UCPD_RXORDSETEN_HARDRST    (1U << 23)
#define UCPD_RXORDSETEN_CABLERST   (1U << 24)
#define UCPD_RXORDSETEN_SOP1_DEBUG (1U << 25)
#define UCPD_RXORDSETEN_SOP2_DEBUG (1U << 26)
#define UCPD_RXORDSETEN_SOPEXT1    (1U << 27)
#define UCPD_RXORDSETEN_SOPEXT2    (1U << 28)

/* Peripheral clock prescaler values (PSC_UCPDCLK field). */
#define UCPD_PSC_DIV1  0U
/* The code is the power of two of the divider, still unshifted: divide by 4 is code 2, written as
   2 << 17, or 0x40000. Codes 5 to 7 have no name here. */
#define UCPD_PSC_DIV2  1U
#define UCPD_PSC_DIV4  2U
#define UCPD_PSC_DIV8  3U
#define UCPD_PSC_DIV16 4U

/* CFG2 */
#define UCPD_CFG2_RXFILTDIS (1U << 0)
#define UCPD_CFG2_RXFILT2N3 (1U << 1)
#define UCPD_CFG2_FORCECLK  (1U << 2)
#define UCPD_CFG2_WUPEN     (1U << 3)

/* CR */
#define UCPD_CR_TXMODE_Pos     0U
#define UCPD_CR_TXMODE         (0x3U << UCPD_CR_TXMODE_Pos)
#define UCPD_CR_TXSEND         (1U << 2)
#define UCPD_CR_TXHRST         (1U << 3)
#define UCPD_CR_RXMODE         (1U << 4)
#define UCPD_CR_PHYRXEN        (1U << 5)
#define UCPD_CR_PHYCCSEL       (1U << 6)
#define UCPD_CR_ANASUBMODE_Pos 7U
#define UCPD_CR_ANASUBMODE     (0x3U << UCPD_CR_ANASUBMODE_Pos)
#define UCPD_CR_ANAMODE        (1U << 9)
#define UCPD_CR_CCENABLE_Pos   10U
#define UCPD_CR_CCENABLE       (0x3U << UCPD_CR_CCENABLE_Pos)
/* The two bits of CCENABLE double as one flag per line; both together give 0xC00, the whole field
   mask. */
#define UCPD_CR_CCENABLE_CC1   (1U << 10)
#define UCPD_CR_CCENABLE_CC2   (1U << 11)
#define UCPD_CR_CC1VCONNEN     (1U << 13)
#define UCPD_CR_CC2VCONNEN     (1U << 14)
#define UCPD_CR_DBATTEN        (1U << 15)
#define UCPD_CR_FRSRXEN        (1U << 16)
#define UCPD_CR_FRSTX          (1U << 17)
#define UCPD_CR_RDCH           (1U << 18)
#define UCPD_CR_CC1TCDIS       (1U << 20)
#define UCPD_CR_CC2TCDIS       (1U << 21)

/* TXMODE values */
#define UCPD_TXMODE_NORMAL     0U
/* Unshifted like the other field codes. TXMODE starts at bit 0, so leaving out the shift happens
   to give the same number, but the _Pos form survives a move of the field. */
#define UCPD_TXMODE_CABLE_RST  1U
#define UCPD_TXMODE_BIST_MODE2 2U

/* IMR (interrupt enables) and SR (status) share the bit positions; ICR clears them. */
#define UCPD_SR_TXIS                 (1U << 0)
#define UCPD_SR_TXMSGDISC            (1U << 1)
#define UCPD_SR_TXMSGSENT            (1U << 2)
#define UCPD_SR_TXMSGABT             (1U << 3)
#define UCPD_SR_HRSTDISC             (1U << 4)
#define UCPD_SR_HRSTSENT             (1U << 5)
#define UCPD_SR_TXUND                (1U << 6)
#define UCPD_SR_RXNE                 (1U << 8)
#define UCPD_SR_RXORDDET             (1U << 9)
#define UCPD_SR_RXHRSTDET            (1U << 10)
#define UCPD_SR_RXOVR                (1U << 11)
#define UCPD_SR_RXMSGEND             (1U << 12)
#define UCPD_SR_RXERR                (1U << 13)
#define UCPD_SR_TYPECEVT1            (1U << 14)
#define UCPD_SR_TYPECEVT2            (1U << 15)
#define UCPD_SR_TYPEC_VSTATE_CC1_Pos 16U
/* The two-bit line states sit among single-bit flags, so mask and shift before comparing. With SR
   at 0x00080000, the CC2 field gives 0x80000 >> 18, which is 2, the 1.5 A state, while CC1 gives
   0. */
#define UCPD_SR_TYPEC_VSTATE_CC1     (0x3U << UCPD_SR_TYPEC_VSTATE_CC1_Pos)
#define UCPD_SR_TYPEC_VSTATE_CC2_Pos 18U
#define UCPD_SR_TYPEC_VSTATE_CC2     (0x3U << UCPD_SR_TYPEC_VSTATE_CC2_Pos)
#define UCPD_SR_FRSEVT               (1U << 20)

/* An enable is its status bit under another name, so SR & IMR leaves just the enabled events that
   are pending. RXERR and the two line-state fields have no enable name. */
#define UCPD_IMR_TXISIE      UCPD_SR_TXIS
#define UCPD_IMR_TXMSGDISCIE UCPD_SR_TXMSGDISC
#define UCPD_IMR_TXMSGSENTIE UCPD_SR_TXMSGSENT
#define UCPD_IMR_TXMSGABTIE  UCPD_SR_TXMSGABT
#define UCPD_IMR_HRSTDISCIE  UCPD_SR_HRSTDISC
#define UCPD_IMR_HRSTSENTIE  UCPD_SR_HRSTSENT
#define UCPD_IMR_TXUNDIE     UCPD_SR_TXUND
#define UCPD_IMR_RXNEIE      UCPD_SR_RXNE
#define UCPD_IMR_RXORDDETIE  UCPD_SR_RXORDDET
#define UCPD_IMR_RXHRSTDETIE UCPD_SR_RXHRSTDET
#define UCPD_IMR_RXOVRIE     UCPD_SR_RXOVR
#define UCPD_IMR_RXMSGENDIE  UCPD_SR_RXMSGEND
#define UCPD_IMR_TYPECEVT1IE UCPD_SR_TYPECEVT1
#define UCPD_IMR_TYPECEVT2IE UCPD_SR_TYPECEVT2
#define UCPD_IMR_FRSEVTIE    UCPD_SR_FRSEVT

/* TXIS and RXNE have no clear name: on the chip they follow the data registers, ending with a
   write to TXDR or a read of RXDR. */
#define UCPD_ICR_TXMSGDISCCF UCPD_SR_TXMSGDISC
#define UCPD_ICR_TXMSGSENTCF UCPD_SR_TXMSGSENT
#define UCPD_ICR_TXMSGABTCF  UCPD_SR_TXMSGABT
#define UCPD_ICR_HRSTDISCCF  UCPD_SR_HRSTDISC
#define UCPD_ICR_HRSTSENTCF  UCPD_SR_HRSTSENT
#define UCPD_ICR_TXUNDCF     UCPD_SR_TXUND
#define UCPD_ICR_RXORDDETCF  UCPD_SR_RXORDDET
#define UCPD_ICR_RXHRSTDETCF UCPD_SR_RXHRSTDET
#define UCPD_ICR_RXOVRCF     UCPD_SR_RXOVR
#define UCPD_ICR_RXMSGENDCF  UCPD_SR_RXMSGEND
#define UCPD_ICR_TYPECEVT1CF UCPD_SR_TYPECEVT1
#define UCPD_ICR_TYPECEVT2CF UCPD_SR_TYPECEVT2
#define UCPD_ICR_FRSEVTCF    UCPD_SR_FRSEVT

/* Line states the sink detectors report (TYPEC_VSTATE_CCx). */
#define UCPD_VSTATE_SNK_OPEN    0U /* below vRd-USB: nothing attached (or Ra) */
/* The codes rise with the current on offer, so a plain comparison ranks two states. */
#define UCPD_VSTATE_SNK_DEFAULT 1U /* default USB current */
#define UCPD_VSTATE_SNK_1A5     2U /* 1.5 A */
#define UCPD_VSTATE_SNK_3A0     3U /* 3.0 A */

/* Ordered sets: four 5-bit K-codes, first one in the low bits (TX_ORDSETR). */
#define UCPD_KCODE_SYNC1 0x18U
#define UCPD_KCODE_SYNC2 0x11U
#define UCPD_KCODE_SYNC3 0x06U
#define UCPD_KCODE_RST1  0x07U
#define UCPD_KCODE_RST2  0x19U
/* Packs 4 x 5 = 20 bits. The casts make the shifts 32-bit unsigned. Nothing is masked, so a code
   above 0x1F would spill into its neighbour. */
#define UCPD_ORDSET(k1, k2, k3, k4) \
    ((uint32_t)(k1) | ((uint32_t)(k2) << 5) | ((uint32_t)(k3) << 10) | ((uint32_t)(k4) << 15))
/* Works out as 0x18 | 0x300 | 0x6000 | 0x88000 = 0x8E318; the last code lands in the top five
   bits. */
#define UCPD_ORDSET_SOP \
    UCPD_ORDSET(UCPD_KCODE_SYNC1, UCPD_KCODE_SYNC1, UCPD_KCODE_SYNC1, UCPD_KCODE_SYNC2)
#define UCPD_ORDSET_SOP1 \
    UCPD_ORDSET(UCPD_KCODE_SYNC1, UCPD_KCODE_SYNC1, UCPD_KCODE_SYNC3, UCPD_KCODE_SYNC3)
/* Differs from SOP1 only in that the two middle codes change places, giving 0x360D8 against
   0x31B18, so the argument order matters. */
#define UCPD_ORDSET_SOP2 \
    UCPD_ORDSET(UCPD_KCODE_SYNC1, UCPD_KCODE_SYNC3, UCPD_KCODE_SYNC1, UCPD_KCODE_SYNC3)
/* Works out as 0x07 | 0xE0 | 0x1C00 | 0xC8000 = 0xC9CE7. */
#define UCPD_ORDSET_HARD_RESET \
    UCPD_ORDSET(UCPD_KCODE_RST1, UCPD_KCODE_RST1, UCPD_KCODE_RST1, UCPD_KCODE_RST2)
#define UCPD_ORDSET_CABLE_RESET \
    UCPD_ORDSET(UCPD_KCODE_RST1, UCPD_KCODE_SYNC1, UCPD_KCODE_RST1, UCPD_KCODE_SYNC3)
#define UCPD_ORDSET_SOP1_DEBUG \
    UCPD_ORDSET(UCPD_KCODE_SYNC1, UCPD_KCODE_RST2, UCPD_KCODE_RST2, UCPD_KCODE_SYNC3)
#define UCPD_ORDSET_SOP2_DEBUG \
    UCPD_ORDSET(UCPD_KCODE_SYNC1, UCPD_KCODE_RST2, UCPD_KCODE_SYNC3, UCPD_KCODE_SYNC2)

/* RX_ORDSETR: type of the ordered set received. */
#define UCPD_RX_ORDSETR_RXORDSET   (0x7U << 0)
/* Lies just above the type field, so mask with RXORDSET before comparing types: a register value
   of 0x9 is type 1 (SOP1) with this flag set. */
#define UCPD_RX_ORDSETR_RXSOP3OF4  (1U << 3)
/* These codes do not follow the order of the RXORDSETEN bits: cable reset is enable bit 4 of that
   field but type 5 here, so one cannot be computed from the other. Hard reset has no type; it
   shows up as RXHRSTDET in SR. */
#define UCPD_RX_ORDSET_SOP         0U
#define UCPD_RX_ORDSET_SOP1        1U
#define UCPD_RX_ORDSET_SOP2        2U
#define UCPD_RX_ORDSET_SOP1_DEBUG  3U
#define UCPD_RX_ORDSET_SOP2_DEBUG  4U
#define UCPD_RX_ORDSET_CABLE_RESET 5U
#define UCPD_RX_ORDSET_SOPEXT1     6U
#define UCPD_RX_ORDSET_SOPEXT2     7U

/* Ten bits, so a size ends at 1023; a larger number must not be written unmasked. */
#define UCPD_TX_PAYSZR_TXPAYSZ (0x3FFU << 0)
#define UCPD_RX_PAYSZR_RXPAYSZ (0x3FFU << 0)

/* GPDMA1 request numbers of the interface. */
#define GPDMA1_REQUEST_UCPD1_TX 90U
#define GPDMA1_REQUEST_UCPD1_RX 91U

extern UCPD_TypeDef sim_ucpd1;
#define UCPD1 (&sim_ucpd1)
