/*
 * Gives firmware-style register code something to compile and run against on a host: expressions
 * such as RCC->CR resolve to a SimReg proxy inside a global instance instead of a memory address.
 * The peripheral models use the same instances and masks, so driver and model agree on each bit
 * position by sharing these definitions. A model such as the SPI ones binds itself to an instance
 * and then answers reads and writes through its hooks. Field values are mostly given unshifted and
 * go with a matching _Pos shift. IRQn_Type and the interrupt count come before the core header is
 * included, and the GPDMA1 channel count before the channel array it sizes.
 */
#pragma once

/* The simulated STM32U5: interrupt numbers, peripheral register structs whose members are register
 * proxies, the bits the hardware layer uses, and the peripheral instances. Only what the hardware
 * layer touches exists. */

#include <stdint.h>

#include "sim_reg.h"

/* Negative numbers are core exceptions, the rest are peripheral interrupts. The exception number
   is this value plus 16: SysTick_IRQn gives 15 and OTG_HS_IRQn gives 89. Numbers without a name
   still take up a slot, which is why SIM_IRQ_COUNT is 141 although the highest name here is 126. */
typedef enum {
    NonMaskableInt_IRQn = -14,
    HardFault_IRQn = -13,
    MemoryManagement_IRQn = -12,
    BusFault_IRQn = -11,
    UsageFault_IRQn = -10,
    SecureFault_IRQn = -9,
    SVCall_IRQn = -5,
    DebugMonitor_IRQn = -4,
    PendSV_IRQn = -2,
    SysTick_IRQn = -1,
    WWDG_IRQn = 0,
    PVD_PVM_IRQn = 1,
    RTC_IRQn = 2,
    RTC_S_IRQn = 3,
    TAMP_IRQn = 4,
    RAMCFG_IRQn = 5,
    FLASH_IRQn = 6,
    FLASH_S_IRQn = 7,
    GTZC_IRQn = 8,
    RCC_IRQn = 9,
    RCC_S_IRQn = 10,
    EXTI0_IRQn = 11,
    EXTI1_IRQn = 12,
    EXTI2_IRQn = 13,
    EXTI3_IRQn = 14,
    EXTI4_IRQn = 15,
    EXTI5_IRQn = 16,
    EXTI6_IRQn = 17,
    EXTI7_IRQn = 18,
    EXTI8_IRQn = 19,
    EXTI9_IRQn = 20,
    EXTI10_IRQn = 21,
    EXTI11_IRQn = 22,
    EXTI12_IRQn = 23,
    EXTI13_IRQn = 24,
    EXTI14_IRQn = 25,
    EXTI15_IRQn = 26,
    IWDG_IRQn = 27,
    SAES_IRQn = 28,
    /* Channels 0 to 7 run on from 29, but channels 8 to 15 start again at 80. Adding the channel
       number to 29 therefore works only up to channel 7: channel 9 is 81, not 38. */
    GPDMA1_Channel0_IRQn = 29,
    GPDMA1_Channel1_IRQn = 30,
    GPDMA1_Channel2_IRQn = 31,
    GPDMA1_Channel3_IRQn = 32,
    GPDMA1_Channel4_IRQn = 33,
    GPDMA1_Channel5_IRQn = 34,
    GPDMA1_Channel6_IRQn = 35,
    GPDMA1_Channel7_IRQn = 36,
    I2C1_EV_IRQn = 55,
    I2C1_ER_IRQn = 56,
    SPI1_IRQn = 59,
    SPI2_IRQn = 60,
    USART1_IRQn = 61,
    USART2_IRQn = 62,
    USART3_IRQn = 63,
    UART4_IRQn = 64,
    UART5_IRQn = 65,
    LPUART1_IRQn = 66,
    LPTIM1_IRQn = 67,
    LPTIM2_IRQn = 68,
    OTG_HS_IRQn = 73,
    OCTOSPI1_IRQn = 76,
    SDMMC1_IRQn = 78,
    GPDMA1_Channel8_IRQn = 80,
    GPDMA1_Channel9_IRQn = 81,
    GPDMA1_Channel10_IRQn = 82,
    GPDMA1_Channel11_IRQn = 83,
    GPDMA1_Channel12_IRQn = 84,
    GPDMA1_Channel13_IRQn = 85,
    GPDMA1_Channel14_IRQn = 86,
    GPDMA1_Channel15_IRQn = 87,
    SAI1_IRQn = 90,
    RNG_IRQn = 94,
    FPU_IRQn = 95,
    LPTIM3_IRQn = 98,
    UCPD1_IRQn = 106,
    LPTIM4_IRQn = 110,
    LPDMA1_Channel0_IRQn = 114,
    LPDMA1_Channel1_IRQn = 115,
    LPDMA1_Channel2_IRQn = 116,
    LPDMA1_Channel3_IRQn = 117,
    DMA2D_IRQn = 118,
    USART6_IRQn = 126,
} IRQn_Type;

