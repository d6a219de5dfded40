/* The bus, clock, random and flash models at register level, as the hardware layer sees them. */

#include <sim_buses.h>
#include <sim_chip.h>
#include <stm32u5xx.h>

#include <freertos_host.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

// The same bit position serves the clock enable and the reset register.
const uint32_t kI2c1Gate = 1u << 21;

/* SCL PB8 and SDA PB9: alternate function 4, open-drain or push-pull. */
void i2c_pins(bool open_drain) {
    // MODER has two bits per pin, so pin 9 uses bits 18 and 19, and 2 selects the alternate
    // function. AFR[1] starts at pin 8 with four bits per pin, so pin 9 gets 4 << 4. Other pins
    // keep their settings.
    for (uint32_t pin : {8u, 9u}) {
        GPIOB->MODER = (GPIOB->MODER & ~(3u << (2 * pin))) | (2u << (2 * pin));
        GPIOB->OTYPER = open_drain ? (GPIOB->OTYPER | 1u << pin) : (GPIOB->OTYPER & ~(1u << pin));
        GPIOB->AFR[1] = (GPIOB->AFR[1] & ~(0xFu << (4 * (pin - 8)))) | (4u << (4 * (pin - 8)));
    }
}

// Turning on enables the clock before releasing reset, and sets the pins to open-drain. Turning
// off asserts reset while the clock still runs, so the next test starts from reset values.
void i2c_clock(bool on) {
    if (on) {
        sim_rcc.APB1ENR1 = sim_rcc.APB1ENR1 | kI2c1Gate;
        sim_rcc.APB1RSTR1 = sim_rcc.APB1RSTR1 & ~kI2c1Gate;
        i2c_pins(true);
    } else {
        sim_rcc.APB1RSTR1 = sim_rcc.APB1RSTR1 | kI2c1Gate;
        sim_rcc.APB1ENR1 = sim_rcc.APB1ENR1 & ~kI2c1Gate;
    }
}

// A scripted I2C device. The callbacks are static and find their object through the context
// pointer given at attach, so the object must live until the detach.
struct Echo {
    std::vector<uint8_t> written;
    bool refuse_data = false;
    static bool start(void*, bool) {
        return true;
    }
    static bool write(void* context, uint8_t byte) {
        Echo* self = static_cast<Echo*>(context);
        // Recorded before the answer, so a refused byte still shows up in the list.
        self->written.push_back(byte);
        return !self->refuse_data;
    }
    static uint8_t read(void*) {
        return 0x42;
    }
};

const SimI2cDevice echo_device = {Echo::start, Echo::write, Echo::read, nullptr};

/* Waits on the fine clock (bounded) until one of `flags` shows in ISR. */
uint32_t wait_isr(uint32_t flags, uint64_t bound_ms = 100) {
    // The flags are read once before the clock is checked, so one that is already up returns at
    // once. On timeout the last ISR value comes back without the flag, which is why callers test
    // the result again.
    const uint64_t until = host_time_fine_ns() + bound_ms * 1000000u;
    uint32_t isr = I2C1->ISR;
    while (!(isr & flags) && host_time_fine_ns() < until)
        isr = I2C1->ISR;
    return isr;
}

// The 7-bit address goes in one place up, above the bit unused in this mode: 0x21 becomes 0x42.
// The byte count is not limited, so it must fit its eight-bit field.
uint32_t cr2(uint8_t address7, bool read, uint32_t nbytes, uint32_t extra) {
    return ((uint32_t)address7 << 1) | (read ? I2C_CR2_RD_WRN : 0) |
           (nbytes << I2C_CR2_NBYTES_Pos) | extra;
}

