#pragma once

/* OCTOSPI1 and its I/O manager: the registers and bits the front display's serial link uses. */

#include "sim_reg.h"

typedef struct {
    SimReg CR;
    SimReg DCR1;
    SimReg DCR2;
    SimReg DCR3;
    SimReg DCR4;
    SimReg SR;
    SimReg FCR;
    SimReg DLR;
    SimReg AR;
    /* Every write is a byte access: its low byte enters the FIFO. */
    SimReg DR;
    SimReg CCR;
    SimReg TCR;
    SimReg IR;
    SimReg ABR;
    SimReg WCCR;
    SimReg WTCR;
    SimReg WIR;
    SimReg WABR;
} OCTOSPI_TypeDef;

typedef struct {
    SimReg CR;
    SimReg PCR[8];
} OCTOSPIM_TypeDef;

#define OCTOSPI_CR_EN                (1U << 0)
#define OCTOSPI_CR_ABORT             (1U << 1)
#define OCTOSPI_CR_DMAEN             (1U << 2)
#define OCTOSPI_CR_FTHRES_Pos        8U
#define OCTOSPI_CR_FTHRES            (0x1FU << OCTOSPI_CR_FTHRES_Pos)
#define OCTOSPI_CR_FMODE_Pos         28U
#define OCTOSPI_CR_FMODE             (3U << OCTOSPI_CR_FMODE_Pos)
#define OCTOSPI_FMODE_INDIRECT_WRITE 0U

#define OCTOSPI_DCR1_CKMODE      (1U << 0)
#define OCTOSPI_DCR1_CSHT_Pos    8U
#define OCTOSPI_DCR1_CSHT        (7U << OCTOSPI_DCR1_CSHT_Pos)
#define OCTOSPI_DCR1_DEVSIZE_Pos 16U
#define OCTOSPI_DCR1_DEVSIZE     (0x1FU << OCTOSPI_DCR1_DEVSIZE_Pos)
#define OCTOSPI_DCR1_MTYP_Pos    24U
#define OCTOSPI_DCR1_MTYP        (7U << OCTOSPI_DCR1_MTYP_Pos)

#define OCTOSPI_DCR2_PRESCALER_Pos 0U
#define OCTOSPI_DCR2_PRESCALER     (0xFFU << OCTOSPI_DCR2_PRESCALER_Pos)

#define OCTOSPI_SR_TEF        (1U << 0)
#define OCTOSPI_SR_TCF        (1U << 1)
#define OCTOSPI_SR_FTF        (1U << 2)
#define OCTOSPI_SR_BUSY       (1U << 5)
#define OCTOSPI_SR_FLEVEL_Pos 8U
#define OCTOSPI_SR_FLEVEL     (0x3FU << OCTOSPI_SR_FLEVEL_Pos)
#define OCTOSPI_FCR_CTEF      (1U << 0)
#define OCTOSPI_FCR_CTCF      (1U << 1)

/* CCR and WCCR share the layout. Mode fields: 0 none, 1 one line, 2 two lines, 3 four, 4 eight. */
#define OCTOSPI_CCR_IMODE_Pos  0U
#define OCTOSPI_CCR_IMODE      (7U << OCTOSPI_CCR_IMODE_Pos)
#define OCTOSPI_CCR_ADMODE_Pos 8U
#define OCTOSPI_CCR_ADMODE     (7U << OCTOSPI_CCR_ADMODE_Pos)
#define OCTOSPI_CCR_ABMODE_Pos 16U
#define OCTOSPI_CCR_ABMODE     (7U << OCTOSPI_CCR_ABMODE_Pos)
#define OCTOSPI_CCR_DMODE_Pos  24U
#define OCTOSPI_CCR_DMODE      (7U << OCTOSPI_CCR_DMODE_Pos)
#define OCTOSPI_MODE_TWO_LINES 2U
#define OCTOSPI_TCR_DCYC       (0x1FU << 0)

#define OCTOSPIM_PCR_CLKEN  (1U << 0)
#define OCTOSPIM_PCR_CLKSRC (1U << 1)
#define OCTOSPIM_PCR_DQSEN  (1U << 4)
#define OCTOSPIM_PCR_DQSSRC (1U << 5)
#define OCTOSPIM_PCR_NCSEN  (1U << 8)
#define OCTOSPIM_PCR_IOLEN  (1U << 16)

/* Kernel clock selection of OCTOSPI1 in the clock controller (00: system clock). */
#define RCC_CCIPR2_OCTOSPISEL_Pos 20U
#define RCC_CCIPR2_OCTOSPISEL     (3U << RCC_CCIPR2_OCTOSPISEL_Pos)

extern OCTOSPI_TypeDef sim_octospi1;
extern OCTOSPIM_TypeDef sim_octospim;
#define OCTOSPI1 (&sim_octospi1)
#define OCTOSPIM (&sim_octospim)