/* Interrupt numbers of the chip: 0 to 140. */
#define SIM_IRQ_COUNT 141

#include "sim_core_cm33.h"

/* ---- Memory map ---- */
#define FLASH_BASE        0x08000000U
#define SYSTEM_BOOTLOADER 0x0BF90000U
/* 2496 KiB. With RAM at 0x20000000 the first address past the end is 0x20270000. */
#define SRAM_SIZE_BYTES   0x270000U
/* Start of RAM (0x20000000 on the chip; on the host where the simulator could map it). */
#define SRAM1_BASE ((uint32_t)(uintptr_t)sim_sram_base())

#ifdef __cplusplus
extern "C" {
#endif
/* SRAM1_BASE cuts this pointer to 32 bits, so on a 64-bit host it names the same memory only when
   the RAM is mapped below 4 GiB. Being a call, SRAM1_BASE is also no constant expression and
   cannot be used in #if or a static assertion. */
void* sim_sram_base(void);
#ifdef __cplusplus
}
#endif

/* ---- Reset and clock control ---- */
typedef struct {
    /* The members follow one another without reserved gaps, so reach a register by its member
       name, not by adding a hardware offset to the base. */
    SimReg CR;
    SimReg ICSCR1;
    SimReg ICSCR2;
    SimReg ICSCR3;
    SimReg CRRCR;
    SimReg CFGR1;
    SimReg CFGR2;
    SimReg CFGR3;
    SimReg PLL1CFGR;
    SimReg PLL2CFGR;
    SimReg PLL3CFGR;
    SimReg PLL1DIVR;
    SimReg PLL1FRACR;
    SimReg CIER;
    SimReg CIFR;
    SimReg CICR;
    /* A peripheral has the same bit in its reset and its enable register, which lets a model test
       both with one mask: SPI2 uses bit 14 of APB1RSTR1 and APB1ENR1, SPI1 bit 12 of APB2RSTR and
       APB2ENR. */
    SimReg AHB1RSTR;
    SimReg AHB2RSTR1;
    SimReg AHB2RSTR2;
    SimReg AHB3RSTR;
    SimReg APB1RSTR1;
    SimReg APB1RSTR2;
    SimReg APB2RSTR;
    SimReg APB3RSTR;
    SimReg AHB1ENR;
    SimReg AHB2ENR1;
    SimReg AHB2ENR2;
    SimReg AHB3ENR;
    SimReg APB1ENR1;
    SimReg APB1ENR2;
    SimReg APB2ENR;
    SimReg APB3ENR;
    SimReg CCIPR1;
    SimReg CCIPR2;
    SimReg CCIPR3;
    SimReg BDCR;
    SimReg CSR;
} RCC_TypeDef;

/* An oscillator is switched on with its ON bit and may be used once its RDY bit reads one. The
   distance between the two differs: two bits for MSIS and HSI, one for MSIK, HSI48, HSE and the
   PLLs, so don't derive one from the other. */