TEST(I2cModel, AnAbsentDeviceGivesNackAndStop) {
    i2c_clock(true);
    I2C1->CR1 = I2C_CR1_PE;
    I2C1->CR2 = cr2(0x33, false, 1, I2C_CR2_START | I2C_CR2_AUTOEND);
    wait_isr(I2C_ISR_STOPF);
    // One comparison over three bits: both flags must be up and BUSY must already be down.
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
    // Two bytes are announced but the device refuses the first, so a second TXIS would mean the
    // model went on after the NACK.
    I2C1->CR2 = cr2(0x21, false, 2, I2C_CR2_START | I2C_CR2_AUTOEND);
    ASSERT_TRUE(wait_isr(I2C_ISR_TXIS) & I2C_ISR_TXIS);
    I2C1->TXDR = 0x99;
    EXPECT_TRUE(wait_isr(I2C_ISR_NACKF) & I2C_ISR_NACKF);
    EXPECT_TRUE(I2C1->ISR & I2C_ISR_STOPF);
    EXPECT_FALSE(I2C1->ISR & I2C_ISR_TXIS) << "no more bytes asked for";
    EXPECT_EQ(echo.written, std::vector<uint8_t>{0x99});

    /* Off and in reset: the configuration is gone. */
    i2c_clock(false);
    // Only the off and on cycle lies between the earlier setup and these checks, so zeros here
    // come from the reset and not from ICR or a new write.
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
    // Without AUTOEND the transfer ends in TC rather than STOPF, and the bus stays held until
    // software decides.
    I2C1->CR2 = cr2(0x21, false, 1, I2C_CR2_START);
    ASSERT_TRUE(wait_isr(I2C_ISR_TXIS) & I2C_ISR_TXIS);
    I2C1->TXDR = 0x05;
    EXPECT_TRUE(wait_isr(I2C_ISR_TC) & I2C_ISR_TC);
    EXPECT_TRUE(I2C1->ISR & I2C_ISR_BUSY) << "the bus is kept";
    // START while the bus is held makes a repeated start, now in the read direction; AUTOEND lets
    // this second part finish with a STOP.
    I2C1->CR2 = cr2(0x21, true, 1, I2C_CR2_START | I2C_CR2_AUTOEND);
    ASSERT_TRUE(wait_isr(I2C_ISR_RXNE) & I2C_ISR_RXNE);
    EXPECT_EQ(I2C1->RXDR, 0x42u);
    EXPECT_TRUE(wait_isr(I2C_ISR_STOPF) & I2C_ISR_STOPF);
    EXPECT_FALSE(I2C1->ISR & I2C_ISR_BUSY);

    // Called without a buffer, the log function returns the number of entries; that sizes the
    // vector for the second call.
    std::vector<SimI2cLogEntry> log(sim_i2c_log(nullptr, 0));
    sim_i2c_log(log.data(), log.size());
    int starts = 0;
    for (const SimI2cLogEntry& e : log)
        starts += e.kind == SimI2cLogChunk && e.start && e.address == 0x21;
    EXPECT_GE(starts, 2);
    i2c_clock(false);
    sim_i2c_detach(0x21);
}

TEST(I2cModel, EachByteTakesNineClocksOfTheTimingRegistersRateAndFlagsWaitForIt) {
    Echo echo;
    sim_i2c_attach(0x21, &echo_device, &echo);
    i2c_clock(true);
    /* 4 MHz kernel clock after reset; PRESC 0, SCLL 7, SCLH 7: 16 + 4 clocks + 100 ns rise. */
    I2C1->TIMINGR = 0x00000707u;
    // (7 + 1) + (7 + 1) + 4 = 20 clocks of 250 ns, plus 100 ns: 5100 ns per bit.
    const uint64_t period_ns = 20 * 250 + 100;
    I2C1->CR1 = I2C_CR1_PE;
    const uint64_t start = host_time_fine_ns();
    I2C1->CR2 = cr2(0x21, false, 2, I2C_CR2_START | I2C_CR2_AUTOEND);
    ASSERT_TRUE(wait_isr(I2C_ISR_TXIS) & I2C_ISR_TXIS);
    // One period for START and nine for the address with its acknowledge: 10 x 5100 ns = 51 us.
    // Only a lower bound is checked, since a busy host may add delay.
    EXPECT_GE(host_time_fine_ns() - start, 10 * period_ns) << "START and the address";
    I2C1->TXDR = 0x01;
    EXPECT_FALSE(I2C1->ISR & I2C_ISR_TXIS) << "the byte is still on the wire";
    ASSERT_TRUE(wait_isr(I2C_ISR_TXIS) & I2C_ISR_TXIS);
    I2C1->TXDR = 0x02;
    ASSERT_TRUE(wait_isr(I2C_ISR_STOPF) & I2C_ISR_STOPF);
    // START plus three groups of nine clocks (address and two bytes): 1 + 27 = 28 periods, or
    // 142.8 us.
    EXPECT_GE(host_time_fine_ns() - start, 28 * period_ns);
    EXPECT_EQ(echo.written, (std::vector<uint8_t>{0x01, 0x02}));
    I2C1->ICR = I2C_ICR_STOPCF;

    /* Faster than Fast-mode Plus (7 clocks of HSI16 and the rise): no device answers. */
    I2C1->CR1 = 0;
    // SCLL 1 and SCLH 0 give 2 + 1 + 4 = 7 clocks of 62.5 ns, plus 100 ns: 537.5 ns, about 1.86
    // MHz against the 1 MHz of Fast-mode Plus.
    I2C1->TIMINGR = 0x00000001u;
    sim_rcc.CCIPR1 = (sim_rcc.CCIPR1 & ~RCC_CCIPR1_I2C1SEL) | (2u << RCC_CCIPR1_I2C1SEL_Pos);
    I2C1->CR1 = I2C_CR1_PE;
    I2C1->CR2 = cr2(0x21, false, 1, I2C_CR2_START | I2C_CR2_AUTOEND);
    EXPECT_TRUE(wait_isr(I2C_ISR_NACKF) & I2C_ISR_NACKF);
    // The clock selection lives in the RCC, which i2c_clock does not restore, so it is put back
    // here for later tests.
    sim_rcc.CCIPR1 = sim_rcc.CCIPR1 & ~RCC_CCIPR1_I2C1SEL;
    i2c_clock(false);
    sim_i2c_detach(0x21);
}

