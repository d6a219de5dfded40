/* The back display's controller model over the SPI1 model, fed through the hardware layer's bus
 * as the firmware feeds it. */

#include "back_display_panel.h"
#include "back_display_panel_control.h"

#include <log.h>
#include <ruvo_hal_bus.h>
#include <ruvo_hal_clock.h>
#include <ruvo_hal_cortex.h>
#include <ruvo_hal_gpio.h>
#include <ruvo_hal_resources.h>
#include <ruvo_hal_spi.h>

#include <freertos_host.h>
#include <sim_chip.h>

#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The data/command line is set before the bus is acquired and stays put for the transfer, so one
// call is either all commands or all data. A command's arguments may still be spread over several
// calls.
void send(const Bytes& bytes, bool data) {
    ruvo_hal_gpio_write(&gpio_back_display_dc, data);
    ruvo_hal_spi_acquire(&ruvo_hal_spi_bus_handle_back_display);
    ruvo_hal_spi_bus_tx(&ruvo_hal_spi_bus_handle_back_display, bytes.data(), bytes.size(), 100);
    ruvo_hal_spi_release(&ruvo_hal_spi_bus_handle_back_display);
}

void command(const Bytes& bytes) {
    send(bytes, false);
}

void supply(bool on) {
    ruvo_hal_gpio_write(&gpio_back_display_vcc_en, on);
}

BackPanelState state() {
    BackPanelState s;
    back_display_panel_state(&s);
    return s;
}

std::vector<uint8_t> ram() {
    std::vector<uint8_t> r(BACK_PANEL_RAM_ROWS * BACK_PANEL_RAM_BYTES);
    back_display_panel_ram(r.data());
    return r;
}

std::vector<uint8_t> picture() {
    std::vector<uint8_t> p(BACK_PANEL_WIDTH * BACK_PANEL_HEIGHT);
    back_display_panel_picture(p.data());
    return p;
}

/* The board's settings: multiplex 80, offset 120, start line 0, segment remap, normal scan. */
const Bytes board_settings = {0xA8, 0x4F, 0xD3, 0x78, 0xA2, 0x00, 0xA1, 0xC0, 0xA4, 0xA6};

// All tests share the one controller that main() attaches, so each test starts from its power-on
// state. The supply enable is a pin level, not controller state, so it is put low separately; the
// frame sync is stopped so that edges come only when a test asks for them.
class BackPanel : public testing::Test {
  protected:
    void SetUp() override {
        back_display_panel_reset();
        back_display_panel_fr_stop();
        supply(false);
    }
};

// Checks that argument bytes are never taken for opcodes. Each case ends with a contrast command,
// which shows whether the parser was back in step by then: one argument too many or too few would
// leave another contrast or another count.
TEST_F(BackPanel, ParserTakesEachCommandsArguments) {
    struct Case {
        const char* name;
        std::vector<Bytes> transfers;
        uint8_t contrast;
        uint64_t commands;
        uint64_t unknown;
    };
    // An unknown opcode counts only in `unknown`, not in `commands`. In the locked case the
    // contrast command is still parsed with its argument and counted, which makes two commands,
    // but it leaves the power-on contrast 0x7F in place.
    const std::vector<Case> cases = {
        {"split over two transfers", {{0x81}, {0x40}}, 0x40, 1, 0},
        {"unknown opcode takes nothing", {{0x01, 0x81, 0x22}}, 0x22, 1, 1},
        /* 0x21 inside the three arguments is not a column window. */
        {"three arguments", {{0xD8, 0xD5, 0xF0, 0x21, 0x81, 0x11}}, 0x11, 2, 0},
        {"grey levels take fifteen",
         {{0xBE, 0x81, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0x81, 0x33}},
         0x33,
         2,
         0},
        {"locked takes only the unlock", {{0xFD, 0x16, 0x81, 0x55}}, 0x7F, 2, 0},
        {"unlocked again", {{0xFD, 0x16, 0xFD, 0x12, 0x81, 0x55}}, 0x55, 3, 0},
    };
    for (const Case& c : cases) {
        back_display_panel_reset();
        for (const Bytes& t : c.transfers)
            command(t);
        const BackPanelState s = state();
        EXPECT_EQ(s.contrast, c.contrast) << c.name;
        EXPECT_EQ(s.commands, c.commands) << c.name;
        EXPECT_EQ(s.unknown_commands, c.unknown) << c.name;
        // Stays 0 unless a 0x21 that is really an argument was run as a column window command.
        EXPECT_EQ(s.column_start, 0) << c.name;
    }
    uint8_t args[15];
    back_display_panel_reset();
    // The arguments are kept as raw bytes even where they look like opcodes: 0xD5 and 0x21 come
    // back as given.
    command({0xD8, 0xD5, 0xF0, 0x21});
    ASSERT_EQ(back_display_panel_last_arguments(0xD8, args), 3u);
    EXPECT_EQ(Bytes(args, args + 3), (Bytes{0xD5, 0xF0, 0x21}));
    command(
        {0xBE,
         0x00,
         0x02,
         0x04,
         0x06,
         0x09,
         0x0D,
         0x11,
         0x15,
         0x19,
         0x1E,
         0x24,
         0x2A,
         0x31,
         0x38,
         0x3F}
    );
    const BackPanelState s = state();
    EXPECT_EQ(
        Bytes(s.grey_levels, s.grey_levels + 15),
        (Bytes{
            0x00,
            0x02,
            0x04,
            0x06,
            0x09,
            0x0D,
            0x11,
            0x15,
            0x19,
            0x1E,
            0x24,
            0x2A,
            0x31,
            0x38,
            0x3F})
    );
}

