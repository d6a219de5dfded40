/*
 * Describes the audio interface as one set of global registers plus two separate objects for
 * blocks A and B, which share a single register layout and one set of masks. Code picks a block
 * through SAI1_Block_A or SAI1_Block_B and then uses the same SAI_x names on either. Most field
 * values are bare numbers that have to be shifted by the matching _Pos before they are merged into
 * a register.
 */
#pragma once

/* SAI1 of the simulated STM32U5: the global registers and the two audio blocks, with the bits the
 * hardware layer uses. Included from stm32u5xx.h. */

#include <stdint.h>

#include "sim_reg.h"

typedef struct {
    SimReg GCR;
    SimReg PDMCR;
    SimReg PDMDLY;
} SAI_TypeDef;

typedef struct {
    SimReg CR1;
    SimReg CR2;
    SimReg FRCR;
    SimReg SLOTR;
    SimReg IMR;
    SimReg SR;
    SimReg CLRFR;
    SimReg DR;
} SAI_Block_TypeDef;

#define SAI_GCR_SYNCIN_Pos  0U
#define SAI_GCR_SYNCIN      (3U << SAI_GCR_SYNCIN_Pos)
#define SAI_GCR_SYNCOUT_Pos 4U
#define SAI_GCR_SYNCOUT     (3U << SAI_GCR_SYNCOUT_Pos)

#define SAI_xCR1_MODE_Pos   0U
#define SAI_xCR1_MODE       (3U << SAI_xCR1_MODE_Pos)
#define SAI_xCR1_PRTCFG_Pos 2U
#define SAI_xCR1_PRTCFG     (3U << SAI_xCR1_PRTCFG_Pos)
#define SAI_xCR1_DS_Pos     5U
#define SAI_xCR1_DS         (7U << SAI_xCR1_DS_Pos)
#define SAI_xCR1_LSBFIRST   (1U << 8)
#define SAI_xCR1_CKSTR      (1U << 9)
#define SAI_xCR1_SYNCEN_Pos 10U
#define SAI_xCR1_SYNCEN     (3U << SAI_xCR1_SYNCEN_Pos)
#define SAI_xCR1_MONO       (1U << 12)
#define SAI_xCR1_OUTDRIV    (1U << 13)
/* On the chip, clearing this bit takes effect only at the end of the current frame, so software
   waits until it reads 0 before changing the configuration. */
#define SAI_xCR1_SAIEN      (1U << 16)
#define SAI_xCR1_DMAEN      (1U << 17)
#define SAI_xCR1_NODIV      (1U << 19)
#define SAI_xCR1_MCKDIV_Pos 20U
#define SAI_xCR1_MCKDIV     (0x3FU << SAI_xCR1_MCKDIV_Pos)
#define SAI_xCR1_OSR        (1U << 26)
#define SAI_xCR1_MCKEN      (1U << 27)

/* Field values of CR1. */
#define SAI_MODEMASTER_TX 0U
#define SAI_MODEMASTER_RX 1U
#define SAI_MODESLAVE_TX  2U
#define SAI_MODESLAVE_RX  3U
#define SAI_FREE_PROTOCOL 0U
/* These are codes, not bit counts, and need SAI_xCR1_DS_Pos: 16-bit data is 4 << 5 = 0x80. */
#define SAI_DATASIZE_8    2U
#define SAI_DATASIZE_16   4U
#define SAI_DATASIZE_24   6U
#define SAI_DATASIZE_32   7U

#define SAI_xCR2_FTH_Pos        0U
#define SAI_xCR2_FTH            (7U << SAI_xCR2_FTH_Pos)
#define SAI_xCR2_FFLUSH         (1U << 3)
#define SAI_xCR2_TRIS           (1U << 4)
#define SAI_xCR2_MUTE           (1U << 5)
#define SAI_xCR2_MUTEVAL        (1U << 6)
#define SAI_xCR2_MUTECNT_Pos    7U
#define SAI_xCR2_MUTECNT        (0x3FU << SAI_xCR2_MUTECNT_Pos)
#define SAI_xCR2_CPL            (1U << 13)
#define SAI_xCR2_COMP_Pos       14U
#define SAI_xCR2_COMP           (3U << SAI_xCR2_COMP_Pos)
#define SAI_FIFOTHRESHOLD_EMPTY 0U