#define RCC_CR_MSISON_Pos 0U
#define RCC_CR_MSISON     (1U << 0)
#define RCC_CR_MSISRDY    (1U << 2)
#define RCC_CR_MSIKON     (1U << 4)
#define RCC_CR_MSIKRDY    (1U << 5)
#define RCC_CR_HSION      (1U << 8)
#define RCC_CR_HSIRDY     (1U << 10)
#define RCC_CR_HSI48ON    (1U << 12)
#define RCC_CR_HSI48RDY   (1U << 13)
#define RCC_CR_HSEON      (1U << 16)
#define RCC_CR_HSERDY     (1U << 17)
#define RCC_CR_HSEBYP     (1U << 18)
#define RCC_CR_CSSON      (1U << 19)
#define RCC_CR_PLL1ON     (1U << 24)
#define RCC_CR_PLL1RDY    (1U << 25)
#define RCC_CR_PLL2ON     (1U << 26)
#define RCC_CR_PLL2RDY    (1U << 27)
#define RCC_CR_PLL3ON     (1U << 28)
#define RCC_CR_PLL3RDY    (1U << 29)

#define RCC_ICSCR1_MSIRGSEL      (1U << 23)
#define RCC_ICSCR1_MSIKRANGE_Pos 24U
#define RCC_ICSCR1_MSIKRANGE     (0xFU << RCC_ICSCR1_MSIKRANGE_Pos)
#define RCC_ICSCR1_MSISRANGE_Pos 28U
/* The unsigned suffix is needed: 0xF shifted by 28 is 0xF0000000, which does not fit a signed int. */
#define RCC_ICSCR1_MSISRANGE     (0xFU << RCC_ICSCR1_MSISRANGE_Pos)
#define RCC_ICSCR2_MSITRIM0_Pos  15U
#define RCC_ICSCR2_MSITRIM0      (0x1FU << RCC_ICSCR2_MSITRIM0_Pos)
#define RCC_ICSCR3_HSITRIM_Pos   16U
#define RCC_ICSCR3_HSITRIM       (0x1FU << RCC_ICSCR3_HSITRIM_Pos)

/* SW asks for a system clock and SWS reports the one in use, so a switch is finished only when SWS
   matches. The source codes below are unshifted and serve both fields: PLL1 is 3 in SW and reads
   back as 0xC under the SWS mask. */
#define RCC_CFGR1_SW_Pos      0U
#define RCC_CFGR1_SW          (3U << RCC_CFGR1_SW_Pos)
#define RCC_CFGR1_SWS_Pos     2U
#define RCC_CFGR1_SWS         (3U << RCC_CFGR1_SWS_Pos)
#define RCC_SYSCLKSOURCE_MSI  0U
#define RCC_SYSCLKSOURCE_HSI  1U
#define RCC_SYSCLKSOURCE_HSE  2U
#define RCC_SYSCLKSOURCE_PLL1 3U

#define RCC_CFGR2_HPRE_Pos  0U
#define RCC_CFGR2_HPRE      (0xFU << RCC_CFGR2_HPRE_Pos)
#define RCC_CFGR2_PPRE1_Pos 4U
#define RCC_CFGR2_PPRE1     (7U << RCC_CFGR2_PPRE1_Pos)
/* The APB prescalers are codes, not divisors: below 4 the clock passes undivided, from 4 on it is
   shifted right by the code minus 3. Code 5 turns 160 MHz into 40 MHz. */
#define RCC_CFGR2_PPRE2_Pos 8U
#define RCC_CFGR2_PPRE2     (7U << RCC_CFGR2_PPRE2_Pos)
#define RCC_CFGR3_PPRE3_Pos 4U
#define RCC_CFGR3_PPRE3     (7U << RCC_CFGR3_PPRE3_Pos)
#define RCC_HPRE_DIV1       0U
/* The top bit of the four-bit code turns division on, so 8 is the first dividing value. */
#define RCC_HPRE_DIV2       8U