// Sends the values 1, 2, 3 and so on into a small window and checks where each one landed, that
// nothing else was written, and where the next byte would go.
TEST_F(BackPanel, DataFillsTheWindowAndWraps) {
    struct Cell {
        int row, column;
        uint8_t value;
    };
    struct Case {
        const char* name;
        Bytes setup;
        size_t count;
        std::vector<Cell> cells;
        int row_after, column_after;
    };
    // In the horizontal case columns 2 to 4 of rows 10 and 11 hold six bytes. Byte 7 replaces byte
    // 1 at row 10, column 2, which leaves the write position at column 3. The vertical case fills
    // column 2 from row 10 to 12 before column 3, so after its seventh byte the position is row
    // 11, column 2. The clipped window is two bytes wide and one row high, so byte 3 lands on byte
    // 1.
    const std::vector<Case> cases = {
        /* Seven bytes into a 3 x 2 window: the seventh wraps onto the first. */
        {"horizontal",
         {0x20, 0x00, 0x21, 2, 4, 0x22, 10, 11},
         7,
         {{10, 2, 7}, {10, 3, 2}, {10, 4, 3}, {11, 2, 4}, {11, 3, 5}, {11, 4, 6}},
         10,
         3},
        {"vertical",
         {0x20, 0x01, 0x21, 2, 3, 0x22, 10, 12},
         7,
         {{10, 2, 7}, {11, 2, 2}, {12, 2, 3}, {10, 3, 4}, {11, 3, 5}, {12, 3, 6}},
         11,
         2},
        /* Ends beyond the memory are clipped to it. */
        {"clipped window",
         {0x20, 0x00, 0x21, 78, 200, 0x22, 159, 250},
         3,
         {{159, 78, 3}, {159, 79, 2}},
         159,
         79},
    };
    for (const Case& c : cases) {
        back_display_panel_reset();
        command(c.setup);
        Bytes data;
        // Values start at 1 because cleared memory is 0: every written cell can then be told from
        // an untouched one.
        for (size_t i = 0; i < c.count; i++)
            data.push_back((uint8_t)(i + 1));
        send(data, true);
        const std::vector<uint8_t> r = ram();
        size_t nonzero = 0;
        for (uint8_t b : r)
            nonzero += b != 0;
        // Together with the cell checks below, this count shows that no byte went outside the
        // window.
        EXPECT_EQ(nonzero, c.cells.size()) << c.name;
        for (const Cell& cell : c.cells)
            EXPECT_EQ(r[cell.row * BACK_PANEL_RAM_BYTES + cell.column], cell.value)
                << c.name << " row " << cell.row << " column " << cell.column;
        EXPECT_EQ(state().row, c.row_after) << c.name;
        EXPECT_EQ(state().column, c.column_after) << c.name;
        EXPECT_EQ(state().data_bytes, c.count) << c.name;
    }

    /* A whole frame into the whole memory's window fills its first 80 rows exactly. */
    back_display_panel_reset();
    // The window is columns 0 to 79 and rows 0 to 159, so 6400 bytes fill 80 rows of 80 bytes and
    // stop halfway down.
    command({0x20, 0x00, 0x21, 0x00, 0x4F, 0x22, 0x00, 0x9F});
    send(Bytes(6400, 0x5A), true);
    const std::vector<uint8_t> r = ram();
    for (size_t i = 0; i < r.size(); i++)
        ASSERT_EQ(r[i], i < 6400 ? 0x5A : 0) << i;
    // The position moves on to row 80 instead of wrapping, because the window reaches to row 159.
    // write_memory() relies on this.
    EXPECT_EQ(state().row, 80);
    EXPECT_EQ(state().column, 0);
}

