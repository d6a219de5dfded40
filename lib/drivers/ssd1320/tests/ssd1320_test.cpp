/* The controller driver against the back panel model on the SPI1 model. The kernel is not
 * started: the driver's waits spin on the cycle counter, as before the scheduler runs. */

#include "ssd1320.h"

#include <back_display_panel.h>

#include <log.h>
#include <ruvo_hal_bus.h>
#include <ruvo_hal_clock.h>
#include <ruvo_hal_cortex.h>
#include <ruvo_hal_gpio.h>
#include <ruvo_hal_resources.h>

#include <freertos_host.h>
#include <sim_chip.h>

#include <gtest/gtest.h>

#include <stdio.h>

#include <atomic>
#include <cmath>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The exit status expected of the child process when a ruvo_check fails, for use with EXPECT_EXIT.
testing::ExitedWithCode crashes() {
    return testing::ExitedWithCode(70);
}

// Asks twice: the first call, without a buffer, only gives the number of recorded bytes, and the
// second fills a vector of that size.
std::vector<BackPanelByte> recorded() {
    std::vector<BackPanelByte> bytes(back_display_panel_recorded(nullptr, 0));
    back_display_panel_recorded(bytes.data(), bytes.size());
    return bytes;
}

/* Command bytes only, failing on any data byte. */
Bytes commands_of(const std::vector<BackPanelByte>& bytes) {
    Bytes out;
    for (const BackPanelByte& b : bytes) {
        EXPECT_FALSE(b.data) << "data byte 0x" << std::hex << (int)b.byte;
        out.push_back(b.byte);
    }
    return out;
}

/* Chip-select spans: one per bus acquire. */
std::atomic<int> selections{0};

// Counts falls of port 0, pin 6. The last level is kept between calls, so a repeated low is not
// taken for a new selection.
void on_cs(uint32_t port, uint32_t pin, SimLine line, int, uint64_t, void*) {
    static SimLine last = SimLineHigh;
    if (port == 0 && pin == 6) {
        if (line == SimLineLow && last != SimLineLow)
            selections++;
        last = line;
    }
}

// Gives each test a reset panel, a running recording and a selection count of zero. The driver is
// not initialised here, so a test that needs ssd1320_init calls it itself.
class Ssd1320 : public testing::Test {
  protected:
    void SetUp() override {
        back_display_panel_reset();
        back_display_panel_record(true);
        selections = 0;
    }
    void TearDown() override {
        back_display_panel_record(false);
    }
};

