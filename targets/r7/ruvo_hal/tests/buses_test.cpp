/* I2C1 and SPI1 over the bus models with device models attached. */

#include "hal_test.h"

#include <ruvo_hal.h>
#include <ruvo_hal_bus.h>
#include <ruvo_hal_clock.h>
#include <ruvo_hal_cortex.h>
#include <ruvo_hal_i2c.h>
#include <ruvo_hal_resources.h>
#include <ruvo_hal_spi.h>

#include <sim_buses.h>
#include <sim_chip.h>
#include <stm32u5xx.h>

#include <freertos_host.h>

#include <vector>

using hal_test::crashes;

namespace {

/* A register file: the first byte written selects the register, further bytes go there and
 * advance; reads continue from the selected register. */
struct RegisterFile {
    uint8_t regs[256] = {};
    // Eight bits wide, so the post-increment wraps from 255 to 0 and stays inside regs. The
    // 300-byte read below depends on it: its byte 256 comes from register 0 again.
    uint8_t pointer = 0;
    bool first = true;
    // A write start arms first, so the next byte selects a register. A read start leaves pointer
    // alone, which is how a register number sent in one transfer still applies to the read that
    // follows it.
    static bool start(void* context, bool read) {
        RegisterFile* self = static_cast<RegisterFile*>(context);
        self->first = !read;
        return true;
    }
    static bool write(void* context, uint8_t byte) {
        RegisterFile* self = static_cast<RegisterFile*>(context);
        if (self->first)
            self->pointer = byte;
        else
            self->regs[self->pointer++] = byte;
        self->first = false;
        return true;
    }
    static uint8_t read(void* context) {
        RegisterFile* self = static_cast<RegisterFile*>(context);
        return self->regs[self->pointer++];
    }
};

const SimI2cDevice register_file = {
    RegisterFile::start,
    RegisterFile::write,
    RegisterFile::read,
    nullptr,
};

// Both fixtures share this flag, so the early initialization runs once per process, whichever test
// comes first. A threadsafe death test re-executes the binary, so its child starts with false and
// brings the layer up for itself.
bool hal_ready = false;

void bring_up() {
    if (hal_ready)
        return;
    ruvo_hal_bus_init_early();
    ruvo_hal_cortex_init_early();
    ruvo_hal_clock_init_early();
    ruvo_hal_resources_init_early();
    ruvo_hal_clock_init();
    ruvo_hal_spi_config_init_early();
    ruvo_hal_i2c_init_early();
    hal_ready = true;
}

// The first call passes no buffer and only asks how many entries there are; the second fills a
// vector of that size. Call it after the transfers under test have ended, so that the count still
// holds for the copy.
std::vector<SimI2cLogEntry> i2c_log() {
    std::vector<SimI2cLogEntry> entries(sim_i2c_log(nullptr, 0));
    sim_i2c_log(entries.data(), entries.size());
    return entries;
}

class I2c : public testing::Test {
  protected:
    void SetUp() override {
        bring_up();
        // Each register gets a different value, so a read from the wrong offset shows up: register
        // 3 holds 3 ^ 0x5A = 0x59.
        for (int i = 0; i < 256; i++)
            device.regs[i] = (uint8_t)(i ^ 0x5A);
        sim_i2c_attach(0x29, &register_file, &device);
        // Cleared for each test, because the tests count chunks and look for refusals across the
        // whole log.
        sim_i2c_log_clear();
    }
    void TearDown() override {
        sim_i2c_detach(0x29);
        sim_i2c_set_stuck_busy(false);
    }
    RegisterFile device;
};

TEST_F(I2c, A300ByteReadIs255WithReloadThen45WithStop) {
    uint8_t data[300] = {};
    ruvo_hal_i2c_acquire(&ruvo_hal_i2c_handle_1);
    EXPECT_TRUE(READ_BIT(RCC->APB1ENR1, ruvo_hal_bus[RuvoHalBusI2C1])) << "clocked while held";
    // The driver takes the seven-bit address shifted left by one, 0x52 here, while the model is
    // attached under the plain 0x29.
    EXPECT_TRUE(ruvo_hal_i2c_read_mem(&ruvo_hal_i2c_handle_1, 0x29 << 1, 0, data, 300, 100));
    ruvo_hal_i2c_release(&ruvo_hal_i2c_handle_1);
    EXPECT_FALSE(READ_BIT(RCC->APB1ENR1, ruvo_hal_bus[RuvoHalBusI2C1]));

    // The expected value follows the wrap of the model's pointer: data[256] is register 0 again,
    // 0x5A, and the last byte, data[299], is register 43, 0x2B ^ 0x5A = 0x71.
    for (int i = 0; i < 300; i++)
        ASSERT_EQ(data[i], (uint8_t)((i & 0xFF) ^ 0x5A)) << i;

    std::vector<SimI2cLogEntry> chunks;
    for (const SimI2cLogEntry& e : i2c_log())
        if (e.kind == SimI2cLogChunk)
            chunks.push_back(e);
    // Must stop the test on a mismatch, since the lines below index all three chunks.
    ASSERT_EQ(chunks.size(), 3u);
    /* The register number, then the read. */
    EXPECT_EQ(chunks[0].nbytes, 1);
    EXPECT_FALSE(chunks[0].read);
    // The register number goes out as a transfer of its own that ends with STOP, so the read opens
    // with a fresh START and not a repeated one.
    EXPECT_TRUE(chunks[0].autoend);
    EXPECT_TRUE(chunks[1].read);
    EXPECT_TRUE(chunks[1].start);
    EXPECT_EQ(chunks[1].nbytes, 255);
    EXPECT_TRUE(chunks[1].reload);
    EXPECT_FALSE(chunks[1].autoend);
    EXPECT_FALSE(chunks[2].start) << "the second chunk continues without START";
    EXPECT_EQ(chunks[2].nbytes, 45);
    EXPECT_FALSE(chunks[2].reload);
    EXPECT_TRUE(chunks[2].autoend);
}

TEST_F(I2c, WritesReachTheRegisters) {
    ruvo_hal_i2c_acquire(&ruvo_hal_i2c_handle_1);
    EXPECT_TRUE(ruvo_hal_i2c_write_reg_8(&ruvo_hal_i2c_handle_1, 0x29 << 1, 0x10, 0xA5, 10));
    // One 16-bit write fills two registers, 0x12 at 0x20 and 0x34 at 0x21; reading 0x21 back
    // through the driver covers the low byte.
    EXPECT_TRUE(ruvo_hal_i2c_write_reg_16(&ruvo_hal_i2c_handle_1, 0x29 << 1, 0x20, 0x1234, 10));
    uint8_t value = 0;
    EXPECT_TRUE(ruvo_hal_i2c_read_reg_8(&ruvo_hal_i2c_handle_1, 0x29 << 1, 0x21, &value, 10));
    ruvo_hal_i2c_release(&ruvo_hal_i2c_handle_1);
    EXPECT_EQ(device.regs[0x10], 0xA5);
    EXPECT_EQ(device.regs[0x20], 0x12) << "high byte first";
    EXPECT_EQ(value, 0x34);
}

TEST_F(I2c, AnAbsentDeviceAnswersFalseInTimeAndTheBusWorksAfter) {
    uint8_t data[4];
    ruvo_hal_i2c_acquire(&ruvo_hal_i2c_handle_1);
    const uint64_t start = host_time_fine_ns();
    EXPECT_FALSE(ruvo_hal_i2c_read_mem(&ruvo_hal_i2c_handle_1, 0x6B << 1, 0, data, 4, 20));
    // The refusal itself has to end the call; waiting out the 20 ms timeout would also return
    // false but fail here.
    EXPECT_LT(host_time_fine_ns() - start, 20u * 1000000u);
    EXPECT_FALSE(ruvo_hal_i2c_tx(&ruvo_hal_i2c_handle_1, 0x6B << 1, data, 0, 20))
        << "a refused address with nothing to send is no success";
    ruvo_hal_i2c_release(&ruvo_hal_i2c_handle_1);

    bool nacked = false;
    // Looks for the refusal of 0x6B in the log, which tells an unanswered address from some other
    // reason for returning false.
    for (const SimI2cLogEntry& e : i2c_log())
        nacked |= e.kind == SimI2cLogNack && e.address == 0x6B;
    EXPECT_TRUE(nacked);

    ruvo_hal_i2c_acquire(&ruvo_hal_i2c_handle_1);
    EXPECT_TRUE(ruvo_hal_i2c_read_mem(&ruvo_hal_i2c_handle_1, 0x29 << 1, 3, data, 4, 20));
    ruvo_hal_i2c_release(&ruvo_hal_i2c_handle_1);
    EXPECT_EQ(data[0], 3 ^ 0x5A);
}

TEST_F(I2c, A400ByteWriteTakesItsFastModeBusTimeAndAShortTimeoutEndsIt) {
    /* About 419 kHz from the timing register and the 160 MHz kernel clock: 401 bytes and
     * START are 3619 clocks, 8.6 ms. */
    std::vector<uint8_t> data(400, 0x11);
    // The first byte selects register 0; the other 399 fill registers from there and wrap past
    // 255, so register 1 must end up as 0x11.
    data[0] = 0x00;
    ruvo_hal_i2c_acquire(&ruvo_hal_i2c_handle_1);
    const uint64_t start = host_time_fine_ns();
    EXPECT_TRUE(ruvo_hal_i2c_tx(&ruvo_hal_i2c_handle_1, 0x29 << 1, data.data(), 400, 50));
    const uint64_t took = host_time_fine_ns() - start;
    // The bound of 8.5 ms sits just under the computed 8.6 ms, so a model or driver that skips the
    // bus time fails.
    EXPECT_GE(took, 8500u * 1000u);
    EXPECT_LT(took, 50u * 1000000u);
    // In 4 ms at about 419 kHz fewer than 190 of the 401 bytes fit, at nine clocks each, so the
    // timeout has to strike in the middle of the data.
    EXPECT_FALSE(ruvo_hal_i2c_tx(&ruvo_hal_i2c_handle_1, 0x29 << 1, data.data(), 400, 4))
        << "the bus is slower than the timeout";
    ruvo_hal_i2c_release(&ruvo_hal_i2c_handle_1);
    EXPECT_EQ(device.regs[0x01], 0x11);
}

TEST_F(I2c, AStuckBusTimesOut) {
    sim_i2c_set_stuck_busy(true);
    uint8_t value;
    ruvo_hal_i2c_acquire(&ruvo_hal_i2c_handle_1);
    const uint64_t start = host_time_fine_ns();
    EXPECT_FALSE(ruvo_hal_i2c_read_reg_8(&ruvo_hal_i2c_handle_1, 0x29 << 1, 0, &value, 5));
    const uint64_t took = host_time_fine_ns() - start;
    ruvo_hal_i2c_release(&ruvo_hal_i2c_handle_1);
    // The lower bound shows that the driver waited its whole 5 ms before giving up. The upper one
    // is loose, to leave room for a busy host.
    EXPECT_GE(took, 5u * 1000000u);
    EXPECT_LT(took, 500u * 1000000u);
}

TEST_F(I2c, MisuseStopsTheSystem) {
    // Carries bus 1 and the real handle's callback, so neither of those can tell the two apart;
    // release has to notice that this is not the handle that acquired the bus.
    RuvoHalI2cBusHandle foreign = {&ruvo_hal_i2c_bus_1, ruvo_hal_i2c_handle_1.callback};
    EXPECT_EXIT(
        {
            ruvo_hal_i2c_acquire(&ruvo_hal_i2c_handle_1);
            ruvo_hal_i2c_release(&foreign);
        },
        crashes(),
        "ruvo_check failed"
    );
    // No acquire comes first: a transfer is refused unless the handle holds the bus. Each of these
    // statements runs in a child process, so a bus left held there does not reach the next case.
    EXPECT_EXIT(
        {
            uint8_t b = 0;
            ruvo_hal_i2c_tx(&ruvo_hal_i2c_handle_1, 0x29 << 1, &b, 1, 10);
        },
        crashes(),
        "ruvo_check failed"
    );
    // A zero timeout is refused even with the bus held. SPI differs: the transmits below pass 0
    // and succeed.
    EXPECT_EXIT(
        {
            uint8_t b = 0;
            ruvo_hal_i2c_acquire(&ruvo_hal_i2c_handle_1);
            ruvo_hal_i2c_tx(&ruvo_hal_i2c_handle_1, 0x29 << 1, &b, 1, 0);
        },
        crashes(),
        "ruvo_check failed"
    );
}

// bytes and dc grow together, so entry i of dc is the data/command level under which byte i was
// sent. cs_was_high stays set once a single byte has gone out without chip select low.
struct SpiCapture {
    std::vector<uint8_t> bytes;
    std::vector<int> dc;
    bool cs_was_high = false;
};

void capture(uint8_t byte, int dc_line, int cs_line, void* context) {
    SpiCapture* c = static_cast<SpiCapture*>(context);
    c->bytes.push_back(byte);
    c->dc.push_back(dc_line);
    c->cs_was_high |= cs_line != SimLineLow;
}

// Pointer subtraction counts whole port blocks, not bytes, so GPIOA gives 0. The result is a port
// index only while the port blocks lie back to back in memory.
uint32_t port_of(const GpioPin& pin) {
    return (uint32_t)(pin.port - GPIOA);
}

uint32_t pin_of(const GpioPin& pin) {
    return ruvo_hal_gpio_get_pin_num(&pin);
}

class Spi : public testing::Test {
  protected:
    void SetUp() override {
        bring_up();
        sim_spi_attach(
            capture,
            &got,
            (int)port_of(gpio_back_display_cs),
            (int)pin_of(gpio_back_display_cs),
            (int)port_of(gpio_back_display_dc),
            (int)pin_of(gpio_back_display_dc)
        );
        // The tests switch this line themselves, so it must be an output before they write it.
        // Chip select needs no such step, being driven since the early resource setup.
        ruvo_hal_gpio_init_simple(&gpio_back_display_dc, GpioModeOutputPushPull);
    }
    void TearDown() override {
        sim_spi_detach();
    }
    // Reads the line at the moment of the call, so it also covers the time before and after a
    // transfer, when capture is not called.
    SimLine cs() {
        return sim_gpio_line(port_of(gpio_back_display_cs), pin_of(gpio_back_display_cs));
    }
    SpiCapture got;
};

TEST_F(Spi, ChipSelectIsLowExactlyWhileTheHandleIsHeld) {
    EXPECT_EQ(cs(), SimLineHigh) << "driven high from the first stage on";
    ruvo_hal_spi_acquire(&ruvo_hal_spi_bus_handle_back_display);
    EXPECT_EQ(cs(), SimLineLow);
    /* Mode 3, master, transmit only. */
    EXPECT_TRUE(READ_BIT(SPI1->CFG2, SPI_CFG2_CPOL));
    EXPECT_TRUE(READ_BIT(SPI1->CFG2, SPI_CFG2_CPHA));
    EXPECT_TRUE(READ_BIT(SPI1->CFG2, SPI_CFG2_MASTER));
    EXPECT_EQ(READ_BIT(SPI1->CFG2, SPI_CFG2_COMM), SPI_DIRECTION_2LINES_TXONLY);

    EXPECT_EQ(sim_spi_clock_hz(), 80000000u) << "the 160 MHz kernel clock over 2";

    const uint8_t command[2] = {0xAE, 0xA0};
    ruvo_hal_gpio_write(&gpio_back_display_dc, false);
    EXPECT_TRUE(ruvo_hal_spi_bus_tx(&ruvo_hal_spi_bus_handle_back_display, command, 2, 0));
    const uint8_t pixels[3] = {0x12, 0x34, 0x56};
    // DC changes while the handle stays held, so the first transmit must have shifted out its last
    // byte before returning. Otherwise 0xA0 would be captured with DC at 1 and the sequence 0, 0,
    // 1, 1, 1 would not match.
    ruvo_hal_gpio_write(&gpio_back_display_dc, true);
    EXPECT_TRUE(ruvo_hal_spi_bus_tx(&ruvo_hal_spi_bus_handle_back_display, pixels, 3, 0));
    ruvo_hal_spi_release(&ruvo_hal_spi_bus_handle_back_display);
    EXPECT_EQ(cs(), SimLineHigh);
    EXPECT_FALSE(READ_BIT(RCC->APB2ENR, ruvo_hal_bus[RuvoHalBusSPI1])) << "unclocked after";

    EXPECT_EQ(got.bytes, (std::vector<uint8_t>{0xAE, 0xA0, 0x12, 0x34, 0x56}));
    EXPECT_EQ(got.dc, (std::vector<int>{0, 0, 1, 1, 1}));
    EXPECT_FALSE(got.cs_was_high);
}

TEST_F(Spi, APictureTakesItsBusTime) {
    /* 160 x 80 pixels of 4 bits: 6400 bytes, 0.64 ms at 80 MHz. */
    std::vector<uint8_t> picture(6400, 0x5A);
    ruvo_hal_spi_acquire(&ruvo_hal_spi_bus_handle_back_display);
    ruvo_hal_gpio_write(&gpio_back_display_dc, true);
    const uint64_t start = host_time_fine_ns();
    EXPECT_TRUE(ruvo_hal_spi_bus_tx(
        &ruvo_hal_spi_bus_handle_back_display, picture.data(), picture.size(), 0
    ));
    const uint64_t took = host_time_fine_ns() - start;
    ruvo_hal_spi_release(&ruvo_hal_spi_bus_handle_back_display);
    /* The fine clock keeps the host's real time, so only the lower bound is exact: a loaded or
     * instrumented host stretches the transfer. The clock's rate itself is checked by the chip
     * select's exact low time. */
    EXPECT_GE(took, 640u * 1000u);
    EXPECT_EQ(got.bytes.size(), 6400u);
}

TEST_F(Spi, MisuseStopsTheSystem) {
    const uint8_t byte = 0;
    // The bus is held and the pointer is valid, which leaves the length of zero as the reason for
    // the refusal.
    EXPECT_EXIT(
        {
            ruvo_hal_spi_acquire(&ruvo_hal_spi_bus_handle_back_display);
            ruvo_hal_spi_bus_tx(&ruvo_hal_spi_bus_handle_back_display, &byte, 0, 0);
        },
        crashes(),
        "ruvo_check failed"
    );
    EXPECT_EXIT(
        ruvo_hal_spi_bus_tx(&ruvo_hal_spi_bus_handle_back_display, &byte, 1, 0),
        crashes(),
        "ruvo_check failed"
    );
    EXPECT_EXIT(ruvo_hal_spi_acquire(nullptr), crashes(), "ruvo_check failed");
}

} // namespace