/* An asymmetric picture, so mirror images and shifts show. */
uint8_t level_at(int x, int y) {
    // The x / 16 term keeps the pattern from repeating every 16 pixels: level_at(0, 0) is 0 but
    // level_at(16, 0) is 1. The factor 3 shifts each row against the one above it.
    return (uint8_t)((x + 3 * y + x / 16) % 16);
}

/* Rows 80 to 159 hold another pattern that the board's settings never show. */
void write_memory() {
    Bytes frame(6400), rest(6400);
    for (int y = 0; y < 80; y++)
        for (int i = 0; i < 80; i++) {
            // Two pixels share a byte, the even one in the low nibble: pixels 0 and 1 of row 0
            // have levels 0 and 1 and are stored as 0x10.
            frame[y * 80 + i] = (uint8_t)(level_at(2 * i, y) | level_at(2 * i + 1, y) << 4);
            rest[y * 80 + i] = (uint8_t)(0xF0 | (y % 15));
        }
    command({0x20, 0x00, 0x21, 0x00, 0x4F, 0x22, 0x00, 0x9F});
    // The second transfer sends no new window: it goes on at row 80, where the first one stopped.
    // The order of the two matters for that reason.
    send(frame, true);
    send(rest, true);
}

/* The 4-bit level of memory row `row`, pixel column `p`. */
uint8_t memory_level(const std::vector<uint8_t>& r, int row, int p) {
    const uint8_t b = r[row * 80 + p / 2];
    return (p & 1) ? b >> 4 : b & 0x0F;
}

