/*
 * Gives firmware code the register names, bit masks and base pointers it would use on the chip,
 * while the registers themselves are objects of the simulator. An expression such as I2C1->CR1
 * expands to a member of sim_i2c1, so the access reaches a SimReg instead of a bus address. The
 * OTP area, addressed by number, becomes an array index through FLASH_OTP_WORD, and BKPSRAM_BASE
 * asks the simulator for its buffer. Some masks build on names such as RCC_BDCR_RTCSEL_Pos, which
 * the including header has to supply wherever those masks are used.
 */
#pragma once

/* I2C, SPI, RTC, tamper and backup registers, RNG, the flash programming bits, the OTP area,
 * the unique id and the backup SRAM of the simulated STM32U5. Included from stm32u5xx.h. */

#include <stdint.h>

#include "sim_reg.h"

/* ---- I2C ---- */
typedef struct {
    SimReg CR1;
    SimReg CR2;
    SimReg OAR1;
    SimReg OAR2;
    SimReg TIMINGR;
    SimReg TIMEOUTR;
    SimReg ISR;
    SimReg ICR;
    SimReg PECR;
    SimReg RXDR;
    SimReg TXDR;
} I2C_TypeDef;

#define I2C_CR1_PE         (1U << 0)
#define I2C_CR1_DNF_Pos    8U
#define I2C_CR1_DNF        (0xFU << I2C_CR1_DNF_Pos)
#define I2C_CR1_ANFOFF     (1U << 12)
#define I2C_CR1_NOSTRETCH  (1U << 17)
#define I2C_CR1_GCEN       (1U << 19)
/* On the chip a 7-bit address sits in bits 7:1 of this field, so address 0x50 is written as 0xA0;
   all ten bits count only when ADD10 is set. */
#define I2C_CR2_SADD_Pos   0U
#define I2C_CR2_SADD       (0x3FFU << I2C_CR2_SADD_Pos)
#define I2C_CR2_RD_WRN     (1U << 10)
#define I2C_CR2_ADD10      (1U << 11)
#define I2C_CR2_HEAD10R    (1U << 12)
#define I2C_CR2_START      (1U << 13)
#define I2C_CR2_STOP       (1U << 14)
#define I2C_CR2_NACK       (1U << 15)
/* Eight bits hold at most 255, so a longer transfer runs in pieces: 300 bytes go as 255 with
   RELOAD set, then, once TCR is raised, as 45 with RELOAD clear. */
#define I2C_CR2_NBYTES_Pos 16U
#define I2C_CR2_NBYTES     (0xFFU << I2C_CR2_NBYTES_Pos)
#define I2C_CR2_RELOAD     (1U << 24)
#define I2C_CR2_AUTOEND    (1U << 25)
#define I2C_OAR1_OA1       (0x3FFU << 0)
#define I2C_OAR1_OA1MODE   (1U << 10)
#define I2C_OAR1_OA1EN     (1U << 15)
#define I2C_OAR2_OA2       (0x7FU << 1)
#define I2C_OAR2_OA2MSK    (7U << 8)
#define I2C_OAR2_OA2EN     (1U << 15)
#define I2C_ISR_TXE        (1U << 0)
#define I2C_ISR_TXIS       (1U << 1)
#define I2C_ISR_RXNE       (1U << 2)
#define I2C_ISR_NACKF      (1U << 4)
#define I2C_ISR_STOPF      (1U << 5)
#define I2C_ISR_TC         (1U << 6)
#define I2C_ISR_TCR        (1U << 7)
#define I2C_ISR_BERR       (1U << 8)
#define I2C_ISR_ARLO       (1U << 9)
#define I2C_ISR_BUSY       (1U << 15)
/* Each clear bit has the position of the ISR flag it clears, so the NACKF, STOPF, BERR and ARLO
   masks fit both registers. */
#define I2C_ICR_NACKCF     (1U << 4)
#define I2C_ICR_STOPCF     (1U << 5)
#define I2C_ICR_BERRCF     (1U << 8)
#define I2C_ICR_ARLOCF     (1U << 9)

/* ---- SPI ---- */
typedef struct {
    SimReg CR1;
    SimReg CR2;
    SimReg CFG1;
    SimReg CFG2;
    SimReg IER;
    SimReg SR;
    SimReg IFCR;
    SimReg TXDR;
    SimReg RXDR;
    SimReg CRCPOLY;
} SPI_TypeDef;