/* FRL and FSALL both hold a length minus one: a 64-bit frame with 32 active bits is 63 and 31, or
   0x1F3F. */
#define SAI_xFRCR_FRL_Pos   0U
#define SAI_xFRCR_FRL       (0xFFU << SAI_xFRCR_FRL_Pos)
#define SAI_xFRCR_FSALL_Pos 8U
#define SAI_xFRCR_FSALL     (0x7FU << SAI_xFRCR_FSALL_Pos)
#define SAI_xFRCR_FSDEF     (1U << 16)
#define SAI_xFRCR_FSPOL     (1U << 17)
#define SAI_xFRCR_FSOFF     (1U << 18)

#define SAI_xSLOTR_FBOFF_Pos  0U
#define SAI_xSLOTR_FBOFF      (0x1FU << SAI_xSLOTR_FBOFF_Pos)
#define SAI_xSLOTR_SLOTSZ_Pos 6U
#define SAI_xSLOTR_SLOTSZ     (3U << SAI_xSLOTR_SLOTSZ_Pos)
/* NBSLOT is the slot count minus one, while SLOTEN has one bit per slot. Two enabled 32-bit slots
   give 0x00030180. */
#define SAI_xSLOTR_NBSLOT_Pos 8U
#define SAI_xSLOTR_NBSLOT     (0xFU << SAI_xSLOTR_NBSLOT_Pos)
#define SAI_xSLOTR_SLOTEN_Pos 16U
#define SAI_xSLOTR_SLOTEN     (0xFFFFU << SAI_xSLOTR_SLOTEN_Pos)
#define SAI_SLOTSIZE_DATASIZE 0U
#define SAI_SLOTSIZE_16B      1U
#define SAI_SLOTSIZE_32B      2U

#define SAI_xIMR_OVRUDRIE  (1U << 0)
#define SAI_xIMR_MUTEDETIE (1U << 1)
#define SAI_xIMR_WCKCFGIE  (1U << 2)
#define SAI_xIMR_FREQIE    (1U << 3)
#define SAI_xIMR_CNRDYIE   (1U << 4)
#define SAI_xIMR_AFSDETIE  (1U << 5)
#define SAI_xIMR_LFSDETIE  (1U << 6)

#define SAI_xSR_OVRUDR   (1U << 0)
#define SAI_xSR_MUTEDET  (1U << 1)
#define SAI_xSR_WCKCFG   (1U << 2)
#define SAI_xSR_FREQ     (1U << 3)
#define SAI_xSR_CNRDY    (1U << 4)
#define SAI_xSR_AFSDET   (1U << 5)
#define SAI_xSR_LFSDET   (1U << 6)
/* Three bits cannot count the eight FIFO words; the field is a coarse fill code from empty to
   full, not a number of words. */
#define SAI_xSR_FLVL_Pos 16U
#define SAI_xSR_FLVL     (7U << SAI_xSR_FLVL_Pos)

#define SAI_xCLRFR_COVRUDR  (1U << 0)
#define SAI_xCLRFR_CMUTEDET (1U << 1)
/* Bit 3 has no clear mask: FREQ follows the FIFO and drops when data is read or written. */
#define SAI_xCLRFR_CWCKCFG  (1U << 2)
#define SAI_xCLRFR_CCNRDY   (1U << 4)
#define SAI_xCLRFR_CAFSDET  (1U << 5)
#define SAI_xCLRFR_CLFSDET  (1U << 6)

#define SAI_PDMCR_PDMEN (1U << 0)

/* Words of each block's FIFO. */
#define SAI_FIFO_DEPTH 8U

extern SAI_TypeDef sim_sai1;
extern SAI_Block_TypeDef sim_sai1_block_a;
extern SAI_Block_TypeDef sim_sai1_block_b;

#define SAI1         (&sim_sai1)
#define SAI1_Block_A (&sim_sai1_block_a)
#define SAI1_Block_B (&sim_sai1_block_b)