// Applies one changed setting at a time on top of the board's settings and compares every pixel
// with the memory cell that should be behind it. A last pass compares with level_at() directly, so
// an error shared by the memory copy and the picture would show as well.
TEST_F(BackPanel, BoardSettingsShowTheFrameUprightAndOthersMapAsWired) {
    struct Case {
        const char* name;
        Bytes settings;
        /* Memory row and pixel column behind panel line y, column x; row -1: dark line. */
        std::function<std::pair<int, int>(int x, int y)> source;
    };
    // The expected rows fit panel line y sitting on COM y + 40. With the board's offset of 120, (y
    // + 40 + 120) % 160 gives row y; with offset 0 it gives row y + 40.
    const std::vector<Case> cases = {
        {"board", {}, [](int x, int y) { return std::make_pair(y, x); }},
        {"no segment remap", {0xA0}, [](int x, int y) { return std::make_pair(y, 159 - x); }},
        {"reversed scan", {0xC8}, [](int x, int y) { return std::make_pair(79 - y, x); }},
        {"start line 5", {0xA2, 5}, [](int x, int y) { return std::make_pair(y + 5, x); }},
        {"offset 0", {0xD3, 0}, [](int x, int y) { return std::make_pair(y + 40, x); }},
        /* 64 lines: the middle COM 48 to 111 are driven, panel lines 8 to 71. */
        {"multiplex 64",
         {0xA8, 0x3F},
         [](int x, int y) { return std::make_pair(y >= 8 && y < 72 ? y : -1, x); }},
    };
    supply(true);
    for (const Case& c : cases) {
        // The reset has to come first because it clears the display memory and the settings. The
        // case's own settings follow the board's so that they override them.
        back_display_panel_reset();
        write_memory();
        command(board_settings);
        if (!c.settings.empty())
            command(c.settings);
        command({0xAF});
        const std::vector<uint8_t> r = ram();
        const std::vector<uint8_t> p = picture();
        int wrong = 0;
        for (int y = 0; y < 80; y++)
            for (int x = 0; x < 160; x++) {
                const auto [row, column] = c.source(x, y);
                // A factor of 17 spreads levels 0 to 15 evenly over 0 to 255: level 1 becomes 17
                // and level 15 becomes 255.
                const uint8_t want = row < 0 ? 0 : memory_level(r, row, column) * 17;
                // `wrong` counts every differing pixel, but only the first three of a case are
                // printed, since one wrong mapping can spoil all 12800.
                if (p[y * 160 + x] != want && wrong++ < 3)
                    ADD_FAILURE() << c.name << ": x " << x << " y " << y << " shows "
                                  << (int)p[y * 160 + x] << ", want " << (int)want;
            }
        EXPECT_EQ(wrong, 0) << c.name;
    }
    /* The golden picture itself, not through the model's memory. */
    back_display_panel_reset();
    // The supply is still high from before the loop: a controller reset does not change that pin.
    write_memory();
    command(board_settings);
    command({0xAF});
    const std::vector<uint8_t> p = picture();
    for (int y = 0; y < 80; y++)
        for (int x = 0; x < 160; x++)
            ASSERT_EQ(p[y * 160 + x], level_at(x, y) * 17) << x << "," << y;
}

// Decodes the PNG with a separate Python script, so the file is not checked by the code that wrote
// it. PNG_READER must be a string literal, as it is joined to its neighbours at compile time. If
// the script cannot be started the result is empty, which the callers catch by asserting the
// number of lines.
std::vector<std::string> run_reader(const std::string& path) {
    std::vector<std::string> lines;
    const std::string cmd = "/usr/bin/python3 " PNG_READER " " + path;
    FILE* f = popen(cmd.c_str(), "r");
    // Large enough for a whole row: 160 pixels give 320 hex digits and a newline. A longer line
    // would arrive as several entries.
    char buf[1024];
    while (f && fgets(buf, sizeof(buf), f)) {
        std::string line(buf);
        while (!line.empty() && line.back() == '\n')
            line.pop_back();
        lines.push_back(line);
    }
    if (f)
        pclose(f);
    return lines;
}

// Builds two lower-case digits per pixel without separators, the form in which the reader prints a
// row.
std::string hex_row(const std::vector<uint8_t>& p, int y) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (int x = 0; x < 160; x++) {
        s += digits[p[y * 160 + x] >> 4];
        s += digits[p[y * 160 + x] & 15];
    }
    return s;
}

// Follows a picture the whole way from the bus to the file and compares it with level_at(), then
// tries requests that have to fail.
TEST_F(BackPanel, CaptureCommandWritesThePictureAsAGreyPng) {
    supply(true);
    write_memory();
    command(board_settings);
    command({0xAF});
    const std::string path = testing::TempDir() + "back_capture.png";
    // Removes the file of an earlier run, which could otherwise pass for the result of this one.
    unlink(path.c_str());
    const ControlReply reply = back_display_panel_capture_control({"back", path});
    ASSERT_TRUE(reply.ok) << reply.text;

    const std::vector<std::string> lines = run_reader(path);
    // One line with the size, then one for each of the 80 rows.
    ASSERT_EQ(lines.size(), 81u);
    EXPECT_EQ(lines[0], "160 80");
    std::vector<uint8_t> golden(160 * 80);
    for (int y = 0; y < 80; y++)
        for (int x = 0; x < 160; x++)
            golden[y * 160 + x] = level_at(x, y) * 17;
    for (int y = 0; y < 80; y++)
        ASSERT_EQ(lines[1 + y], hex_row(golden, y)) << "row " << y;

    // A missing file name, another panel's name and a folder that does not exist must each be
    // refused; the last must also give a reason.
    EXPECT_FALSE(back_display_panel_capture_control({"back"}).ok);
    EXPECT_FALSE(back_display_panel_capture_control({"front", path}).ok);
    const ControlReply bad = back_display_panel_capture_control({"back", "/nonexistent/dir/x.png"});
    EXPECT_FALSE(bad.ok);
    EXPECT_FALSE(bad.text.empty());
}