#define RCC_PLL1CFGR_PLL1SRC_Pos    0U
#define RCC_PLL1CFGR_PLL1SRC        (3U << RCC_PLL1CFGR_PLL1SRC_Pos)
#define RCC_PLL1CFGR_PLL1RGE_Pos    2U
#define RCC_PLL1CFGR_PLL1RGE        (3U << RCC_PLL1CFGR_PLL1RGE_Pos)
/* M here and N, P, Q and R in PLL1DIVR hold the factor minus one. For 160 MHz from a 16 MHz source
   with M = 1, N = 10 and R = 1, the fields are 0, 9 and 0. */
#define RCC_PLL1CFGR_PLL1M_Pos      8U
#define RCC_PLL1CFGR_PLL1M          (0xFU << RCC_PLL1CFGR_PLL1M_Pos)
#define RCC_PLL1CFGR_PLL1MBOOST_Pos 12U
#define RCC_PLL1CFGR_PLL1MBOOST     (0xFU << RCC_PLL1CFGR_PLL1MBOOST_Pos)
/* The three outputs are gated one by one. A locked PLL is not enough: SAI1 fed from PLL1P also
   needs PLL1PEN, and the system clock needs PLL1REN. */
#define RCC_PLL1CFGR_PLL1PEN        (1U << 16)
#define RCC_PLL1CFGR_PLL1QEN        (1U << 17)
#define RCC_PLL1CFGR_PLL1REN        (1U << 18)
#define RCC_PLLSOURCE_MSIS          1U
#define RCC_PLLSOURCE_HSI           2U
#define RCC_PLLSOURCE_HSE           3U
#define RCC_PLLVCIRANGE_8_16MHZ     3U

#define RCC_PLL1DIVR_PLL1N_Pos 0U
#define RCC_PLL1DIVR_PLL1N     (0x1FFU << RCC_PLL1DIVR_PLL1N_Pos)
#define RCC_PLL1DIVR_PLL1P_Pos 9U
#define RCC_PLL1DIVR_PLL1P     (0x7FU << RCC_PLL1DIVR_PLL1P_Pos)
#define RCC_PLL1DIVR_PLL1Q_Pos 16U
#define RCC_PLL1DIVR_PLL1Q     (0x7FU << RCC_PLL1DIVR_PLL1Q_Pos)
#define RCC_PLL1DIVR_PLL1R_Pos 24U
#define RCC_PLL1DIVR_PLL1R     (0x7FU << RCC_PLL1DIVR_PLL1R_Pos)

#define RCC_CIFR_HSECSSF (1U << 10)
/* The flag is read in CIFR but cleared by writing a one to the same bit of CICR. */
#define RCC_CICR_HSECSSC (1U << 10)

#define RCC_CCIPR2_SAI1SEL_Pos  5U
#define RCC_CCIPR2_SAI1SEL      (7U << RCC_CCIPR2_SAI1SEL_Pos)
#define RCC_SAI1CLKSOURCE_PLL1P 2U
#define RCC_CCIPR2_SDMMCSEL     (1U << 14)
#define RCC_CCIPR2_OTGHSSEL_Pos 30U
#define RCC_CCIPR2_OTGHSSEL     (3U << RCC_CCIPR2_OTGHSSEL_Pos)

/* On the chip this register belongs to the backup domain, so writes to it need PWR_DBPR_DBP set
   first. */
#define RCC_BDCR_LSEON      (1U << 0)
#define RCC_BDCR_LSERDY     (1U << 1)
#define RCC_BDCR_LSEBYP     (1U << 2)
#define RCC_BDCR_LSEDRV_Pos 3U
#define RCC_BDCR_LSEDRV     (3U << RCC_BDCR_LSEDRV_Pos)
#define RCC_BDCR_LSECSSON   (1U << 5)
#define RCC_BDCR_LSECSSD    (1U << 6)
#define RCC_BDCR_LSESYSEN   (1U << 7)
#define RCC_BDCR_RTCSEL_Pos 8U
#define RCC_BDCR_RTCSEL     (3U << RCC_BDCR_RTCSEL_Pos)
#define RCC_BDCR_LSESYSRDY  (1U << 11)
#define RCC_BDCR_RTCEN      (1U << 15)
#define RCC_BDCR_LSION      (1U << 26)
#define RCC_BDCR_LSIRDY     (1U << 27)