TEST(I2cModel, WithoutOpenDrainLinesStartNeverLeaves) {
    Echo echo;
    sim_i2c_attach(0x21, &echo_device, &echo);
    i2c_clock(true);
    // Must follow i2c_clock(true), which sets the pins to open-drain.
    i2c_pins(false);
    I2C1->CR1 = I2C_CR1_PE;
    // Emptied just before START, so a count of 0 below speaks for this attempt alone.
    sim_i2c_log_clear();
    I2C1->CR2 = cr2(0x21, false, 1, I2C_CR2_START | I2C_CR2_AUTOEND);
    // This wait is expected to run out, hence the short bound of 5 ms.
    const uint32_t isr = wait_isr(I2C_ISR_TXIS | I2C_ISR_NACKF | I2C_ISR_STOPF, 5);
    EXPECT_EQ(isr & (I2C_ISR_TXIS | I2C_ISR_NACKF | I2C_ISR_STOPF), 0u);
    EXPECT_TRUE(isr & I2C_ISR_BUSY);
    EXPECT_EQ(sim_i2c_log(nullptr, 0), 0u) << "no START on the wire";
    /* A software reset lets go; with the lines right the bus works. */
    I2C1->CR1 = 0;
    EXPECT_FALSE(I2C1->ISR & I2C_ISR_BUSY);
    i2c_pins(true);
    I2C1->CR1 = I2C_CR1_PE;
    I2C1->CR2 = cr2(0x21, false, 1, I2C_CR2_START | I2C_CR2_AUTOEND);
    EXPECT_TRUE(wait_isr(I2C_ISR_TXIS) & I2C_ISR_TXIS);
    i2c_clock(false);
    sim_i2c_detach(0x21);
}

// Collects what the simulated panel receives; the context is the vector of the current case.
void spi_got(uint8_t byte, int, int, void* context) {
    static_cast<std::vector<uint8_t>*>(context)->push_back(byte);
}