/* The grey a screen shows for a relative luminance, written out here apart from the model. */
uint8_t srgb(double y) {
    // The sRGB curve: a straight line near black and a power function above it. A luminance of
    // 0.25 gives about 0.537, which is grey 137; 0 and 1 give 0 and 255.
    const double v = y <= 0.0031308 ? 12.92 * y : 1.055 * pow(y, 1.0 / 2.4) - 0.055;
    return (uint8_t)lround(v * 255.0);
}

std::vector<uint8_t> glass() {
    std::vector<uint8_t> p(BACK_PANEL_WIDTH * BACK_PANEL_HEIGHT);
    back_display_panel_glass(p.data());
    return p;
}

// The expected luminance is the level's pulse out of 63 clocks times (contrast + 1) / 256. Both
// the sixteen greys and every pixel of the glass are checked against it, while the plain picture
// must stay the same under all tables and contrasts.
TEST_F(BackPanel, GlassLightsEachLevelForItsTablePulseAtTheContrastsCurrent) {
    const Bytes firmware_table = {0x00, 0x02, 0x04, 0x06, 0x09, 0x0D, 0x11, 0x15,
                                  0x19, 0x1E, 0x24, 0x2A, 0x31, 0x38, 0x3F};
    struct Case {
        const char* name;
        Bytes commands;
        std::function<double(int level)> luminance;
    };
    // Table entry v - 1 belongs to level v, as level 0 has no entry. Contrast 0x27 is 39, so level
    // 15 of the firmware's table gives 63 / 63 x 40 / 256, or about 0.156. The cases without 0xBE
    // use the power-on table, where level v has a pulse of 4 x v, so even at full contrast level
    // 15 reaches only 60 / 63.
    const std::vector<Case> cases = {
        {"the firmware's table at contrast 0x27",
         [&] {
             Bytes b = {0x81, 0x27, 0xBE};
             b.insert(b.end(), firmware_table.begin(), firmware_table.end());
             return b;
         }(),
         [&](int v) { return v ? firmware_table[v - 1] / 63.0 * 40 / 256 : 0.0; }},
        {"full contrast", {0x81, 0xFF}, [](int v) { return v ? (4 * v) / 63.0 : 0.0; }},
        {"contrast 0 still gives its least current",
         {0x81, 0x00},
         [](int v) { return v ? (4 * v) / 63.0 / 256 : 0.0; }},
        /* Pulses past the longest one light no longer. */
        {"pulses past 63 clamp",
         {0x81, 0xFF, 0xBE, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 0x40, 0x7F},
         [](int v) { return v == 0 ? 0.0 : v < 14 ? v / 63.0 : 1.0; }},
    };
    supply(true);
    for (const Case& c : cases) {
        back_display_panel_reset();
        write_memory();
        command(board_settings);
        command({0xAF});
        command(c.commands);
        uint8_t greys[16];
        back_display_panel_glass_greys(greys);
        // Level 0 is part of the check: it must be dark at every contrast, although it has no
        // table entry.
        for (int v = 0; v < 16; v++)
            EXPECT_EQ(greys[v], srgb(c.luminance(v))) << c.name << ", level " << v;
        /* The glass shows each pixel's level in those greys; the picture keeps the levels. */
        const std::vector<uint8_t> g = glass(), p = picture();
        for (int y = 0; y < 80; y++)
            for (int x = 0; x < 160; x++) {
                ASSERT_EQ(g[y * 160 + x], greys[level_at(x, y)]) << c.name << " " << x << "," << y;
                ASSERT_EQ(p[y * 160 + x], level_at(x, y) * 17) << c.name << " " << x << "," << y;
            }
    }
    /* The firmware's table keeps levels 0 and 1 both dark, and every other level apart. */
    back_display_panel_reset();
    // The opcode and its fifteen arguments go in separate transfers, so this also needs the parser
    // to wait for arguments across a bus release.
    command({0xBE});
    command(firmware_table);
    uint8_t greys[16];
    back_display_panel_glass_greys(greys);
    // Level 1 uses the first table entry, which is 0 here: no pulse, no light.
    EXPECT_EQ(greys[1], 0);
    for (int v = 2; v < 16; v++)
        EXPECT_GT(greys[v], greys[v - 1]) << v;
    /* A changed table or contrast changes the glass, never the picture. */
    write_memory();
    command(board_settings);
    command({0xAF});
    const std::vector<uint8_t> before = glass(), levels = picture();
    // Only the last entry differs, 0x3E in place of 0x3F, so the pulse of level 15 drops from 63
    // to 62 clocks. At the power-on contrast that must already change the glass.
    command({0xBE, 0x00, 0x02, 0x04, 0x06, 0x09, 0x0D, 0x11, 0x15, 0x19, 0x1E, 0x24, 0x2A, 0x31,
             0x38, 0x3E});
    EXPECT_NE(glass(), before);
    EXPECT_EQ(picture(), levels);
    command({0xBF});
    command({0x81, 0x26});
    EXPECT_NE(glass(), before);
    /* Inverse, entire display on and sleep act on the glass as on the picture. */
    command({0x81, 0xFF, 0xA7});
    back_display_panel_glass_greys(greys);
    EXPECT_EQ(glass()[0], greys[15 - level_at(0, 0)]);
    // Inverse is taken back first, so that entire-display-on is seen alone: every pixel shows
    // level 15 whatever the memory holds.
    command({0xA6, 0xA5});
    EXPECT_EQ(glass(), std::vector<uint8_t>(160 * 80, greys[15]));
    // Entire-display-on is still set here, yet a sleeping panel is black.
    command({0xAE});
    EXPECT_EQ(glass(), std::vector<uint8_t>(160 * 80, 0));
}

