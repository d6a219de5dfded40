#pragma once

/* TIM5 and TIM8 (the front display's scan timer and grey-scale clock), SPI2 (the row-select
 * shift register), and the GPDMA1 fields that pace a transfer by a trigger input. */

#include "sim_reg.h"

typedef struct {
    SimReg CR1;
    SimReg CR2;
    SimReg SMCR;
    SimReg DIER;
    SimReg SR;
    SimReg EGR;
    SimReg CCMR1;
    SimReg CCMR2;
    SimReg CCER;
    SimReg CNT;
    SimReg PSC;
    SimReg ARR;
    SimReg RCR;
    SimReg CCR1;
    SimReg CCR2;
    SimReg CCR3;
    SimReg CCR4;
    SimReg BDTR;
} TIM_TypeDef;

#define TIM_CR1_CEN  (1U << 0)
#define TIM_CR1_UDIS (1U << 1)
#define TIM_CR1_URS  (1U << 2)
#define TIM_CR1_OPM  (1U << 3)
#define TIM_CR1_DIR  (1U << 4)
#define TIM_CR1_ARPE (1U << 7)

#define TIM_CR2_MMS_Pos 4U
#define TIM_CR2_MMS     ((7U << TIM_CR2_MMS_Pos) | (1U << 25))
#define TIM_TRGO_UPDATE (2U << TIM_CR2_MMS_Pos)

#define TIM_SMCR_SMS_Pos      0U
#define TIM_SMCR_SMS          ((7U << TIM_SMCR_SMS_Pos) | (1U << 16))
#define TIM_SLAVEMODE_TRIGGER (6U << TIM_SMCR_SMS_Pos)
#define TIM_SMCR_TS_Pos       4U
#define TIM_SMCR_TS           ((7U << TIM_SMCR_TS_Pos) | (3U << 20))
#define TIM_TS_ITR4           (1U << 20)

#define TIM_DIER_UIE   (1U << 0)
#define TIM_DIER_CC1IE (1U << 1)
#define TIM_DIER_CC2IE (1U << 2)
#define TIM_SR_UIF     (1U << 0)
#define TIM_SR_CC1IF   (1U << 1)
#define TIM_SR_CC2IF   (1U << 2)
#define TIM_EGR_UG     (1U << 0)

/* Output compare modes (OCxM, the fourth bit sits apart). */
#define TIM_CCMR1_OC1PE    (1U << 3)
#define TIM_CCMR1_OC1M_Pos 4U
#define TIM_CCMR1_OC1M     ((7U << TIM_CCMR1_OC1M_Pos) | (1U << 16))
#define TIM_CCMR1_OC2PE    (1U << 11)
#define TIM_CCMR1_OC2M_Pos 12U
#define TIM_CCMR1_OC2M     ((7U << TIM_CCMR1_OC2M_Pos) | (1U << 24))
#define TIM_CCMR2_OC4PE    (1U << 11)
#define TIM_CCMR2_OC4M_Pos 12U
#define TIM_CCMR2_OC4M     ((7U << TIM_CCMR2_OC4M_Pos) | (1U << 24))
#define TIM_OCMODE_TOGGLE  3U
#define TIM_OCMODE_PWM1    6U

#define TIM_CCER_CC1E  (1U << 0)
#define TIM_CCER_CC1P  (1U << 1)
#define TIM_CCER_CC2E  (1U << 4)
#define TIM_CCER_CC2P  (1U << 5)
#define TIM_CCER_CC4E  (1U << 12)
#define TIM_CCER_CC4P  (1U << 13)
#define TIM_CCER_CC4NE (1U << 14)
#define TIM_CCER_CC4NP (1U << 15)
#define TIM_BDTR_MOE   (1U << 15)

#define TIM5_IRQn ((IRQn_Type)48)

extern TIM_TypeDef sim_tim5;
extern TIM_TypeDef sim_tim8;
#define TIM5 (&sim_tim5)
#define TIM8 (&sim_tim8)

/* ---- SPI2 (same block as SPI1) ---- */
#define SPI_CR2_TSIZE           (0xFFFFU << 0)
#define SPI_CFG1_TXDMAEN        (1U << 15)
#define SPI_BAUDRATEPRESCALER_8 (2U << SPI_CFG1_MBR_Pos)
/* Kernel clock selection of SPI2 in the clock controller (01: system clock). */
#define RCC_CCIPR1_SPI2SEL_Pos   16U
#define RCC_CCIPR1_SPI2SEL       (3U << RCC_CCIPR1_SPI2SEL_Pos)
#define RCC_SPI2CLKSOURCE_SYSCLK (1U << RCC_CCIPR1_SPI2SEL_Pos)

extern SPI_TypeDef sim_spi2;
#define SPI2 (&sim_spi2)

/* ---- GPDMA1 trigger and burst fields ---- */
#define DMA_CTR1_SBL_1_Pos     4U
#define DMA_CTR1_SBL_1         (0x3FU << DMA_CTR1_SBL_1_Pos)
#define DMA_CTR1_DBL_1_Pos     20U
#define DMA_CTR1_DBL_1         (0x3FU << DMA_CTR1_DBL_1_Pos)
#define DMA_CTR2_TRIGM_Pos     14U
#define DMA_CTR2_TRIGM         (3U << DMA_CTR2_TRIGM_Pos)
#define DMA_TRIGM_SINGLE_BURST (3U << DMA_CTR2_TRIGM_Pos)
#define DMA_CTR2_TRIGSEL_Pos   16U
#define DMA_CTR2_TRIGSEL       (0x3FU << DMA_CTR2_TRIGSEL_Pos)
#define DMA_CTR2_TRIGPOL_Pos   24U
#define DMA_CTR2_TRIGPOL       (3U << DMA_CTR2_TRIGPOL_Pos)
#define DMA_TRIGPOL_RISING     (1U << DMA_CTR2_TRIGPOL_Pos)
#define DMA_CCR_PRIO           (3U << DMA_CCR_PRIO_Pos)
#define DMA_PRIORITY_HIGH      (3U << DMA_CCR_PRIO_Pos)
/* Trigger input 46: the update event (trigger output) of TIM5. */
#define GPDMA1_TRIGGER_TIM5_TRGO 46U