#define SPI_CR1_SPE          (1U << 0)
#define SPI_CR1_CSTART       (1U << 9)
#define SPI_CR1_HDDIR        (1U << 11)
#define SPI_CR1_SSI          (1U << 12)
#define SPI_CFG1_DSIZE_Pos   0U
#define SPI_CFG1_DSIZE       (0x1FU << SPI_CFG1_DSIZE_Pos)
#define SPI_CFG1_CRCSIZE_Pos 16U
#define SPI_CFG1_CRCSIZE     (0x1FU << SPI_CFG1_CRCSIZE_Pos)
#define SPI_CFG1_CRCEN       (1U << 22)
#define SPI_CFG1_MBR_Pos     28U
#define SPI_CFG1_MBR         (7U << SPI_CFG1_MBR_Pos)
#define SPI_CFG2_COMM_Pos    17U
#define SPI_CFG2_COMM        (3U << SPI_CFG2_COMM_Pos)
#define SPI_CFG2_MASTER      (1U << 22)
#define SPI_CFG2_LSBFRST     (1U << 23)
#define SPI_CFG2_CPHA        (1U << 24)
#define SPI_CFG2_CPOL        (1U << 25)
#define SPI_CFG2_SSM         (1U << 26)
#define SPI_CFG2_SSOE        (1U << 29)
#define SPI_SR_RXP           (1U << 0)
#define SPI_SR_TXP           (1U << 1)
#define SPI_SR_EOT           (1U << 3)
#define SPI_SR_OVR           (1U << 6)
#define SPI_SR_TXC           (1U << 12)
#define SPI_IFCR_EOTC        (1U << 3)
#define SPI_IFCR_OVRC        (1U << 6)

/* Register encodings of the configuration fields. */
#define SPI_MODE_MASTER             SPI_CFG2_MASTER
/* Already shifted into its CFG2 field, so it is OR-ed in as it stands. */
#define SPI_DIRECTION_2LINES_TXONLY (1U << SPI_CFG2_COMM_Pos)
/* DSIZE holds the frame length minus one, hence 7 for 8 bits. This is a bare field value that
   needs no shift only because DSIZE starts at bit 0. */
#define SPI_DATASIZE_8BIT           7U
#define SPI_POLARITY_HIGH           SPI_CFG2_CPOL
#define SPI_PHASE_2EDGE             SPI_CFG2_CPHA
#define SPI_NSS_SOFT                SPI_CFG2_SSM
/* MBR code n divides the kernel clock by 2^(n+1), so code 0 gives 2 and code 2 gives 8. */
#define SPI_BAUDRATEPRESCALER_2     0U
#define SPI_FIRSTBIT_MSB            0U
#define SPI_CRCCALCULATION_DISABLE  0U

/* ---- Real-time clock ---- */
typedef struct {
    SimReg TR;
    SimReg DR;
    SimReg SSR;
    SimReg ICSR;
    SimReg PRER;
    SimReg CR;
    SimReg PRIVCFGR;
    SimReg SECCFGR;
    SimReg WPR;
} RTC_TypeDef;

/* TR holds BCD digits, units and tens apart: 23:59:58 in 24-hour format is 0x00235958. */
#define RTC_TR_SU_Pos         0U
#define RTC_TR_ST_Pos         4U
#define RTC_TR_MNU_Pos        8U
#define RTC_TR_MNT_Pos        12U
#define RTC_TR_HU_Pos         16U
#define RTC_TR_HT_Pos         20U
#define RTC_TR_PM             (1U << 22)
/* Despite the name, the set bits are the ones in use; AND-ing with the mask drops the reserved
   bits 7, 15 and 23 to 31. */
#define RTC_TR_RESERVED_MASK  0x007F7F7FU
/* DR is BCD too, with the weekday between month and year: Tuesday 31 December of year 24 is
   0x00245231, where 0x5 combines weekday 2 and month tens 1. */
#define RTC_DR_DU_Pos         0U
#define RTC_DR_DT_Pos         4U
#define RTC_DR_MU_Pos         8U
#define RTC_DR_MT_Pos         12U
#define RTC_DR_WDU_Pos        13U
#define RTC_DR_YU_Pos         16U
#define RTC_DR_YT_Pos         20U
#define RTC_DR_RESERVED_MASK  0x00FFFF3FU
#define RTC_ICSR_RSF          (1U << 5)
#define RTC_ICSR_INITF        (1U << 6)
#define RTC_ICSR_INIT         (1U << 7)
/* Both prescalers divide by their value plus one: 32768 Hz with PREDIV_A 127 and PREDIV_S 255
   gives 32768 / (128 * 256) = 1 Hz. */