/* The text chunks of a PNG: key -> text. */
std::map<std::string, std::string> png_texts(const std::string& path) {
    // A file that cannot be opened gives an empty map. The callers then look up empty texts, and
    // their comparisons fail without a crash.
    std::map<std::string, std::string> texts;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return texts;
    std::string data;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        data.append(buf, n);
    fclose(f);
    // Chunks start after the 8-byte signature. Each has a 4-byte length, a 4-byte type, the data
    // and a 4-byte checksum, which is why the step is 12 + length. The loop condition makes sure
    // that the length and type can be read.
    for (size_t pos = 8; pos + 12 <= data.size();) {
        const uint8_t* b = reinterpret_cast<const uint8_t*>(data.data() + pos);
        // The length is stored with its highest byte first. The casts come before the shifts so
        // that a high first byte cannot overflow an int.
        const size_t length = (size_t)b[0] << 24 | (size_t)b[1] << 16 | (size_t)b[2] << 8 | b[3];
        if (data.compare(pos + 4, 4, "tEXt") == 0) {
            const std::string body = data.substr(pos + 8, length);
            // A tEXt body is the keyword, a zero byte and then the text, which has no terminator
            // of its own.
            const size_t zero = body.find('\0');
            if (zero != std::string::npos)
                texts[body.substr(0, zero)] = body.substr(zero + 1);
        }
        pos += 12 + length;
    }
    return texts;
}

