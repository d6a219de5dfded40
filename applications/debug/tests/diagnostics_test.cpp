/* The diagnostic tests' logic: the display patterns against the formulas they draw, the PER
 * shell client's line assembler and parser, the texts sent to the co-processor, the Lottie
 * override, the power readings and the storage read-back check. */

#include "modules_test_env.h"

#include <back_display_test.h>
#include <ble_per_test.h>
#include <front_display_test.h>
#include <lottie_player.h>
#include <per_cli.h>
#include <power_test.h>
#include <storage_benchmark.h>
#include <wifi_adaptive_test.h>
#include <wifi_per_test.h>

#include <modules/canvas.h>

#include <cstring>
#include <functional>
#include <string>

MODULES_TEST_DISPLAY_STUBS()

namespace {

constexpr int FW = FRONT_DISPLAY_TEST_WIDTH, FH = FRONT_DISPLAY_TEST_HEIGHT;
constexpr int BW = BACK_DISPLAY_TEST_WIDTH, BH = BACK_DISPLAY_TEST_HEIGHT;

struct Rgb {
    uint8_t r, g, b;
    bool operator==(const Rgb& o) const {
        return r == o.r && g == o.g && b == o.b;
    }
};

/* The front frame after drawing `pattern` in `color` (blue, green, red per pixel). */
std::vector<uint8_t> front_pattern(FrontDisplayTestPattern pattern, FrontDisplayTestColor color) {
    Canvas* canvas = nullptr;
    modules_test::locked([&] {
        canvas = canvas_alloc(modules_test::root(GuiDisplayIdFront), FW, FH);
        front_display_test_set(canvas, pattern, color);
    });
    modules_test::refresh();
    std::vector<uint8_t> frame = modules_test::frame(GuiDisplayIdFront);
    modules_test::locked([&] { canvas_free(canvas); });
    modules_test::refresh();
    return frame;
}

Rgb front_at(const std::vector<uint8_t>& frame, int x, int y) {
    const uint8_t* p = &frame[(size_t)(y * FW + x) * 3];
    return {p[2], p[1], p[0]};
}

/* Every pixel either the colour where `set` holds or black elsewhere. */
void expect_front(
    FrontDisplayTestPattern pattern,
    FrontDisplayTestColor color,
    const std::function<bool(int, int)>& set
) {
    const std::vector<uint8_t> frame = front_pattern(pattern, color);
    const Color c = front_display_test_color[color].color;
    int wrong = 0;
    for (int y = 0; y < FH; y++)
        for (int x = 0; x < FW; x++) {
            const Rgb want = set(x, y) ? Rgb{c.r, c.g, c.b} : Rgb{0, 0, 0};
            if (!(front_at(frame, x, y) == want) && wrong++ < 3)
                ADD_FAILURE() << front_display_get_pattern_str(pattern) << " in "
                              << front_display_get_color_str(color) << " at " << x << "," << y;
        }
    EXPECT_EQ(wrong, 0) << front_display_get_pattern_str(pattern);
}

TEST(FrontDisplayTest, FixedPatternsInEveryColour) {
    for (int ci = 0; ci < FrontDisplayTestColorNum; ci++) {
        const auto color = (FrontDisplayTestColor)ci;
        expect_front(FrontDisplayTestPatternChess, color, [](int x, int y) {
            return ((x / 4) & 1) == ((y / 4) & 1);
        });
        expect_front(FrontDisplayTestPatternHorizontalLines, color, [](int, int y) {
            return y % 2 == 0;
        });
        expect_front(FrontDisplayTestPatternVerticalLines, color, [](int x, int) {
            return x % 2 == 0;
        });
        expect_front(FrontDisplayTestPatternFullFill, color, [](int, int) { return true; });
        expect_front(FrontDisplayTestPatternRectangulars, color, [](int x, int) {
            return x < 12 || (x >= 24 && x < 36) || (x >= 48 && x < 60);
        });
        expect_front(FrontDisplayTestPatternFrame, color, [](int x, int y) {
            return x == 0 || y == 0 || x == FW - 1 || y == FH - 1;
        });
    }
}

TEST(FrontDisplayTest, CrossRunsCornerToCorner) {
    const std::vector<uint8_t> frame = front_pattern(FrontDisplayTestPatternCross, FrontDisplayTestColorWhite);
    for (int x = 0; x < FW; x++) {
        /* One pixel of each diagonal per column, each within a row of the ideal line. */
        const double down = x * (FH - 1) / (double)(FW - 1), up = (FH - 1) - down;
        int lit = 0;
        for (int y = 0; y < FH; y++) {
            if (front_at(frame, x, y) == Rgb{255, 255, 255}) {
                lit++;
                EXPECT_TRUE(std::abs(y - down) <= 1.0 || std::abs(y - up) <= 1.0) << x << "," << y;
            }
        }
        EXPECT_GE(lit, 1) << "column " << x;
        EXPECT_LE(lit, 2) << "column " << x;
    }
    for (auto [x, y] : {std::pair{0, 0}, {FW - 1, FH - 1}, {0, FH - 1}, {FW - 1, 0}})
        EXPECT_EQ(front_at(frame, x, y), (Rgb{255, 255, 255}));
}

TEST(FrontDisplayTest, GradientsFollowTheColumn) {
    std::vector<uint8_t> frame = front_pattern(FrontDisplayTestPatternGradient, FrontDisplayTestColorRed);
    EXPECT_EQ(front_at(frame, 0, 0), (Rgb{255, 0, 0}));
    EXPECT_EQ(front_at(frame, FW - 1, FH - 1), (Rgb{4, 0, 0}));
    for (int x = 0; x < FW; x++)
        EXPECT_EQ(front_at(frame, x, 7), (Rgb{(uint8_t)(255 - x * 255 / FW), 0, 0})) << x;
    frame = front_pattern(FrontDisplayTestPatternGradientLow, FrontDisplayTestColorCyan);
    for (int x = 0; x < FW; x++)
        for (int y : {0, FH - 1})
            EXPECT_EQ(front_at(frame, x, y), (Rgb{0, (uint8_t)x, (uint8_t)x})) << x;
}

/* The lit width of the first bar. */
int bar_width(const std::vector<uint8_t>& frame) {
    int w = 0;
    while (w < FW && !(front_at(frame, w, 0) == Rgb{0, 0, 0}))
        w++;
    return w;
}

TEST(FrontDisplayTest, AnimatedBarsGrowWithTheSharedFrame) {
    const int w0 = bar_width(front_pattern(FrontDisplayTestPatternAnimatedFill, FrontDisplayTestColorGreen));
    std::vector<uint8_t> frame = front_pattern(FrontDisplayTestPatternAnimatedFill, FrontDisplayTestColorGreen);
    EXPECT_EQ(bar_width(frame), (w0 + 1) % 24);
    for (int bar : {1, 2})
        for (int x = 0; x < 24; x++)
            EXPECT_EQ(front_at(frame, bar * 24 + x, 5) == (Rgb{0, 255, 0}), x < (w0 + 1) % 24);
    /* The half fill shares the counter: frame f0 + 2 there, twice as wide. */
    frame = front_pattern(FrontDisplayTestPatternAnimatedHalfFill, FrontDisplayTestColorGreen);
    EXPECT_EQ(bar_width(frame), (2 * (w0 + 2)) % 24);
    for (int i = 0; i < 30; i++)
        front_pattern(FrontDisplayTestPatternAnimatedFill, FrontDisplayTestColorGreen);
    EXPECT_EQ(
        bar_width(front_pattern(FrontDisplayTestPatternAnimatedFill, FrontDisplayTestColorGreen)),
        (w0 + 33) % 24
    );
}

TEST(FrontDisplayTest, NoiseSetsItsShare) {
    struct Case {
        FrontDisplayTestPattern pattern;
        double share;
    };
    for (const Case& c : {Case{FrontDisplayTestPatternNoise10, 0.10},
                          Case{FrontDisplayTestPatternNoise25, 0.25},
                          Case{FrontDisplayTestPatternNoise50, 0.50}}) {
        int lit = 0;
        const int frames = 4;
        for (int f = 0; f < frames; f++) {
            const std::vector<uint8_t> frame = front_pattern(c.pattern, FrontDisplayTestColorBlue);
            for (int y = 0; y < FH; y++)
                for (int x = 0; x < FW; x++) {
                    const Rgb p = front_at(frame, x, y);
                    EXPECT_TRUE(p == (Rgb{0, 0, 255}) || p == (Rgb{0, 0, 0}));
                    lit += p == (Rgb{0, 0, 255});
                }
        }
        const double share = lit / (double)(frames * FW * FH);
        EXPECT_NEAR(share, c.share, 0.05) << front_display_get_pattern_str(c.pattern);
    }
}

TEST(FrontDisplayTest, Names) {
    EXPECT_STREQ(front_display_get_pattern_str(FrontDisplayTestPatternChess), "Chess");
    EXPECT_STREQ(front_display_get_pattern_str(FrontDisplayTestPatternNoise50), "Animated Fill 50% Noise");
    EXPECT_STREQ(front_display_get_color_str(FrontDisplayTestColorPurple), "Purple");
}

/* ---- back display ---- */

std::vector<uint8_t> back_pattern(BackDisplayTestPattern pattern, int color) {
    Canvas* canvas = nullptr;
    modules_test::locked([&] {
        canvas = canvas_alloc(modules_test::root(GuiDisplayIdBack, GuiLayerIdSystem), BW, BH);
        back_display_test_canvas_update(canvas, pattern, (BackDisplayTestColor)color);
    });
    modules_test::refresh();
    std::vector<uint8_t> frame = modules_test::frame(GuiDisplayIdBack);
    modules_test::locked([&] { canvas_free(canvas); });
    modules_test::refresh();
    return frame;
}

uint8_t grey(int row) {
    return (uint8_t)((15 - row) * 17);
}

void expect_back(BackDisplayTestPattern pattern, int c, const std::function<uint8_t(int, int)>& want) {
    const std::vector<uint8_t> frame = back_pattern(pattern, c);
    int wrong = 0;
    for (int y = 0; y < BH; y++)
        for (int x = 0; x < BW; x++)
            if (frame[(size_t)(y * BW + x)] != want(x, y) && wrong++ < 3)
                ADD_FAILURE() << back_display_test_pattern_to_string(pattern) << " colour " << c
                              << " at " << x << "," << y << ": " << (int)frame[(size_t)(y * BW + x)]
                              << " != " << (int)want(x, y);
    EXPECT_EQ(wrong, 0) << back_display_test_pattern_to_string(pattern) << " colour " << c;
}

TEST(BackDisplayTest, ColourTable) {
    EXPECT_EQ(back_display_test_colors[0].color, 0xFFFFFFU);
    EXPECT_EQ(back_display_test_colors[15].color, 0x000000U);
    EXPECT_EQ(back_display_test_colors[1].color, 0xEEEEEEU);
    EXPECT_STREQ(back_display_test_colors[0].name, "15");
    EXPECT_STREQ(back_display_test_colors[15].name, "0");
}

TEST(BackDisplayTest, FixedPatterns) {
    for (int c : {0, 3, 9, 15}) {
        expect_back(BackDisplayTestPatternFill, c, [&](int, int) { return grey(c); });
        expect_back(BackDisplayTestPatternFillInverted, c, [&](int, int) { return grey(15 - c); });
        expect_back(BackDisplayTestPatternChecker, c, [&](int x, int y) {
            return (x / 16 + y / 16) % 2 == 0 ? grey(c) : 0;
        });
        expect_back(BackDisplayTestPatternGradientH, c, [&](int x, int) {
            const int i = x / (BW / 16);
            return i >= c ? grey(i) : 0;
        });
        expect_back(BackDisplayTestPatternGradientV, c, [&](int, int y) {
            const int i = y / (BH / 16);
            return i >= c ? grey(i) : 0;
        });
        expect_back(BackDisplayTestPatternGradientHR, c, [&](int x, int) {
            const int i = x / (BW / 16);
            return 15 - i > c ? grey(i) : 0;
        });
        expect_back(BackDisplayTestPatternGradientVR, c, [&](int, int y) {
            const int i = y / (BH / 16);
            return 15 - i > c ? grey(i) : 0;
        });
    }
}

TEST(BackDisplayTest, RandomPixelsInTheColour) {
    const std::vector<uint8_t> frame = back_pattern(BackDisplayTestPatternRand, 4);
    int lit = 0;
    for (uint8_t v : frame) {
        EXPECT_TRUE(v == 0 || v == grey(4));
        lit += v != 0;
    }
    /* W*H/10 throws, some on the same pixel. */
    EXPECT_LE(lit, BW * BH / 10);
    EXPECT_GE(lit, BW * BH / 10 * 85 / 100);
}

int first_lit_column(const std::vector<uint8_t>& frame) {
    for (int x = 0; x < BW; x++)
        if (frame[(size_t)(40 * BW + x)])
            return x;
    return -1;
}

int first_lit_row(const std::vector<uint8_t>& frame) {
    for (int y = 0; y < BH; y++)
        if (frame[(size_t)(y * BW + 80)])
            return y;
    return -1;
}

TEST(BackDisplayTest, TearingBarsAdvanceFiveAndWrap) {
    const int x0 = first_lit_column(back_pattern(BackDisplayTestPatternTearingV, 0));
    ASSERT_GE(x0, 0);
    ASSERT_EQ(x0 % 5, 0);
    int x = x0;
    for (int i = 0; i < 34; i++) {
        const std::vector<uint8_t> frame = back_pattern(BackDisplayTestPatternTearingV, 0);
        x = (x + 5) % BW;
        ASSERT_EQ(first_lit_column(frame), x);
        /* 10 wide (or cut by the edge), full height. */
        for (int dx = 0; dx < 10 && x + dx < BW; dx++)
            EXPECT_EQ(frame[(size_t)(BH - 1) * BW + (size_t)(x + dx)], 255);
    }
    int y = first_lit_row(back_pattern(BackDisplayTestPatternTearingH, 2));
    for (int i = 0; i < 17; i++) {
        y = (y + 5) % BH;
        EXPECT_EQ(first_lit_row(back_pattern(BackDisplayTestPatternTearingH, 2)), y);
    }
}

/* ---- PER shell client ---- */

struct Collected {
    std::vector<std::string> lines;
};

void collect(const char* line, void* context) {
    ((Collected*)context)->lines.push_back(line);
}

std::vector<std::string> assemble(const std::vector<std::string>& chunks) {
    PerCliLine line;
    per_cli_line_reset(&line);
    Collected out;
    for (const std::string& chunk : chunks)
        per_cli_line_feed(&line, (const uint8_t*)chunk.data(), chunk.size(), collect, &out);
    return out.lines;
}

TEST(PerCli, LineAssembler) {
    using Lines = std::vector<std::string>;
    EXPECT_EQ(assemble({"917>: tx_d", "ones: 25\r", "\n917>: rssi: -6", "0\r\n"}),
              (Lines{"917>: tx_dones: 25", "917>: rssi: -60"}));
    EXPECT_EQ(assemble({"a\x1b", "[0mb\n", "\r\r\n"}), (Lines{"a", "[0mb", ""}));
    EXPECT_EQ(assemble({"no end yet"}), Lines{});
    const std::string longer(300, 'x');
    const Lines cut = assemble({longer, "yy", "\nnext\n"});
    ASSERT_EQ(cut.size(), 2u);
    EXPECT_EQ(cut[0], std::string(PER_CLI_LINE_MAX, 'x'));
    EXPECT_EQ(cut[1], "next");
}

TEST(PerCli, Parser) {
    PerCliStats stats[PerCliStatNum];
    per_cli_stats_clear(stats);
    EXPECT_TRUE(per_cli_parse_msg(stats, "917>: tx_dones: 25", " "));
    EXPECT_TRUE(per_cli_parse_msg(stats, "917>: tx_dones: 25", " "));
    EXPECT_EQ(stats[PerCliStatTxDones].value, 50);
    EXPECT_TRUE(per_cli_parse_msg(stats, "917>: rssi: -60", " "));
    EXPECT_TRUE(per_cli_parse_msg(stats, "917>: rssi: -58", " "));
    EXPECT_EQ(stats[PerCliStatRssi].value, -58);
    /* The word after the first blank is compared. */
    EXPECT_FALSE(per_cli_parse_msg(stats, "tx_dones: 5", " "));
    EXPECT_EQ(stats[PerCliStatTxDones].value, 50);
    EXPECT_FALSE(per_cli_parse_msg(stats, "917>: rx_dones: 5", " "));
    EXPECT_FALSE(per_cli_parse_msg(stats, "917>: tx_dones:5", " "));
    EXPECT_TRUE(per_cli_parse_msg(stats, "917>: crc_pass_cnt: many", " "));
    EXPECT_EQ(stats[PerCliStatCrcPassCnt].value, 0);
    EXPECT_TRUE(per_cli_parse_msg(stats, "917>: crc_fail_cnt: 99999999999", " "));
    EXPECT_EQ(stats[PerCliStatCrcFailCnt].value, 0);
    EXPECT_TRUE(per_cli_parse_msg(stats, "917>: crc_fail_cnt: 7 more", " "));
    EXPECT_EQ(stats[PerCliStatCrcFailCnt].value, 7);
    EXPECT_TRUE(per_cli_parse_msg(stats, "917>: start_app: 1", " "));
    EXPECT_EQ(stats[PerCliStatStartApp].value, 1);
    EXPECT_FALSE(per_cli_parse_msg(stats, "", " "));
    EXPECT_FALSE(per_cli_parse_msg(stats, "917>:", " "));
    per_cli_stats_clear(stats);
    for (int i = 0; i < PerCliStatNum; i++)
        EXPECT_EQ(stats[i].value, 0);
}

TEST(PerCli, WatchCountsEchoOnlyUntilTheFirstReport) {
    PerCliWatch watch;
    per_cli_watch_restart(&watch, 1000);
    EXPECT_FALSE(per_cli_watch_stalled(&watch, 5999, 5000));
    /* The start's echo, slow to come back: each line moves the first report's wait. */
    per_cli_watch_note_line(&watch, false, 5000);
    per_cli_watch_note_line(&watch, false, 9000);
    EXPECT_FALSE(per_cli_watch_stalled(&watch, 13999, 5000));
    EXPECT_TRUE(per_cli_watch_stalled(&watch, 14000, 5000));
    per_cli_watch_note_line(&watch, true, 13000);
    /* From the first report on, other lines no longer keep the test alive. */
    per_cli_watch_note_line(&watch, false, 17000);
    EXPECT_TRUE(per_cli_watch_stalled(&watch, 18000, 5000));
    per_cli_watch_note_line(&watch, true, 18000);
    EXPECT_FALSE(per_cli_watch_stalled(&watch, 22999, 5000));
    /* Across the tick's wrap. */
    per_cli_watch_restart(&watch, UINT32_MAX - 10);
    EXPECT_FALSE(per_cli_watch_stalled(&watch, 100, 5000));
    EXPECT_TRUE(per_cli_watch_stalled(&watch, 5000, 5000));
}

TEST(PerCli, TextsSentToTheShell) {
    char text[256];
    BlePerCliSettings ble = {0, BLEPerCliSettingsModeTx, 0, 1, 32, 0, 0, 127};
    ASSERT_TRUE(ble_per_cli_format_start(&ble, text, sizeof(text)));
    EXPECT_STREQ(text,
                 "channel 0\r\nphy_rate 1\r\npayload_len 32\r\npayload_type 0\r\nmode 0\r\n"
                 "hopping 0\r\ntx_power 127\r\ntx\r\n");
    ble = {2, BLEPerCliSettingsModeRx, 39, 3, 255, 7, 2, 10};
    ASSERT_TRUE(ble_per_cli_format_start(&ble, text, sizeof(text)));
    EXPECT_STREQ(text,
                 "channel 39\r\nphy_rate 3\r\npayload_len 255\r\npayload_type 7\r\nmode 2\r\n"
                 "hopping 2\r\ntx_power 10\r\nrx\r\n");
    ble.mode = 2;
    EXPECT_FALSE(ble_per_cli_format_start(&ble, text, sizeof(text)));

    WifiPerCliSettings wifi = {"burst", 0, 1, "6", 127};
    ASSERT_TRUE(wifi_per_cli_format_start(&wifi, text, sizeof(text)));
    EXPECT_STREQ(text, "set_power 127\r\nset_rate 6\r\nset_channel 1\r\nset_mode burst\r\ntx_start\r\n");
    wifi = {"cw_low", 1, 14, "MCS7_SG", 2};
    ASSERT_TRUE(wifi_per_cli_format_start(&wifi, text, sizeof(text)));
    EXPECT_STREQ(text, "set_power 2\r\nset_rate MCS7_SG\r\nset_channel 14\r\nset_mode cw_low\r\nrx 1000\r\n");
}

/* ---- media, power, network and storage ---- */

TEST(LottiePlayer, OverridesOfSummedOffsets) {
    RuvoString* text = nullptr;
    modules_test::run([&] { text = ruvo_string_alloc(); });
    float offset = 0;
    std::vector<std::string> got;
    for (int i = 0; i < 3; i++) {
        offset += LOTTIE_PLAYER_STEP;
        modules_test::run([&] {
            lottie_player_format_override(text, offset);
            got.push_back(ruvo_string_get_cstr(text));
        });
    }
    for (int i = 0; i < 3; i++) {
        const std::string value = std::string("0.") + std::to_string(2 * (i + 1)) + "00000";
        EXPECT_EQ(got[(size_t)i],
                  "{ \"wave_offset\": {  \"p\": {   \"a\": 0,   \"k\": [     0.000000,     " + value +
                      "   ]}}}");
    }
    modules_test::run([&] { ruvo_string_free(text); });
}

PowerInfo reading() {
    PowerInfo info;
    memset(&info, 0, sizeof(info));
    info.charge = 87;
    info.voltage_battery = 3987.0f;
    info.voltage_usb = 5012.0f;
    info.current_battery = -250;
    info.current_usb = 1500;
    info.temperature_battery = 50.0f;
    return info;
}

TEST(PowerTest, StateWordsAndFlags) {
    struct Case {
        bool charging, full;
        uint8_t chg_stat;
        const char* word;
    };
    for (const Case& c : {Case{false, false, 3, "Idle"},
                          Case{true, false, 1, "Tr chrg"},
                          Case{true, false, 2, "Prechrg"},
                          Case{true, false, 3, "Fast chrg"},
                          Case{true, false, 4, "Tap chrg"},
                          Case{true, false, 6, "TopOff chrg"},
                          Case{true, true, 7, "Chrgd"},
                          Case{true, false, 5, "Chrg"},
                          Case{true, false, 0, "Chrg"}}) {
        PowerInfo info = reading();
        info.is_charging = c.charging;
        info.is_full_charged = c.full;
        info.debug.charger_status.chg_stat = c.chg_stat & 7;
        EXPECT_STREQ(power_test_state_word(&info), c.word);
    }
    PowerInfo info = reading();
    EXPECT_STREQ(power_test_temperature_flag(&info), "");
    info.debug.charger_status.ts_hot_stat = 1;
    EXPECT_STREQ(power_test_temperature_flag(&info), "H");
    info.debug.charger_status.ts_warm_stat = 1;
    EXPECT_STREQ(power_test_temperature_flag(&info), "W");
    info.debug.charger_status.ts_cool_stat = 1;
    EXPECT_STREQ(power_test_temperature_flag(&info), "C");
    info.debug.charger_status.ts_cold_stat = 1;
    EXPECT_STREQ(power_test_temperature_flag(&info), "-");
    info = reading();
    info.debug.charger_status.ts_cool_stat = 1;
    EXPECT_STREQ(power_test_temperature_flag(&info), "C");
}

TEST(PowerTest, Texts) {
    PowerInfo info = reading();
    info.debug.charger_status.ts_warm_stat = 1;
    char celsius[16];
    snprintf(celsius, sizeof(celsius), "%.2f", (double)power_get_temperature_battery_celsius(50.0f));
    char text[160];
    power_test_format_front(&info, text, sizeof(text));
    EXPECT_EQ(std::string(text), std::string("Idle 87% W\nB3.99V U5.01V ") + celsius + "C");
    power_test_format_back(&info, text, sizeof(text));
    EXPECT_EQ(std::string(text), std::string("Idle 87% W\n\nBAT: 3.99V -0.25A ") + celsius +
                                     "C\n\nUSB: 5.01V 1.50A");
}

TEST(StorageBenchmark, MismatchLogsTheFirstDifference) {
    std::vector<uint8_t> buffer(1024);
    storage_benchmark_fill(buffer.data(), buffer.size());
    EXPECT_EQ(buffer[255], 255);
    EXPECT_EQ(buffer[256], 0);
    EXPECT_EQ(buffer[1023], 255);
    modules_test::LogCapture log;
    bool ok = false;
    modules_test::run([&] { ok = storage_benchmark_check(buffer.data(), buffer.size()); });
    EXPECT_TRUE(ok);
    buffer[700] = 0x11;
    buffer[900] = 0x22;
    modules_test::run([&] { ok = storage_benchmark_check(buffer.data(), buffer.size()); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(log.lines("StorageBenchmark"),
              std::vector<std::string>{"E Data mismatch at address 700: 17 != 188"});
}

TEST(WifiAdaptiveTest, Payload) {
    uint8_t buffer[WIFI_ADAPTIVE_TEST_PAYLOAD_SIZE];
    wifi_adaptive_test_fill(buffer, sizeof(buffer));
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(buffer[1], 1);
    EXPECT_EQ(buffer[254], 254);
    EXPECT_EQ(buffer[255], 0);
    EXPECT_EQ(buffer[976], 0xD3);
}

} // namespace

MODULES_TEST_MAIN()