/* ---- Power control ---- */
typedef struct {
    SimReg CR1;
    SimReg CR2;
    SimReg CR3;
    SimReg VOSR;
    SimReg SVMCR;
    SimReg DBPR;
    SimReg UCPDR;
    SimReg SR;
    SimReg SVMSR;
    /* Indexed by port like sim_gpio: 0 is port A and 9 is port J, with one bit per pin. */
    SimReg PUCR[10]; /* ports A to J */
    SimReg PDCR[10];
} PWR_TypeDef;

/* The two ready bits answer requests made higher up in the same register: VOSRDY follows a change
   of VOS, BOOSTRDY follows BOOSTEN. Wait for them before raising the clock, since a fast core
   needs the higher voltage first. */
#define PWR_VOSR_BOOSTRDY    (1U << 14)
#define PWR_VOSR_VOSRDY      (1U << 15)
#define PWR_VOSR_VOS_Pos     16U
#define PWR_VOSR_VOS         (3U << PWR_VOSR_VOS_Pos)
#define PWR_VOSR_BOOSTEN     (1U << 18)
#define PWR_VOSR_USBPWREN    (1U << 19)
#define PWR_VOSR_USBBOOSTEN  (1U << 20)
#define PWR_SVMCR_USV        (1U << 28)
#define PWR_SVMCR_IO2SV      (1U << 29)
#define PWR_SVMCR_ASV        (1U << 30)
#define PWR_DBPR_DBP         (1U << 0)
#define PWR_UCPDR_UCPD_DBDIS (1U << 0)
#define PWR_UCPDR_UCPD_STBY  (1U << 1)

/* ---- Flash interface ---- */
typedef struct {
    SimReg ACR;
    SimReg NSKEYR;
    SimReg NSSR;
    SimReg NSCR;
    SimReg OPTR;
    SimReg OPTKEYR;
} FLASH_TypeDef;

#define FLASH_ACR_LATENCY_Pos 0U
#define FLASH_ACR_LATENCY     (0xFU << FLASH_ACR_LATENCY_Pos)
/* Set the wait states before the clock goes up and lower them only after it has come down, or
   flash is read too fast in between. */
#define FLASH_ACR_LATENCY_4WS 4U
#define FLASH_ACR_PRFTEN      (1U << 8)

/* ---- Instruction cache ---- */
typedef struct {
    SimReg CR;
    SimReg SR;
    SimReg IER;
    SimReg FCR;
} ICACHE_TypeDef;

#define ICACHE_CR_EN        (1U << 0)
/* Starts an invalidation. BUSYF is set while it runs; BSYENDF then stays set until CBSYENDF is
   written to FCR. */
#define ICACHE_CR_CACHEINV  (1U << 1)
#define ICACHE_CR_WAYSEL    (1U << 2)
#define ICACHE_SR_BUSYF     (1U << 0)
#define ICACHE_SR_BSYENDF   (1U << 1)
#define ICACHE_FCR_CBSYENDF (1U << 1)

/* ---- Debug support ---- */
typedef struct {
    SimReg IDCODE;
    SimReg CR;
} DBGMCU_TypeDef;

#define DBGMCU_CR_DBG_STOP    (1U << 1)
#define DBGMCU_CR_DBG_STANDBY (1U << 2)

/* ---- System configuration ---- */
typedef struct {
    SimReg SECCFGR;
    SimReg CFGR1;
    SimReg FPUIMR;
    SimReg CNSLCKR;
    SimReg CFGR2;
    SimReg OTGHSPHYCR;
} SYSCFG_TypeDef;