TEST_F(Ssd1320, InitSendsTheTableEntryByEntryThenClearsAndLightsThePanel) {
    const uint64_t start_ns = host_time_fine_ns();
    ssd1320_init();
    const uint64_t took_ns = host_time_fine_ns() - start_ns;
    const std::vector<BackPanelByte> bytes = recorded();

    /* The table's command bytes, each entry without its length byte. */
    const Bytes table_commands = {0xAE, 0xD5, 0x22, 0xA8, 0x4F, 0xD3, 0x78, 0xA2, 0x00, 0xA1,
                                  0xC0, 0xDA, 0x32, 0x81, 0x27, 0xBC, 0x10, 0xD9, 0x42, 0xDB,
                                  0x30, 0xAD, 0x10, 0xD8, 0xD5, 0xF0, 0x21, 0xBE, 0x00, 0x02,
                                  0x04, 0x06, 0x09, 0x0D, 0x11, 0x15, 0x19, 0x1E, 0x24, 0x2A,
                                  0x31, 0x38, 0x3F, 0x20, 0x00, 0xA4, 0xA6};
    const Bytes window = {0x21, 0x00, 0x4F, 0x22, 0x00, 0x9F};
    // 47 command bytes from the table, 6 for the window, 6400 zeros and the final panel-on
    // command: 6454 bytes. The parts are then checked in that order, with `at` as the start of the
    // next one.
    ASSERT_EQ(bytes.size(), table_commands.size() + window.size() + 6400 + 1);
    size_t at = 0;
    EXPECT_EQ(
        commands_of({bytes.begin(), bytes.begin() + (long)table_commands.size()}), table_commands
    );
    at += table_commands.size();
    EXPECT_EQ(commands_of({bytes.begin() + (long)at, bytes.begin() + (long)(at + 6)}), window);
    at += 6;
    for (size_t i = 0; i < 6400; i++) {
        // ASSERT rather than EXPECT, so a wrong transfer stops at its first bad byte instead of
        // reporting thousands.
        ASSERT_TRUE(bytes[at + i].data) << i;
        ASSERT_EQ(bytes[at + i].byte, 0) << i;
    }
    at += 6400;
    EXPECT_FALSE(bytes[at].data);
    EXPECT_EQ(bytes[at].byte, 0xAF);

    /* 18 table entries, the clear, the panel on: one bus span each. */
    EXPECT_EQ(selections.load(), 20);
    /* Waits of 1, 5 and 10 ms at least. */
    EXPECT_GE(took_ns, 16000000u);

    BackPanelState s;
    back_display_panel_state(&s);
    EXPECT_TRUE(s.supply_on);
    EXPECT_TRUE(s.lit);
    EXPECT_EQ(s.multiplex, 80);
    EXPECT_EQ(s.offset, 120);
    EXPECT_TRUE(s.segment_remap);
    EXPECT_EQ(s.contrast, 0x27);

    /* The first frame shows at once, the right way round. */
    Bytes frame(SSD1320_FRAME_SIZE);
    // A row is 80 bytes, so each row starts 561 higher than the one before, 49 modulo 256, and all
    // 80 rows differ. Without the i / 80 term, row 16 would repeat row 0 and a shift by 16 rows
    // would go unseen.
    for (size_t i = 0; i < frame.size(); i++)
        frame[i] = (uint8_t)(i * 7 + i / 80);
    // Starts a new recording, so that the bytes of the init do not count towards the draw.
    back_display_panel_record(true);
    selections = 0;
    ssd1320_draw(frame.data());
    EXPECT_EQ(selections.load(), 1);
    const std::vector<BackPanelByte> draw = recorded();
    ASSERT_EQ(draw.size(), 6u + 6400u);
    EXPECT_EQ(commands_of({draw.begin(), draw.begin() + 6}), window);
    std::vector<uint8_t> pixels(160 * 80);
    back_display_panel_picture(pixels.data());
    for (int y = 0; y < 80; y++)
        for (int x = 0; x < 160; x++) {
            const uint8_t b = frame[y * 80 + x / 2];
            // The even pixel is in the low half of the byte, the odd one in the high half. The
            // byte 0x31 gives level 1 on the left and 3 on the right, shown as 17 and 51, since 15
            // * 17 = 255.
            const uint8_t level = (x & 1) ? b >> 4 : b & 0x0F;
            ASSERT_EQ(pixels[y * 160 + x], level * 17) << x << "," << y;
        }

    /* The glass lights each level for its pulse of the table (out of 63 clocks) at the init
     * contrast's current, (0x27 + 1) / 256; levels 0 and 1 both stay dark. */
    const uint8_t pulses[16] = {0,    0x00, 0x02, 0x04, 0x06, 0x09, 0x0D, 0x11,
                                0x15, 0x19, 0x1E, 0x24, 0x2A, 0x31, 0x38, 0x3F};
    // Converts linear light from 0 to 1 into an 8-bit sRGB grey. Level 15 at contrast 0x27 is 63 /
    // 63 * 40 / 256 = 0.156, which becomes 110.
    const auto srgb = [](double y) {
        const double v = y <= 0.0031308 ? 12.92 * y : 1.055 * pow(y, 1.0 / 2.4) - 0.055;
        return (uint8_t)lround(v * 255.0);
    };
    // The first round uses the contrast left by the init table, without sending it again; the
    // second proves that the command changes the brightness.
    for (uint8_t contrast : {(uint8_t)0x27, (uint8_t)118}) {
        if (contrast != 0x27)
            ssd1320_set_contrast(contrast);
        uint8_t greys[16];
        back_display_panel_glass_greys(greys);
        for (int v = 0; v < 16; v++)
            EXPECT_EQ(greys[v], srgb(pulses[v] / 63.0 * (contrast + 1) / 256))
                << "level " << v << " at contrast " << (int)contrast;
    }
}

TEST_F(Ssd1320, SingleCommands) {
    struct Case {
        const char* name;
        // A plain function pointer is enough, as the lambdas below capture nothing.
        void (*call)();
        Bytes sent;
    };
    const std::vector<Case> cases = {
        {"sleep", [] { ssd1320_sleep_mode(true); }, {0xAE}},
        {"wake", [] { ssd1320_sleep_mode(false); }, {0xAF}},
        {"contrast 255", [] { ssd1320_set_contrast(255); }, {0x81, 0xFF}},
        {"contrast 0", [] { ssd1320_set_contrast(0); }, {0x81, 0x00}},
    };
    for (const Case& c : cases) {
        // Restarted for each case, so only the bytes of this one call are compared.
        back_display_panel_record(true);
        selections = 0;
        c.call();
        EXPECT_EQ(commands_of(recorded()), c.sent) << c.name;
        EXPECT_EQ(selections.load(), 1) << c.name;
    }
    ssd1320_set_contrast(0x42);
    BackPanelState s;
    back_display_panel_state(&s);
    EXPECT_EQ(s.contrast, 0x42);
}

TEST_F(Ssd1320, ClearZeroesTheFrameInThirtyTwoByteTransfers) {
    // Fills the memory with a non-zero pattern first; otherwise the zeros left by the panel reset
    // could hide a clear that writes nothing.
    Bytes frame(SSD1320_FRAME_SIZE, 0x77);
    ssd1320_draw(frame.data());
    back_display_panel_record(true);
    ssd1320_clear();
    const std::vector<BackPanelByte> bytes = recorded();
    ASSERT_EQ(bytes.size(), 6u + 6400u);
    std::vector<uint8_t> ram(BACK_PANEL_RAM_ROWS * BACK_PANEL_RAM_BYTES);
    back_display_panel_ram(ram.data());
    for (size_t i = 0; i < SSD1320_FRAME_SIZE; i++)
        ASSERT_EQ(ram[i], 0) << i;
}

