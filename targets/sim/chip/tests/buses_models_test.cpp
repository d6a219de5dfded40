/* The bus, clock, random and flash models at register level, as the hardware layer sees them. */

#include <sim_buses.h>
#include <sim_chip.h>
#include <stm32u5xx.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

const uint32_t kI2c1Gate = 1u << 21;

void i2c_clock(bool on) {
    if (on) {
        sim_rcc.APB1ENR1 = sim_rcc.APB1ENR1 | kI2c1Gate;
        sim_rcc.APB1RSTR1 = sim_rcc.APB1RSTR1 & ~kI2c1Gate;
    } else {
        sim_rcc.APB1RSTR1 = sim_rcc.APB1RSTR1 | kI2c1Gate;
        sim_rcc.APB1ENR1 = sim_rcc.APB1ENR1 & ~kI2c1Gate;
    }
}

struct Echo {
    std::vector<uint8_t> written;
    bool refuse_data = false;
    static bool start(void*, bool) {
        return true;
    }
    static bool write(void* context, uint8_t byte) {
        Echo* self = static_cast<Echo*>(context);
        self->written.push_back(byte);
        return !self->refuse_data;
    }
    static uint8_t read(void*) {
        return 0x42;
    }
};

const SimI2cDevice echo_device = {Echo::start, Echo::write, Echo::read, nullptr};

uint32_t cr2(uint8_t address7, bool read, uint32_t nbytes, uint32_t extra) {
    return ((uint32_t)address7 << 1) | (read ? I2C_CR2_RD_WRN : 0) |
           (nbytes << I2C_CR2_NBYTES_Pos) | extra;
}

TEST(I2cModel, AnAbsentDeviceGivesNackAndStop) {
    i2c_clock(true);
    I2C1->CR1 = I2C_CR1_PE;
    I2C1->CR2 = cr2(0x33, false, 1, I2C_CR2_START | I2C_CR2_AUTOEND);
    EXPECT_EQ(
        I2C1->ISR & (I2C_ISR_NACKF | I2C_ISR_STOPF | I2C_ISR_BUSY), I2C_ISR_NACKF | I2C_ISR_STOPF
    );
    I2C1->ICR = I2C_ICR_NACKCF | I2C_ICR_STOPCF;
    EXPECT_EQ(I2C1->ISR & (I2C_ISR_NACKF | I2C_ISR_STOPF), 0u);
    i2c_clock(false);
}

TEST(I2cModel, ARefusedByteStopsTheTransferAndTheGateResetsThePeripheral) {
    Echo echo;
    echo.refuse_data = true;
    sim_i2c_attach(0x21, &echo_device, &echo);
    i2c_clock(true);
    I2C1->CR1 = I2C_CR1_PE;
    I2C1->TIMINGR = 0x10F02A89u;
    I2C1->CR2 = cr2(0x21, false, 2, I2C_CR2_START | I2C_CR2_AUTOEND);
    ASSERT_TRUE(I2C1->ISR & I2C_ISR_TXIS);
    I2C1->TXDR = 0x99;
    EXPECT_TRUE(I2C1->ISR & I2C_ISR_NACKF);
    EXPECT_TRUE(I2C1->ISR & I2C_ISR_STOPF);
    EXPECT_FALSE(I2C1->ISR & I2C_ISR_TXIS) << "no more bytes asked for";
    EXPECT_EQ(echo.written, std::vector<uint8_t>{0x99});

    /* Off and in reset: the configuration is gone. */
    i2c_clock(false);
    i2c_clock(true);
    EXPECT_EQ(I2C1->TIMINGR, 0u);
    EXPECT_EQ(I2C1->ISR & (I2C_ISR_NACKF | I2C_ISR_STOPF), 0u);
    i2c_clock(false);
    /* Unclocked: writes do not take. */
    I2C1->TIMINGR = 0x1234u;
    i2c_clock(true);
    EXPECT_EQ(I2C1->TIMINGR, 0u);
    i2c_clock(false);
    sim_i2c_detach(0x21);
}

TEST(I2cModel, SoftwareEndWaitsForARepeatedStartOrStop) {
    Echo echo;
    sim_i2c_attach(0x21, &echo_device, &echo);
    i2c_clock(true);
    I2C1->CR1 = I2C_CR1_PE;
    I2C1->CR2 = cr2(0x21, false, 1, I2C_CR2_START);
    I2C1->TXDR = 0x05;
    EXPECT_TRUE(I2C1->ISR & I2C_ISR_TC);
    EXPECT_TRUE(I2C1->ISR & I2C_ISR_BUSY) << "the bus is kept";
    I2C1->CR2 = cr2(0x21, true, 1, I2C_CR2_START | I2C_CR2_AUTOEND);
    ASSERT_TRUE(I2C1->ISR & I2C_ISR_RXNE);
    EXPECT_EQ(I2C1->RXDR, 0x42u);
    EXPECT_TRUE(I2C1->ISR & I2C_ISR_STOPF);
    EXPECT_FALSE(I2C1->ISR & I2C_ISR_BUSY);

    std::vector<SimI2cLogEntry> log(sim_i2c_log(nullptr, 0));
    sim_i2c_log(log.data(), log.size());
    int starts = 0;
    for (const SimI2cLogEntry& e : log)
        starts += e.kind == SimI2cLogChunk && e.start && e.address == 0x21;
    EXPECT_GE(starts, 2);
    i2c_clock(false);
    sim_i2c_detach(0x21);
}

TEST(FlashModel, AWrongKeyLocksUntilReset) {
    EXPECT_TRUE(FLASH->NSCR & FLASH_NSCR_LOCK);
    FLASH->NSKEYR = FLASH_KEY1;
    FLASH->NSKEYR = FLASH_KEY2;
    EXPECT_FALSE(FLASH->NSCR & FLASH_NSCR_LOCK);
    FLASH->OPTR = 0;
    EXPECT_TRUE(FLASH->NSSR & FLASH_NSSR_OPTWERR) << "option bytes still locked";
    FLASH->NSSR = FLASH_NSSR_OPTWERR;
    FLASH->NSCR = FLASH_NSCR_LOCK;
    FLASH->NSKEYR = 0x12345678u;
    FLASH->NSKEYR = FLASH_KEY1;
    FLASH->NSKEYR = FLASH_KEY2;
    EXPECT_TRUE(FLASH->NSCR & FLASH_NSCR_LOCK);
}

TEST(FlashModel, OtpWritesOutsideProgrammingAreRefused) {
    const uint32_t before = FLASH_OTP_WORD(FLASH_OTP_BASE + 32);
    FLASH_OTP_WORD(FLASH_OTP_BASE + 32) = 0;
    EXPECT_EQ((uint32_t)FLASH_OTP_WORD(FLASH_OTP_BASE + 32), before);
    EXPECT_TRUE(FLASH->NSSR & FLASH_NSSR_PGSERR);
    FLASH->NSSR = FLASH_NSSR_PGSERR;
}

TEST(RtcModel, WritesNeedBackupDomainAccess) {
    sim_rcc.APB3ENR = sim_rcc.APB3ENR | (1u << 21);
    sim_rcc.APB3RSTR = sim_rcc.APB3RSTR & ~(1u << 21);
    PWR->DBPR = 0;
    TAMP->BKP1R = 0x55u;
    EXPECT_EQ((uint32_t)TAMP->BKP1R, 0u);
    PWR->DBPR = PWR_DBPR_DBP;
    TAMP->BKP1R = 0x55u;
    EXPECT_EQ((uint32_t)TAMP->BKP1R, 0x55u);
}

} // namespace