#define SYSCFG_FPUIMR_FPU_IE_Pos     0U
#define SYSCFG_FPUIMR_FPU_IE         (0x3FU << SYSCFG_FPUIMR_FPU_IE_Pos)
#define SYSCFG_OTGHSPHYCR_EN         (1U << 0)
#define SYSCFG_OTGHSPHYCR_CLKSEL_Pos 2U
#define SYSCFG_OTGHSPHYCR_CLKSEL     (0xFU << SYSCFG_OTGHSPHYCR_CLKSEL_Pos)

/* ---- General-purpose I/O ---- */
typedef struct {
    SimReg MODER;
    SimReg OTYPER;
    SimReg OSPEEDR;
    SimReg PUPDR;
    SimReg IDR;
    SimReg ODR;
    /* The low half sets pins and the high half resets them, while zero bits change nothing: 0x20
       raises pin 5 and 0x200000 lowers it. This avoids a read and write back of ODR that could
       undo a change to another pin. */
    SimReg BSRR;
    SimReg LCKR;
    /* Four bits per pin, eight pins per word: pin 10 is in AFR[1], bits 8 to 11. */
    SimReg AFR[2];
    SimReg BRR;
} GPIO_TypeDef;

#define GPIO_MODE_INPUT  0U
#define GPIO_MODE_OUTPUT 1U
#define GPIO_MODE_AF     2U
#define GPIO_MODE_ANALOG 3U
#define GPIO_PULL_NONE   0U
#define GPIO_PULL_UP     1U
#define GPIO_PULL_DOWN   2U

/* ---- Extended interrupt and event controller ---- */
typedef struct {
    SimReg RTSR1;
    SimReg FTSR1;
    SimReg SWIER1;
    SimReg RPR1;
    SimReg FPR1;
    SimReg EXTICR[4];
    SimReg IMR1;
    SimReg EMR1;
} EXTI_TypeDef;

/* ---- General-purpose DMA ---- */
typedef struct {
    SimReg CLBAR;
    SimReg CFCR;
    SimReg CSR;
    SimReg CCR;
    SimReg CTR1;
    SimReg CTR2;
    SimReg CBR1;
    SimReg CSAR;
    SimReg CDAR;
    SimReg CTR3;
    SimReg CBR2;
    SimReg CLLR;
} DMA_Channel_TypeDef;

/* Registers common to the whole controller. The per-channel ones are kept apart, in
   sim_gpdma1_channel. */
typedef struct {
    SimReg SECCFGR;
    SimReg PRIVCFGR;
    SimReg RCFGLOCKR;
    SimReg MISR;
    SimReg SMISR;
} DMA_TypeDef;

#define DMA_CSR_IDLEF  (1U << 0)
#define DMA_CSR_TCF    (1U << 8)
#define DMA_CSR_HTF    (1U << 9)
#define DMA_CSR_DTEF   (1U << 10)
#define DMA_CSR_ULEF   (1U << 11)
#define DMA_CSR_USEF   (1U << 12)
#define DMA_CSR_SUSPF  (1U << 13)
#define DMA_CSR_TOF    (1U << 14)
#define DMA_CFCR_TCF   DMA_CSR_TCF
#define DMA_CFCR_HTF   DMA_CSR_HTF
#define DMA_CFCR_DTEF  DMA_CSR_DTEF
#define DMA_CFCR_ULEF  DMA_CSR_ULEF
#define DMA_CFCR_USEF  DMA_CSR_USEF
#define DMA_CFCR_SUSPF DMA_CSR_SUSPF
#define DMA_CFCR_TOF   DMA_CSR_TOF
/* Bits 8 to 14, all the clearable flags. IDLEF is left out because it is a state, not an event.
   Clear old flags before starting a channel again, so that they aren't taken for the new run's. */
#define DMA_CFCR_ALL   0x7F00U

#define DMA_CCR_EN       (1U << 0)
/* On the chip a running channel is not stopped by writing zero to EN. Set SUSP, wait for SUSPF,
   and then reset it. */