// A picture file alone does not show whether table and contrast were applied, so the texts inside
// it and the command's reply must say so. Both captures use the same path, so the second must also
// replace the first.
TEST_F(BackPanel, CapturesSayWhichViewTheyHoldAndItsSettings) {
    supply(true);
    write_memory();
    command(board_settings);
    // Contrast 0x27 is the 39 expected in the reply and in the PNG. No table is sent, so the text
    // must list the power-on one, 04 to 3C in steps of 4.
    command({0xAF, 0x81, 0x27});
    const std::string path = testing::TempDir() + "back_views.png";

    const ControlReply plain = back_display_panel_capture_control({"back", path});
    ASSERT_TRUE(plain.ok) << plain.text;
    EXPECT_EQ(
        plain.text, path + " (display memory: grey-scale table and contrast 39 not applied)"
    );
    std::map<std::string, std::string> texts = png_texts(path);
    EXPECT_EQ(
        texts["Description"],
        "Display memory: level v as grey v x 17; grey-scale table and contrast not applied"
    );
    EXPECT_EQ(texts["Contrast"], "39");
    EXPECT_EQ(texts["Grey-scale table"], "04 08 0C 10 14 18 1C 20 24 28 2C 30 34 38 3C");

    const ControlReply lit = back_display_panel_capture_control({"back", "--glass", path});
    ASSERT_TRUE(lit.ok) << lit.text;
    EXPECT_EQ(lit.text, path);
    texts = png_texts(path);
    EXPECT_EQ(
        texts["Description"],
        "Light of the glass: grey-scale table and contrast applied, relative luminance in sRGB"
    );
    const std::vector<std::string> lines = run_reader(path);
    ASSERT_EQ(lines.size(), 81u);
    const std::vector<uint8_t> g = glass();
    for (int y = 0; y < 80; y++)
        ASSERT_EQ(lines[1 + y], hex_row(g, y)) << "row " << y;

    // The three word lists are an option without a file, an unknown option, and one word too many.
    // All must give the usage text and not a file error.
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"back", "--glass"}, {"back", "--light", path},
          {"back", "--glass", path, path}}) {
        const ControlReply r = back_display_panel_capture_control(bad);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.text, "usage: capture back [--glass] <file.png>");
    }
}

// Walks through the four combinations of display and supply. The lit one comes last because the
// checks after the loop need a lit panel.
TEST_F(BackPanel, LitOnlyWhileOnWithItsSupply) {
    struct Case {
        bool on, supply, lit;
    };
    const std::vector<Case> cases = {
        {false, false, false}, {true, false, false}, {false, true, false}, {true, true, true}};
    // Memory and settings are written while the panel is dark and the supply is off: the
    // controller has to take them all the same.
    write_memory();
    command(board_settings);
    for (const Case& c : cases) {
        command({(uint8_t)(c.on ? 0xAF : 0xAE)});
        supply(c.supply);
        const BackPanelState s = state();
        EXPECT_EQ(s.display_on, c.on);
        EXPECT_EQ(s.supply_on, c.supply);
        EXPECT_EQ(s.lit, c.lit);
        const std::vector<uint8_t> p = picture();
        size_t lit_pixels = 0;
        for (uint8_t v : p)
            lit_pixels += v != 0;
        // In each of the 160 columns 5 of the 80 pixels have level 0, so 12000 pixels are lit and
        // the bound of 10000 leaves some room.
        if (c.lit)
            EXPECT_GT(lit_pixels, 10000u) << c.on << c.supply;
        else
            EXPECT_EQ(lit_pixels, 0u) << c.on << c.supply;
    }
    /* Asleep keeps the memory: the picture comes back unchanged. */
    const std::vector<uint8_t> before = picture();
    command({0xAE});
    command({0xAF});
    EXPECT_EQ(picture(), before);
    /* Contrast is kept; inverse and entire-display-on change what is seen. */
    command({0x81, 0x10});
    EXPECT_EQ(state().contrast, 0x10);
    EXPECT_EQ(picture(), before);
    command({0xA7});
    // The inverse of v x 17 is (15 - v) x 17, which is the same as 255 - v x 17.
    EXPECT_EQ(picture()[0], 255 - before[0]);
    command({0xA6, 0xA5});
    EXPECT_EQ(picture(), std::vector<uint8_t>(160 * 80, 255));
}

// Filled by on_fr(), which may run on another thread than the test, so the mutex guards the fields
// while the listener is registered. `last` starts as floating, so a first high level counts as a
// rising edge.
struct EdgeLog {
    std::mutex mutex;
    std::vector<uint64_t> rising_ns;
    SimLine last = SimLineFloating;
};

