/*
 * Lets a serial driver written against the chip's register names run on six simulated ports. The
 * ports share one register layout and sit in one array, with a pointer macro for each. Bringing up
 * a port also touches state outside its block: a kernel-clock field in the RCC and a pair of DMA
 * request numbers, which do not follow one formula for the six ports. Where FIFO mode gives a flag
 * a second meaning, two names stand for the same bit.
 */
#pragma once

/* USART/UART peripherals of the simulated STM32U5 (included by stm32u5xx.h): registers, the bits
 * the serial driver uses, their kernel-clock selections and DMA request numbers. */

#include "sim_reg.h"

typedef struct {
    SimReg CR1;
    SimReg CR2;
    SimReg CR3;
    SimReg BRR;
    SimReg GTPR;
    SimReg RTOR;
    SimReg RQR;
    SimReg ISR;
    SimReg ICR;
    SimReg RDR;
    SimReg TDR;
    SimReg PRESC;
} USART_TypeDef;

#define USART_CR1_UE      (1U << 0)
#define USART_CR1_RE      (1U << 2)
#define USART_CR1_TE      (1U << 3)
#define USART_CR1_IDLEIE  (1U << 4)
#define USART_CR1_RXNEIE  (1U << 5)
/* Same bit as RXNEIE: FIFOEN decides whether it means one received byte or a FIFO that is not
   empty. Setting one name and clearing the other acts on the same interrupt. */
#define USART_CR1_RXFNEIE USART_CR1_RXNEIE
#define USART_CR1_TCIE    (1U << 6)
#define USART_CR1_TXEIE   (1U << 7)
#define USART_CR1_TXFNFIE USART_CR1_TXEIE
#define USART_CR1_PEIE    (1U << 8)
#define USART_CR1_PS      (1U << 9)
#define USART_CR1_PCE     (1U << 10)
#define USART_CR1_M0      (1U << 12)
#define USART_CR1_OVER8   (1U << 15)
#define USART_CR1_M1      (1U << 28)
/* The word-length bits are far apart (12 and 28, mask 0x10001000), so a length cannot be written
   as a shifted two-bit number. Clear both before setting one. */
#define USART_CR1_M       (USART_CR1_M0 | USART_CR1_M1)
#define USART_CR1_FIFOEN  (1U << 29)
#define USART_CR1_TXFEIE  (1U << 30)
#define USART_CR1_RXFFIE  (1U << 31)

#define USART_CR2_STOP_Pos    12U
#define USART_CR2_STOP        (3U << USART_CR2_STOP_Pos)
#define USART_CR2_STOP_1      0U /* field values */
/* The codes are not in order of length: 1, 0.5, 2 and 1.5 stop bits are 0, 1, 2 and 3. Two stop
   bits are written as 2 << 12, or 0x2000. */
#define USART_CR2_STOP_0_5    1U
#define USART_CR2_STOP_2      2U
#define USART_CR2_STOP_1_5    3U
#define USART_CR2_ABREN       (1U << 20)
#define USART_CR2_ABRMODE_Pos 21U
#define USART_CR2_ABRMODE     (3U << USART_CR2_ABRMODE_Pos)

#define USART_CR3_EIE            (1U << 0)
#define USART_CR3_DMAR           (1U << 6)
#define USART_CR3_DMAT           (1U << 7)
#define USART_CR3_RTSE           (1U << 8)
#define USART_CR3_CTSE           (1U << 9)
#define USART_CR3_OVRDIS         (1U << 12)
#define USART_CR3_TXFTCFG_Pos    29U
#define USART_CR3_TXFTCFG        (7U << USART_CR3_TXFTCFG_Pos)
#define USART_CR3_RXFTCFG_Pos    25U
#define USART_CR3_RXFTCFG        (7U << USART_CR3_RXFTCFG_Pos)
/* Being 0, it is selected by clearing the field; with a FIFO of 8 the threshold is one entry. */
#define USART_FIFO_THRESHOLD_1_8 0U /* field value of TXFTCFG and RXFTCFG */

/* With 8-times oversampling the low four bits of the divider are stored shifted right by one: a
   divider of 0x1D5 is written as 0x1D2. */
#define USART_BRR_LOWER (0x000FU)

#define USART_RQR_ABRRQ (1U << 0)
#define USART_RQR_RXFRQ (1U << 3)
#define USART_RQR_TXFRQ (1U << 4)