TEST(SpiModel, ThePanelSeesTheWireAsAnEightBitMsbFirstRisingEdgeReceiver) {
    const uint32_t kSpi1Gate = 1u << 12;
    struct Case {
        const char* what;
        uint32_t cfg2;
        uint32_t dsize;
        // Bits per frame less one, as DSIZE stores it: 7 means 8 bits.
        std::vector<uint32_t> frames;
        std::vector<uint8_t> seen;
    };
    const uint32_t master = SPI_CFG2_MASTER;
    // The expected bytes follow from the bit stream. LSB first turns 0x12 (00010010) into
    // 01001000, or 0x48, while 0xA5 reads the same both ways. Mode 1 shifts the stream one bit
    // later: 0x12 0xA5 becomes 0x09 0x52, with a leading 0 and the final 1 lost. 16-bit frames put
    // a zero byte before each value. 4-bit frames send only the low nibbles, 2 and 5, which join
    // into 0x25.
    const std::vector<Case> cases = {
        {"mode 3", master | SPI_CFG2_CPOL | SPI_CFG2_CPHA, 7, {0x12, 0xA5}, {0x12, 0xA5}},
        {"mode 0", master, 7, {0x12, 0xA5}, {0x12, 0xA5}},
        {"least significant bit first", master | SPI_CFG2_CPOL | SPI_CFG2_CPHA |
             SPI_CFG2_LSBFRST, 7, {0x12, 0xA5}, {0x48, 0xA5}},
        {"mode 1: sampled a bit late", master | SPI_CFG2_CPHA, 7, {0x12, 0xA5}, {0x09, 0x52}},
        {"16-bit frames", master | SPI_CFG2_CPOL | SPI_CFG2_CPHA, 15, {0x12, 0xA5},
         {0x00, 0x12, 0x00, 0xA5}},
        {"4-bit frames", master | SPI_CFG2_CPOL | SPI_CFG2_CPHA, 3, {0x12, 0xA5}, {0x25}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> seen;
        sim_spi_attach(spi_got, &seen, -1, 0, -1, 0);
        sim_rcc.APB2ENR = sim_rcc.APB2ENR | kSpi1Gate;
        SPI1->CFG1 = (SPI1->CFG1 & ~SPI_CFG1_DSIZE) | c.dsize;
        SPI1->CFG2 = c.cfg2;
        SPI1->CR1 = SPI_CR1_SPE;
        // The transfer is started by a second write, because on the chip CSTART takes effect only
        // once SPE is set.
        SPI1->CR1 = SPI_CR1_SPE | SPI_CR1_CSTART;
        for (uint32_t frame : c.frames)
            SPI1->TXDR = frame;
        // Compared without a wait, so the bytes must have arrived by the time the last TXDR write
        // returns.
        EXPECT_EQ(seen, c.seen);
        SPI1->CR1 = 0;
        // The reset pulse comes while the clock is still on, so no setting of one case reaches the
        // next.
        sim_rcc.APB2RSTR = sim_rcc.APB2RSTR | kSpi1Gate;
        sim_rcc.APB2RSTR = sim_rcc.APB2RSTR & ~kSpi1Gate;
        sim_rcc.APB2ENR = sim_rcc.APB2ENR & ~kSpi1Gate;
        sim_spi_detach();
    }
}

TEST(FlashModel, AWrongKeyLocksUntilReset) {
    EXPECT_TRUE(FLASH->NSCR & FLASH_NSCR_LOCK);
    FLASH->NSKEYR = FLASH_KEY1;
    FLASH->NSKEYR = FLASH_KEY2;
    EXPECT_FALSE(FLASH->NSCR & FLASH_NSCR_LOCK);
    // Unlocking NSCR does not open the option bytes, which have a lock of their own; the write
    // must end in an error flag.
    FLASH->OPTR = 0;
    EXPECT_TRUE(FLASH->NSSR & FLASH_NSSR_OPTWERR) << "option bytes still locked";
    FLASH->NSSR = FLASH_NSSR_OPTWERR;
    FLASH->NSCR = FLASH_NSCR_LOCK;
    // After one wrong key even the right pair in the right order no longer unlocks, so code that
    // needs an unlocked flash cannot follow in this run without a reset.
    FLASH->NSKEYR = 0x12345678u;
    FLASH->NSKEYR = FLASH_KEY1;
    FLASH->NSKEYR = FLASH_KEY2;
    EXPECT_TRUE(FLASH->NSCR & FLASH_NSCR_LOCK);
}

TEST(FlashModel, OtpWritesOutsideProgrammingAreRefused) {
    // Compared with the earlier content rather than a fixed value, so the test does not depend on
    // what the OTP word holds.
    const uint32_t before = FLASH_OTP_WORD(FLASH_OTP_BASE + 32);
    FLASH_OTP_WORD(FLASH_OTP_BASE + 32) = 0;
    EXPECT_EQ((uint32_t)FLASH_OTP_WORD(FLASH_OTP_BASE + 32), before);
    EXPECT_TRUE(FLASH->NSSR & FLASH_NSSR_PGSERR);
    FLASH->NSSR = FLASH_NSSR_PGSERR;
}

TEST(RtcModel, WritesNeedBackupDomainAccess) {
    sim_rcc.APB3ENR = sim_rcc.APB3ENR | (1u << 21);
    sim_rcc.APB3RSTR = sim_rcc.APB3RSTR & ~(1u << 21);
    // The same write is tried with DBP off and then on, so the access bit is the only difference
    // between the dropped and the kept value.
    PWR->DBPR = 0;
    TAMP->BKP1R = 0x55u;
    EXPECT_EQ((uint32_t)TAMP->BKP1R, 0u);
    PWR->DBPR = PWR_DBPR_DBP;
    TAMP->BKP1R = 0x55u;
    EXPECT_EQ((uint32_t)TAMP->BKP1R, 0x55u);
}

} // namespace