#define RTC_PRER_PREDIV_S_Pos 0U
#define RTC_PRER_PREDIV_S     (0x7FFFU << RTC_PRER_PREDIV_S_Pos)
#define RTC_PRER_PREDIV_A_Pos 16U
#define RTC_PRER_PREDIV_A     (0x7FU << RTC_PRER_PREDIV_A_Pos)
#define RTC_CR_BYPSHAD        (1U << 5)
#define RTC_CR_FMT            (1U << 6)
/* The chip lifts the RTC write protection only when KEY1 and then KEY2 are written to WPR; a wrong
   key such as RTC_WPR_LOCK brings it back. */
#define RTC_WPR_KEY1          0xCAU
#define RTC_WPR_KEY2          0x53U
#define RTC_WPR_LOCK          0xFFU

/* ---- Tamper and backup registers ---- */
typedef struct {
    SimReg SECCFGR;
    SimReg PRIVCFGR;
    SimReg BKP0R;
    SimReg BKP1R;
    SimReg BKP2R;
    SimReg BKP3R;
    SimReg BKP4R;
    SimReg BKP5R;
    SimReg BKP6R;
    SimReg BKP7R;
} TAMP_TypeDef;

/* Has to match the number of BKPnR members in TAMP_TypeDef, BKP0R to BKP7R. */
#define TAMP_BKP_COUNT            8U
#define TAMP_SECCFGR_BKPRWSEC_Pos 0U
#define TAMP_SECCFGR_BKPRWSEC     (0xFFU << TAMP_SECCFGR_BKPRWSEC_Pos)
#define TAMP_SECCFGR_BKPWSEC_Pos  16U
#define TAMP_SECCFGR_BKPWSEC      (0xFFU << TAMP_SECCFGR_BKPWSEC_Pos)
#define TAMP_PRIVCFGR_BKPRWPRIV   (1U << 29)
#define TAMP_PRIVCFGR_BKPWPRIV    (1U << 30)

/* The backup domain's reset in the clock controller. */
#define RCC_BDCR_BDRST         (1U << 16)
/* Expands only where RCC_BDCR_RTCSEL_Pos is defined, which this header does not do itself. */
#define RCC_BDCR_RTCSEL_LSE    (1U << RCC_BDCR_RTCSEL_Pos)
#define RCC_CCIPR1_I2C1SEL_Pos 10U
#define RCC_CCIPR1_I2C1SEL     (3U << RCC_CCIPR1_I2C1SEL_Pos)
#define RCC_CCIPR2_RNGSEL_Pos  12U
#define RCC_CCIPR2_RNGSEL      (3U << RCC_CCIPR2_RNGSEL_Pos)

/* ---- Random-number generator ---- */
typedef struct {
    SimReg CR;
    SimReg SR;
    SimReg DR;
} RNG_TypeDef;

#define RNG_CR_RNGEN (1U << 2)
#define RNG_CR_IE    (1U << 3)
/* Inverted sense: setting this bit turns clock error detection off. */
#define RNG_CR_CED   (1U << 5)
#define RNG_SR_DRDY  (1U << 0)
/* CECS and SECS show the present state of an error, while CEIS and SEIS stay latched until
   software clears them, so a passed error is visible only in the latter. */
#define RNG_SR_CECS  (1U << 1)
#define RNG_SR_SECS  (1U << 2)
#define RNG_SR_CEIS  (1U << 5)
#define RNG_SR_SEIS  (1U << 6)

/* ---- Flash programming (FLASH_TypeDef is above) ---- */
#define FLASH_KEY1         0x45670123U
#define FLASH_KEY2         0xCDEF89ABU
#define FLASH_OPTKEY1      0x08192A3BU
#define FLASH_OPTKEY2      0x4C5D6E7FU
#define FLASH_NSSR_EOP     (1U << 0)
#define FLASH_NSSR_OPERR   (1U << 1)
#define FLASH_NSSR_PROGERR (1U << 3)
#define FLASH_NSSR_WRPERR  (1U << 4)
#define FLASH_NSSR_PGAERR  (1U << 5)
#define FLASH_NSSR_SIZERR  (1U << 6)
#define FLASH_NSSR_PGSERR  (1U << 7)
#define FLASH_NSSR_OPTWERR (1U << 13)
#define FLASH_NSSR_BSY     (1U << 16)
#define FLASH_NSSR_WDW     (1U << 17)
/* Combines to 0x20FA. EOP, BSY and WDW are left out because they report completion or progress, so
   a nonzero AND with this mask means that an operation failed. */