TEST_F(Ssd1320, TableWalker) {
    struct Case {
        const char* name;
        Bytes table;
        // Lets a case claim fewer bytes than it has, to test the bound itself and not the end
        // byte.
        size_t length; /* 0: the table's size */
        bool crash;
        Bytes sent;
        std::vector<int> spans; /* bytes per command transfer */
    };
    // The largest entry allowed: length byte 15, then 16 command bytes, 0xBE followed by 1 to 15,
    // then the end byte.
    Bytes longest = {15};
    for (int i = 0; i < 16; i++)
        longest.push_back((uint8_t)(i == 0 ? 0xBE : i));
    longest.push_back(0xFF);
    // What the panel should receive: the table without its length byte and its end byte.
    Bytes longest_sent(longest.begin() + 1, longest.end() - 1);
    // One byte more than the command buffer holds, so the walker must stop before it copies the
    // entry.
    Bytes too_long = {16};
    for (int i = 0; i < 17; i++)
        too_long.push_back(0xE3);
    too_long.push_back(0xFF);
    // Traced for "wait then command": the wait moves the offset from 0 to 2, the two-byte command
    // moves it to 5, and 0xFF there ends the walk. In "no end byte" the offset goes 0, 2, 4 and
    // meets the table length, which stops the system.
    const std::vector<Case> cases = {
        {"end at once", {0xFF}, 0, false, {}, {}},
        {"wait then command", {0xFE, 3, 1, 0x81, 0x10, 0xFF}, 0, false, {0x81, 0x10}, {2}},
        {"entries apart", {0, 0xAE, 0, 0xAF, 0xFF}, 0, false, {0xAE, 0xAF}, {1, 1}},
        {"sixteen bytes", longest, 0, false, longest_sent, {16}},
        {"seventeen bytes", too_long, 0, true, {}, {}},
        {"no end byte", {0, 0xAE, 0, 0xAF}, 0, true, {}, {}},
        {"entry beyond the length", {1, 0x81, 0x10, 0xFF}, 2, true, {}, {}},
        {"wait beyond the length", {0xFE}, 0, true, {}, {}},
        /* Whatever follows the end byte is never read. */
        {"stops at the end byte", {0, 0xAE, 0xFF, 16, 0}, 0, false, {0xAE}, {1}},
    };
    for (const Case& c : cases) {
        const size_t length = c.length ? c.length : c.table.size();
        if (c.crash) {
            // The walk runs in a child process, so whatever it sends before stopping does not
            // reach this process's panel model; that is why the case ends here without comparing
            // bytes.
            EXPECT_EXIT(
                ssd1320_send_init_sequence(c.table.data(), length), crashes(), "ruvo_check failed"
            ) << c.name;
            continue;
        }
        back_display_panel_record(true);
        selections = 0;
        ssd1320_send_init_sequence(c.table.data(), length);
        EXPECT_EQ(commands_of(recorded()), c.sent) << c.name;
        // One chip-select span per command entry: waits and the end byte must not touch the bus.
        EXPECT_EQ(selections.load(), (int)c.spans.size()) << c.name;
    }
    /* The wait entry waits its milliseconds. */
    const Bytes wait = {0xFE, 20, 0xFF};
    const uint64_t start_ns = host_time_fine_ns();
    ssd1320_send_init_sequence(wait.data(), wait.size());
    EXPECT_GE(host_time_fine_ns() - start_ns, 20000000u);
}

TEST(Ssd1320Table, IsSixtySixBytesEndingInTheEndByte) {
    // 18 length bytes, 47 command bytes and the end byte make 66.
    EXPECT_EQ(sizeof(display_init_table_ssd1320), 66u);
    EXPECT_EQ(display_init_table_ssd1320[65], SSD1320_TABLE_END);
}

} // namespace

// Brings up the simulated chip once for all tests: the early hardware set-up, then the clock, the
// SPI configuration and the panel model, which must be running before the first test resets it.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // This style starts the test program afresh for each death test, so the set-up below runs in
    // the child too, instead of a fork inheriting a process with threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ruvo_log_init();
    ruvo_hal_bus_init_early();
    ruvo_hal_cortex_init_early();
    ruvo_hal_clock_init_early();
    ruvo_hal_resources_init_early();
    ruvo_hal_clock_init();
    ruvo_hal_spi_config_init_early();
    /* The pin the driver configures in its init; the tests before init need it too. */
    ruvo_hal_gpio_init(&gpio_back_display_dc, GpioModeOutputPushPull, GpioPullUp, GpioSpeedMedium);
    // Registered once for the whole run; the fixture zeroes the count it feeds before each test.
    sim_gpio_add_listener(on_cs, nullptr);
    char error[128];
    // Without the panel model no test can say anything, so the reason is printed and the run fails
    // at once.
    if (!back_display_panel_start(error, sizeof(error))) {
        fprintf(stderr, "%s\n", error);
        return 1;
    }
    back_display_panel_fr_stop();
    // The result is kept so that the panel model can be stopped before the program ends.
    const int result = RUN_ALL_TESTS();
    back_display_panel_stop();
    return result;
}