#define DMA_CCR_RESET    (1U << 1)
#define DMA_CCR_SUSP     (1U << 2)
/* The interrupt enables sit at the same bits as their flags in CSR, so CSR & CCR & DMA_CFCR_ALL
   leaves just the events that should interrupt. */
#define DMA_CCR_TCIE     (1U << 8)
#define DMA_CCR_HTIE     (1U << 9)
#define DMA_CCR_DTEIE    (1U << 10)
#define DMA_CCR_ULEIE    (1U << 11)
#define DMA_CCR_USEIE    (1U << 12)
#define DMA_CCR_SUSPIE   (1U << 13)
#define DMA_CCR_TOIE     (1U << 14)
#define DMA_CCR_LSM      (1U << 16)
#define DMA_CCR_PRIO_Pos 22U
#define DMA_CCR_PRIO     (3U << DMA_CCR_PRIO_Pos)

/* The width is stored as a power of two: 0 for bytes, 1 for half-words, 2 for words. */
#define DMA_CTR1_SDW_LOG2_Pos 0U
#define DMA_CTR1_SDW_LOG2     (3U << DMA_CTR1_SDW_LOG2_Pos)
#define DMA_CTR1_SINC         (1U << 3)
#define DMA_CTR1_DDW_LOG2_Pos 16U
#define DMA_CTR1_DDW_LOG2     (3U << DMA_CTR1_DDW_LOG2_Pos)
#define DMA_CTR1_DINC         (1U << 19)

#define DMA_CTR2_REQSEL_Pos 0U
#define DMA_CTR2_REQSEL     (0x7FU << DMA_CTR2_REQSEL_Pos)
/* With this set the transfer runs without a peripheral and REQSEL has no say. Code looking for the
   channel behind a request must check it, as the SPI2 model does, because request number 0 is also
   a valid REQSEL value. */
#define DMA_CTR2_SWREQ      (1U << 9)
#define DMA_CTR2_DREQ       (1U << 10)
#define DMA_CTR2_TCEM_Pos   30U
#define DMA_CTR2_TCEM       (3U << DMA_CTR2_TCEM_Pos)

/* Counts bytes, not items: 100 half-words need 200. One block holds at most 65535 bytes. */
#define DMA_CBR1_BNDT_Pos 0U
#define DMA_CBR1_BNDT     (0xFFFFU << DMA_CBR1_BNDT_Pos)

/* A list node's address is split: the upper 16 bits here, the rest in CLLR's LA. A node at
   0x20001240 gives 0x20000000 and 0x1240. The nodes of one list must therefore share a 64 KiB
   region and be word-aligned. */
#define DMA_CLBAR_LBA (0xFFFFU << 16)
#define DMA_CLLR_LA   (0x3FFFU << 2)
/* The U bits choose which registers are loaded from the next node. A node stores only the chosen
   words, packed in the order CTR1, CTR2, CBR1, CSAR, CDAR, CLLR, so its layout must match these
   bits. A CLLR of zero ends the list. */
#define DMA_CLLR_ULL  (1U << 16)
#define DMA_CLLR_UDA  (1U << 27)
#define DMA_CLLR_USA  (1U << 28)
#define DMA_CLLR_UB1  (1U << 29)
#define DMA_CLLR_UT2  (1U << 30)
#define DMA_CLLR_UT1  (1U << 31)

/* GPDMA1 request numbers (CTR2 REQSEL) of the peripherals the board uses. */
#define GPDMA1_REQUEST_SPI1_RX   6U
#define GPDMA1_REQUEST_SPI1_TX   7U
#define GPDMA1_REQUEST_SPI2_RX   8U
#define GPDMA1_REQUEST_SPI2_TX   9U
#define GPDMA1_REQUEST_I2C1_RX   12U
#define GPDMA1_REQUEST_I2C1_TX   13U
#define GPDMA1_REQUEST_USART1_RX 24U
#define GPDMA1_REQUEST_USART1_TX 25U
#define GPDMA1_REQUEST_USART2_RX 26U
#define GPDMA1_REQUEST_USART2_TX 27U
#define GPDMA1_REQUEST_SAI1_A    36U
#define GPDMA1_REQUEST_OCTOSPI1  40U
/* One more than the largest value the seven-bit REQSEL field can hold. */
#define GPDMA1_REQUEST_COUNT     128U