#define USART_ISR_PE    (1U << 0)
#define USART_ISR_FE    (1U << 1)
#define USART_ISR_NE    (1U << 2)
#define USART_ISR_ORE   (1U << 3)
#define USART_ISR_IDLE  (1U << 4)
#define USART_ISR_RXNE  (1U << 5)
#define USART_ISR_RXFNE USART_ISR_RXNE
#define USART_ISR_TC    (1U << 6)
#define USART_ISR_TXE   (1U << 7)
#define USART_ISR_TXFNF USART_ISR_TXE
#define USART_ISR_CTS   (1U << 10)
#define USART_ISR_ABRE  (1U << 14)
#define USART_ISR_ABRF  (1U << 15)
#define USART_ISR_BUSY  (1U << 16)
#define USART_ISR_TEACK (1U << 21)
#define USART_ISR_REACK (1U << 22)
#define USART_ISR_TXFE  (1U << 23)
#define USART_ISR_RXFF  (1U << 24)

/* Clear bits have the positions of their ISR flags. RXNE (5) and TXE (7) have none, as they follow
   the data registers. */
#define USART_ICR_PECF   (1U << 0)
#define USART_ICR_FECF   (1U << 1)
#define USART_ICR_NECF   (1U << 2)
#define USART_ICR_ORECF  (1U << 3)
#define USART_ICR_IDLECF (1U << 4)
#define USART_ICR_TCCF   (1U << 6)

#define USART_PRESC_PRESCALER (0xFU)

/* Depth of each FIFO in FIFO mode. */
#define USART_FIFO_DEPTH 8U

/* Kernel-clock selection: 1 is the system clock. */
#define RCC_CCIPR1_USART1SEL_Pos  0U
#define RCC_CCIPR1_USART1SEL      (3U << RCC_CCIPR1_USART1SEL_Pos)
#define RCC_CCIPR1_USART2SEL_Pos  2U
#define RCC_CCIPR1_USART2SEL      (3U << RCC_CCIPR1_USART2SEL_Pos)
#define RCC_CCIPR1_USART3SEL_Pos  4U
#define RCC_CCIPR1_USART3SEL      (3U << RCC_CCIPR1_USART3SEL_Pos)
#define RCC_CCIPR1_UART4SEL_Pos   6U
#define RCC_CCIPR1_UART4SEL       (3U << RCC_CCIPR1_UART4SEL_Pos)
#define RCC_CCIPR1_UART5SEL_Pos   8U
#define RCC_CCIPR1_UART5SEL       (3U << RCC_CCIPR1_UART5SEL_Pos)
#define RCC_CCIPR2_USART6SEL_Pos  24U
/* The sixth port breaks the pattern: its field is in CCIPR2 at bit 24, while the others step by
   two bits through CCIPR1. A shift computed from the port number does not reach it. */
#define RCC_CCIPR2_USART6SEL      (3U << RCC_CCIPR2_USART6SEL_Pos)
#define RCC_USARTCLKSOURCE_PCLK   0U
/* Unshifted codes: the system clock for USART3 is 1 << 4, or 0x10, in CCIPR1. */
#define RCC_USARTCLKSOURCE_SYSCLK 1U
#define RCC_USARTCLKSOURCE_HSI    2U
#define RCC_USARTCLKSOURCE_LSE    3U

/* GPDMA1 requests of the ports beyond USART1 and USART2. */
#define GPDMA1_REQUEST_USART3_RX 28U
#define GPDMA1_REQUEST_USART3_TX 29U
#define GPDMA1_REQUEST_UART4_RX  30U
#define GPDMA1_REQUEST_UART4_TX  31U
#define GPDMA1_REQUEST_UART5_RX  32U
#define GPDMA1_REQUEST_UART5_TX  33U
/* Not a continuation of the run from 28 to 33, so the requests of this port need their own entry. */
#define GPDMA1_REQUEST_USART6_RX 121U
#define GPDMA1_REQUEST_USART6_TX 122U

/* The index is the port number less one, for USART and UART names alike: UART4 is element 3. */
extern USART_TypeDef sim_usart[6];

#define USART1 (&sim_usart[0])
#define USART2 (&sim_usart[1])
#define USART3 (&sim_usart[2])
#define UART4  (&sim_usart[3])
#define UART5  (&sim_usart[4])
#define USART6 (&sim_usart[5])