void on_fr(uint32_t port, uint32_t pin, SimLine line, int, uint64_t time_ns, void* context) {
    // Port 2, pin 5 is PC5, the frame-sync line. The listener hears of other pins too and has to
    // drop them.
    if (port != 2 || pin != 5)
        return;
    EdgeLog* log = static_cast<EdgeLog*>(context);
    std::lock_guard<std::mutex> guard(log->mutex);
    // Only a change to high is an edge; a repeated report of a high line is not counted again.
    if (line == SimLineHigh && log->last != SimLineHigh)
        log->rising_ns.push_back(time_ns);
    log->last = line;
}

// Steps the line by hand first, with the display off, then lets it run with the display on and
// measures its period from the listener's time stamps.
TEST_F(BackPanel, FrameSyncStepsAndRunsAtItsRate) {
    ruvo_hal_gpio_init(&gpio_back_display_fr, GpioModeInput, GpioPullNo, GpioSpeedLow);
    EdgeLog log;
    sim_gpio_add_listener(on_fr, &log);

    const uint64_t before = back_display_panel_fr_rising_edges();
    back_display_panel_fr_step(3);
    // The edges are complete when the step call returns, so both counters can be read without
    // waiting.
    EXPECT_EQ(back_display_panel_fr_rising_edges(), before + 3);
    {
        std::lock_guard<std::mutex> guard(log.mutex);
        EXPECT_EQ(log.rising_ns.size(), 3u);
    }
    EXPECT_EQ(sim_gpio_line(2, 5), SimLineLow);

    /* Running on its own while the display is on: a steady period. */
    command({0xAF});
    {
        std::lock_guard<std::mutex> guard(log.mutex);
        // Drops the three stepped edges, which have nothing to do with the running period.
        log.rising_ns.clear();
    }
    back_display_panel_fr_run();
    size_t seen = 0;
    // Six edges take about 60 ms at 100 Hz. The limit of 5000 sleeps of at least 1 ms is there for
    // a slow host and ends the test if no edges come.
    for (int i = 0; i < 5000 && seen < 6; i++) {
        usleep(1000);
        std::lock_guard<std::mutex> guard(log.mutex);
        seen = log.rising_ns.size();
    }
    // The output is stopped and the listener removed before the assertion, which may leave the
    // function: `log` is on this stack and must not be reached by a callback afterwards. It also
    // lets the lines below read the log without the mutex.
    back_display_panel_fr_stop();
    sim_gpio_remove_listener(on_fr, &log);
    ASSERT_GE(seen, 6u);
    // Six edges enclose five periods, and 1e6 turns nanoseconds into milliseconds. The nominal 10
    // ms may come out between 8 and 25 ms.
    const double period_ms = (double)(log.rising_ns[5] - log.rising_ns[0]) / 5 / 1e6;
    const double nominal_ms = 1000.0 / BACK_PANEL_FRAME_HZ;
    EXPECT_GE(period_ms, nominal_ms * 0.8);
    EXPECT_LE(period_ms, nominal_ms * 2.5) << "a loaded host stretches it, never by much";
    EXPECT_EQ(sim_gpio_line(2, 5), SimLineLow) << "stopping leaves the line low";
}

} // namespace

// A main of its own is needed because the hardware layer must be up before the controller is
// attached, and attaching is done once for all tests.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    ruvo_log_init();
    ruvo_hal_bus_init_early();
    ruvo_hal_cortex_init_early();
    ruvo_hal_clock_init_early();
    ruvo_hal_resources_init_early();
    ruvo_hal_clock_init();
    ruvo_hal_spi_config_init_early();
    // The tests only write levels to the data/command and supply pins, so both are made outputs
    // here.
    ruvo_hal_gpio_init(&gpio_back_display_dc, GpioModeOutputPushPull, GpioPullUp, GpioSpeedMedium);
    ruvo_hal_gpio_init(
        &gpio_back_display_vcc_en, GpioModeOutputPushPull, GpioPullNo, GpioSpeedMedium
    );
    char error[128];
    // Without the controller every test would be meaningless, so the run ends with a failure
    // before the first one.
    if (!back_display_panel_start(error, sizeof(error))) {
        fprintf(stderr, "%s\n", error);
        return 1;
    }
    const int result = RUN_ALL_TESTS();
    back_display_panel_stop();
    return result;
}