#define GPDMA1_CHANNEL_COUNT 16U

#include "stm32u5xx_usart.h"
#include "stm32u5xx_buses.h"
#include "stm32u5xx_sdmmc.h"
#include "stm32u5xx_ucpd.h"
#include "stm32u5xx_octospi.h"
#include "stm32u5xx_tim.h"
#include "stm32u5xx_sai.h"

/* ---- Instances ---- */
extern RCC_TypeDef sim_rcc;
extern PWR_TypeDef sim_pwr;
extern FLASH_TypeDef sim_flash;
extern ICACHE_TypeDef sim_icache;
extern DBGMCU_TypeDef sim_dbgmcu;
extern SYSCFG_TypeDef sim_syscfg;
extern GPIO_TypeDef sim_gpio[10];
extern EXTI_TypeDef sim_exti;
extern DMA_TypeDef sim_gpdma1;
extern DMA_Channel_TypeDef sim_gpdma1_channel[GPDMA1_CHANNEL_COUNT];

#define RCC               (&sim_rcc)
#define PWR               (&sim_pwr)
#define FLASH             (&sim_flash)
#define ICACHE            (&sim_icache)
#define DBGMCU            (&sim_dbgmcu)
#define SYSCFG            (&sim_syscfg)
#define GPIOA             (&sim_gpio[0])
#define GPIOB             (&sim_gpio[1])
#define GPIOC             (&sim_gpio[2])
#define GPIOD             (&sim_gpio[3])
#define GPIOE             (&sim_gpio[4])
#define GPIOF             (&sim_gpio[5])
#define GPIOG             (&sim_gpio[6])
#define GPIOH             (&sim_gpio[7])
#define GPIOI             (&sim_gpio[8])
#define GPIOJ             (&sim_gpio[9])
#define EXTI              (&sim_exti)
#define GPDMA1            (&sim_gpdma1)
/* Nothing checks the index: it must be 0 to 15. */
#define GPDMA1_Channel(n) (&sim_gpdma1_channel[(n)])

/* A register word, for code that picks a register by pointer (volatile uint32_t on the chip). */
typedef SimReg reg32_t;

/* Register access helpers as the chip's headers write them. */
#define SET_BIT(REG, BIT)   ((REG) |= (BIT))
#define CLEAR_BIT(REG, BIT) ((REG) &= (uint32_t) ~(uint32_t)(BIT))
/* The cast takes the register's value as a plain number before masking; the result stays at the
   field's position and is not shifted down. */
#define READ_BIT(REG, BIT)  ((uint32_t)(REG) & (BIT))
#define CLEAR_REG(REG)      ((REG) = 0x0U)
#define WRITE_REG(REG, VAL) ((REG) = (VAL))
#define READ_REG(REG)       ((uint32_t)(REG))
/* Clears first, then sets, so a bit in both masks ends up set. SETMASK must already be shifted
   into place. With CFGR1 at 5, clearing RCC_CFGR1_SW and setting 3 gives 7. REG is evaluated
   twice, and the read and the write are separate steps, so a change made in between by an
   interrupt is lost. */
#define MODIFY_REG(REG, CLEARMASK, SETMASK) \
    WRITE_REG((REG), ((READ_REG(REG) & (uint32_t) ~(uint32_t)(CLEARMASK)) | (uint32_t)(SETMASK)))

#ifdef __cplusplus
extern "C" {
#endif
/* The processor clock in Hz; the hardware layer keeps it. */
extern uint32_t SystemCoreClock;
#ifdef __cplusplus
}
#endif