#define FLASH_NSSR_ERRORS                                                            \
    (FLASH_NSSR_OPERR | FLASH_NSSR_PROGERR | FLASH_NSSR_WRPERR | FLASH_NSSR_PGAERR | \
     FLASH_NSSR_SIZERR | FLASH_NSSR_PGSERR | FLASH_NSSR_OPTWERR)
#define FLASH_NSCR_PG         (1U << 0)
#define FLASH_NSCR_BWR        (1U << 14)
#define FLASH_NSCR_OPTSTRT    (1U << 17)
#define FLASH_NSCR_OBL_LAUNCH (1U << 27)
#define FLASH_NSCR_OPTLOCK    (1U << 30)
/* The unsigned literal matters here: shifting a signed 1 into bit 31 would overflow int. */
#define FLASH_NSCR_LOCK       (1U << 31)
#define FLASH_OPTR_PA15_PUPEN (1U << 28)

/* ---- Flash areas and memories read by address ---- */
#define FLASH_OTP_BASE 0x0BFA0000U
#define FLASH_OTP_SIZE 512U
#define UID_BASE       0x0BFA0700U
#define BKPSRAM_SIZE   2048U

typedef struct {
    /* 512 / 4 gives 128 words. FLASH_OTP_WORD(0x0BFA0004) selects index 1, as does 0x0BFA0006,
       since the division drops the low bits. The macro checks no bounds, so addresses must stay
       within 0x0BFA0000 to 0x0BFA01FF; UID_BASE lies outside that range. */
    SimReg WORD[FLASH_OTP_SIZE / 4];
} FLASH_OTP_TypeDef;

typedef struct {
    SimReg WORD[3];
} UID_TypeDef;

extern I2C_TypeDef sim_i2c1;
extern SPI_TypeDef sim_spi1;
extern RTC_TypeDef sim_rtc;
extern TAMP_TypeDef sim_tamp;
extern RNG_TypeDef sim_rng;
extern FLASH_OTP_TypeDef sim_flash_otp;
extern UID_TypeDef sim_uid;

#define I2C1 (&sim_i2c1)
#define SPI1 (&sim_spi1)
#define RTC  (&sim_rtc)
#define TAMP (&sim_tamp)
#define RNG  (&sim_rng)

/* A word of flash by its address (a plain volatile word on the chip). */
#define FLASH_OTP_WORD(address) (sim_flash_otp.WORD[((address)-FLASH_OTP_BASE) / 4U])

/* The backup SRAM (0x40036400 on the chip). */
#define BKPSRAM_BASE ((uint32_t)(uintptr_t)sim_bkpsram_base())

#ifdef __cplusplus
extern "C" {
#endif
/* BKPSRAM_BASE calls this at each use and keeps the low 32 bits of the pointer, so it is no
   compile-time constant, and turning it back into a pointer requires a buffer whose address fits
   in 32 bits. */
void* sim_bkpsram_base(void);
#ifdef __cplusplus
}
#endif

/* The unique id as the low-layer library reads it. */
static inline uint32_t LL_GetUID_Word0(void) {
    /* Reads the simulator's object by name, so UID_BASE is never dereferenced here. */
    return sim_uid.WORD[0];
}
static inline uint32_t LL_GetUID_Word1(void) {
    return sim_uid.WORD[1];
}
static inline uint32_t LL_GetUID_Word2(void) {
    return sim_uid.WORD[2];
}

/* ---- USB high-speed controller: the global registers the bring-up sets ---- */
typedef struct {
    SimReg GOTGCTL;
    SimReg GCCFG;
} USB_OTG_GlobalTypeDef;

#define USB_OTG_GCCFG_VBDEN       (1U << 21)
/* On the chip this bit makes the controller take VBUS validity from VBVALOVAL instead of the
   sensed level, so the two are set together to report VBUS as present. */
#define USB_OTG_GCCFG_VBVALEXTOEN (1U << 22)
#define USB_OTG_GCCFG_VBVALOVAL   (1U << 23)

extern USB_OTG_GlobalTypeDef sim_usb_otg_hs;
#define USB_OTG_HS ((USB_OTG_GlobalTypeDef*)&sim_usb_otg_hs)
