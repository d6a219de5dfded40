/* Battery-backed record, RTC, random numbers, OTP and option bytes, device identity, and the
 * chip state kept in the data folder. */

#include "hal_test.h"

#include <ruvo_hal_bus.h>
#include <ruvo_hal_cortex.h>
#include <ruvo_hal_clock.h>
#include <ruvo_hal_device_info.h>
#include <ruvo_hal_flash.h>
#include <ruvo_hal_nvm.h>
#include <ruvo_hal_random.h>
#include <ruvo_hal_resources.h>
#include <ruvo_hal_rtc.h>

#include <log.h>
#include <sim_buses.h>
#include <sim_chip.h>
#include <stm32u5xx.h>

#include <freertos_host.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

using hal_test::crashes;

namespace {

/* One folder per test, the same in a death test's child (which re-runs the test), so the child
 * plays the restarted device over the parent's folder. */
std::string make_folder(const char* suffix = "") {
    // The flag is non-empty in a death test's child, and there getppid() gives the pid the parent
    // used, so both processes build the same folder name.
    const bool child = !GTEST_FLAG_GET(internal_run_death_test).empty();
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    std::string dir = testing::TempDir() + "zolt-chip-" + std::to_string(child ? getppid() : getpid()) + "-" +
                      test->name() + suffix;
    // Wiping is left to the parent. If the child wiped too, the state it is meant to restart from
    // would be gone.
    if (!child) {
        std::string command = "rm -rf '" + dir + "'";
        if (system(command.c_str()) != 0)
            return "";
    }
    mkdir(dir.c_str(), 0755);
    return dir;
}

/* The first bring-up stage's steps for this state, over the folder given. */
void start_chip(const std::string& folder) {
    // The folder comes first because the steps after it read the chip state kept there. Selecting
    // the folder already in use keeps what was written to it, which the record test relies on.
    sim_chip_set_data_dir(folder.c_str());
    ruvo_hal_bus_init_early();
    ruvo_hal_cortex_init_early();
    ruvo_hal_clock_init_early();
    ruvo_hal_resources_init_early();
    ruvo_hal_rtc_init_early();
    ruvo_hal_nvm_init_early();
}

// Points straight at the start of the backup SRAM, past the nvm functions, so a test can plant a
// header those functions would not write.
volatile NvmData* record() {
    return (volatile NvmData*)(uintptr_t)BKPSRAM_BASE;
}

class State : public testing::Test {
  protected:
    // Manual time moves by host_time_advance() alone, so the calendar tests can expect exact
    // seconds.
    static void SetUpTestSuite() {
        host_time_configure(HostTimeModeManual, 1);
    }
    void SetUp() override {
        folder = make_folder();
        // An empty name means the old folder could not be removed. The fatal assertion then keeps
        // the test body from running.
        ASSERT_FALSE(folder.empty());
    }
    // Death test children end inside their EXPECT_EXIT statement and do not get here, so the
    // folder outlives them and the parent can look at what they left.
    void TearDown() override {
        sim_chip_set_data_dir(nullptr);
        std::string command = "rm -rf '" + folder + "'";
        ASSERT_EQ(system(command.c_str()), 0);
    }
    std::string folder;
};

TEST_F(State, TheRecordIsReplacedUnlessMagicAndVersionMatch) {
    struct Row {
        uint32_t magic, version;
        bool kept;
    } rows[] = {
        {0xB00B0005u, 1, true},
        {0xB00B0005u, 2, false},
        {0xB00B0004u, 1, false},
        {0, 0, false},
        {0xFFFFFFFFu, 0xFFFFFFFFu, false},
    };
    // Both header fields must match. The near misses differ in one field each, and the last two
    // rows stand for memory that is all zeros or all ones.
    for (const Row& row : rows) {
        sim_chip_set_data_dir(folder.c_str());
        record()->header.magic = row.magic;
        record()->header.version = row.version;
        // Flags and boot mode get values other than the defaults, so a kept record (0x6, Update)
        // can be told from a fresh one (0, Normal).
        record()->flags = 0x6;
        record()->boot_mode = RuvoHalNvmBootModeUpdate;
        start_chip(folder);
        EXPECT_EQ(record()->header.magic, 0xB00B0005u);
        EXPECT_EQ(record()->header.version, 1u);
        EXPECT_EQ(record()->flags, row.kept ? 0x6u : 0u) << std::hex << row.magic << row.version;
        EXPECT_EQ(
            ruvo_hal_nvm_get_boot_mode(),
            row.kept ? RuvoHalNvmBootModeUpdate : RuvoHalNvmBootModeNormal
        );
    }
    // A flag value outside the usual ones gets a plain false, not a crash.
    EXPECT_FALSE(ruvo_hal_nvm_is_flag_set((RuvoHalNvmFlag)40));
}

TEST_F(State, DebugFlagRaisesTheLogLevelAcrossAReset) {
    start_chip(folder);
    EXPECT_EQ(ruvo_log_get_level(), RuvoLogLevelInfo) << "the default level";
    ruvo_hal_nvm_set_flag(RuvoHalNvmFlagDebug);
    ruvo_hal_nvm_set_boot_mode(RuvoHalNvmBootModeUpdate);

    /* A restart of the process over the same folder. */
    EXPECT_EXIT(
        {
            start_chip(folder);
            bool ok = ruvo_log_get_level() == RuvoLogLevelDebug &&
                      ruvo_hal_nvm_get_boot_mode() == RuvoHalNvmBootModeUpdate &&
                      READ_BIT(DBGMCU->CR, DBGMCU_CR_DBG_STOP);
            ruvo_hal_nvm_reset_flag(RuvoHalNvmFlagDebug);
            _exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0),
        ""
    );
    // The child cleared the debug flag in the shared folder before it exited. This start reads the
    // record again, so the parent falls back to Info and the debug-in-stop bit goes off, although
    // the parent itself never reset the flag.
    start_chip(folder);
    EXPECT_EQ(ruvo_log_get_level(), RuvoLogLevelInfo);
    EXPECT_FALSE(READ_BIT(DBGMCU->CR, DBGMCU_CR_DBG_STOP));
    // The log level belongs to the process, not to the folder, so it is put back for the tests
    // that follow.
    ruvo_log_set_level(RuvoLogLevelInfo);
}

// The arguments run from year to second, while the DateTime initialisers in the tests run hour,
// minute, second, day, month, year, weekday. Weekdays count from 1 for Monday to 7 for Sunday, so
// 1 January 2025, a Wednesday, is 3.
void expect_datetime(const DateTime& d, uint16_t y, int mo, int da, int h, int mi, int s, int wd) {
    EXPECT_EQ(d.year, y);
    EXPECT_EQ(d.month, mo);
    EXPECT_EQ(d.day, da);
    EXPECT_EQ(d.hour, h);
    EXPECT_EQ(d.minute, mi);
    EXPECT_EQ(d.second, s);
    EXPECT_EQ(d.weekday, wd);
}

TEST_F(State, TheFirstStartSetsTheDefaultDateAndTheNextKeepsTheRunningTime) {
    start_chip(folder);
    ruvo_hal_rtc_init();
    DateTime now;
    ruvo_hal_rtc_get_datetime(&now);
    expect_datetime(now, 2025, 1, 1, 0, 0, 0, 3);
    // The same moment in Unix seconds: midnight UTC on 1 January 2025.
    EXPECT_EQ(ruvo_hal_rtc_get_timestamp(), 1735689600u);

    // 61000 ms is 1 minute 1 second, which the child adds up as 1 * 60 + 1 = 61. It accepts more
    // than 61 because it runs this body again up to the death test, this advance included, over a
    // folder that may already hold the parent's time.
    host_time_advance(61000);
    /* What the simulator does before a restart. */
    sim_chip_save_state();
    EXPECT_EXIT(
        {
            start_chip(folder);
            ruvo_hal_rtc_init();
            DateTime later;
            ruvo_hal_rtc_get_datetime(&later);
            const int seconds = later.minute * 60 + later.second;
            _exit(later.year == 2025 && later.day == 1 && seconds >= 61 ? 0 : 1);
        },
        testing::ExitedWithCode(0),
        ""
    );
}

// The calendar holds two year digits, so 99 is followed by 00, read as 2000. The weekday is a
// counter of its own: it steps from 4 to 5 here, although 1 January 2000 was a Saturday.
TEST_F(State, TheCalendarRollsOverFrom2099To2000) {
    start_chip(folder);
    ruvo_hal_rtc_init();
    DateTime last = {23, 59, 59, 31, 12, 2099, 4};
    ruvo_hal_rtc_set_datetime(&last);
    DateTime now;
    ruvo_hal_rtc_get_datetime(&now);
    expect_datetime(now, 2099, 12, 31, 23, 59, 59, 4);
    host_time_advance(1000);
    ruvo_hal_rtc_get_datetime(&now);
    expect_datetime(now, 2000, 1, 1, 0, 0, 0, 5);

    /* Month ends and leap days. */
    DateTime feb = {23, 59, 59, 28, 2, 2024, 3};
    ruvo_hal_rtc_set_datetime(&feb);
    host_time_advance(1000);
    ruvo_hal_rtc_get_datetime(&now);
    expect_datetime(now, 2024, 2, 29, 0, 0, 0, 4);
    // 2025 is no leap year, so 28 February is followed by 1 March, where 2024 above still had a
    // 29th.
    DateTime feb_plain = {23, 59, 59, 28, 2, 2025, 5};
    ruvo_hal_rtc_set_datetime(&feb_plain);
    host_time_advance(1000);
    ruvo_hal_rtc_get_datetime(&now);
    expect_datetime(now, 2025, 3, 1, 0, 0, 0, 6);
    // Covers the end of a 30-day month and the weekday wrap from 7 to 1 in one step. The weekday
    // is stored as given and not checked against the date, since 30 April 2025 was a Wednesday.
    DateTime sunday = {23, 59, 59, 30, 4, 2025, 7};
    ruvo_hal_rtc_set_datetime(&sunday);
    host_time_advance(1000);
    ruvo_hal_rtc_get_datetime(&now);
    expect_datetime(now, 2025, 5, 1, 0, 0, 0, 1);
}

TEST_F(State, CalendarWritesWithoutTheKeysAreIgnored) {
    start_chip(folder);
    ruvo_hal_rtc_init();
    DateTime before;
    ruvo_hal_rtc_get_datetime(&before);
    // With write protection on, the request for init mode is dropped, so INITF stays clear. The
    // time written next is BCD for 12:34:56 and would show up as hour 12 if it got through.
    WRITE_REG(RTC->WPR, RTC_WPR_LOCK);
    SET_BIT(RTC->ICSR, RTC_ICSR_INIT);
    EXPECT_FALSE(READ_BIT(RTC->ICSR, RTC_ICSR_INITF));
    WRITE_REG(RTC->TR, 0x00123456u);
    DateTime after;
    ruvo_hal_rtc_get_datetime(&after);
    EXPECT_EQ(after.hour, before.hour);
    EXPECT_EQ(after.minute, before.minute);
}

TEST_F(State, RtcMisuseStopsTheSystem) {
    start_chip(folder);
    EXPECT_EXIT(ruvo_hal_rtc_get_datetime(nullptr), crashes(), "ruvo_check failed");
    EXPECT_EXIT(ruvo_hal_rtc_set_datetime(nullptr), crashes(), "ruvo_check failed");
}

class Random : public State {
  protected:
    void SetUp() override {
        State::SetUp();
        start_chip(folder);
        ruvo_hal_clock_init();
        // SetUp runs before each test, but the generator is set up once per process. The chip
        // start and the clocks are repeated each time, as each test has a fresh folder.
        static bool initialised = false;
        if (!initialised) {
            ruvo_hal_random_init();
            initialised = true;
        }
    }
};

TEST_F(Random, FillWritesExactlyTheLengthFromWholeWords) {
    // Lengths 1 to 9 cover part of a word, exact multiples of 4 and the bytes after them. Length
    // 5, for example, takes all of w0 and the first byte of w1, and 9 needs a third word.
    for (uint32_t len = 1; len <= 9; len++) {
        sim_rng_set_seed(7);
        const uint32_t w0 = ruvo_hal_random_get();
        const uint32_t w1 = ruvo_hal_random_get();
        const uint32_t w2 = ruvo_hal_random_get();
        uint8_t expected[12];
        memcpy(expected, &w0, 4);
        memcpy(expected + 4, &w1, 4);
        memcpy(expected + 8, &w2, 4);

        // The same seed replays the same words, so the fill has to draw w0, w1 and w2 in that
        // order. The 0xEE bytes behind the length reveal a write past the end.
        sim_rng_set_seed(7);
        uint8_t buf[16];
        memset(buf, 0xEE, sizeof(buf));
        ruvo_hal_random_fill_buf(buf, len);
        EXPECT_EQ(memcmp(buf, expected, len), 0) << len;
        for (uint32_t i = len; i < sizeof(buf); i++)
            ASSERT_EQ(buf[i], 0xEE) << "length " << len << " wrote byte " << i;
        EXPECT_FALSE(READ_BIT(RNG->CR, RNG_CR_RNGEN)) << "off between uses";
    }
    // The seed outlasts the test, so the host source is restored for whoever draws next.
    sim_rng_use_host_source();
}

TEST_F(Random, ClockAndSeedErrorsAreRecovered) {
    sim_rng_set_seed(1);
    sim_rng_inject_clock_error(3);
    const uint32_t before = sim_rng_discarded_words();
    sim_rng_inject_seed_error();
    uint8_t buf[8];
    ruvo_hal_random_fill_buf(buf, sizeof(buf));
    // One seed error costs 12 words, thrown away before output is used again. Taking the
    // difference leaves out words discarded by earlier tests.
    EXPECT_EQ(sim_rng_discarded_words() - before, 12u);
    EXPECT_FALSE(READ_BIT(RNG->SR, RNG_SR_SECS | RNG_SR_CECS));
    sim_rng_use_host_source();
}

TEST_F(Random, MisuseStopsTheSystem) {
    uint8_t buf[1];
    EXPECT_EXIT(ruvo_hal_random_fill_buf(nullptr, 1), crashes(), "ruvo_check failed");
    // A length of 0 is refused even with a valid buffer, unlike the OTP call, which accepts it.
    EXPECT_EXIT(ruvo_hal_random_fill_buf(buf, 0), crashes(), "ruvo_check failed");
}

TEST_F(State, OtpTakesTheLastQuadWordOnceAndRefusesToRunPastTheArea) {
    start_chip(folder);
    ruvo_hal_clock_init();
    // Flash is programmed in quad words of 16 bytes, so this is the last address that can be
    // programmed. One byte more, as in the 17-byte call below, would leave the area.
    const uint32_t last = RUVO_HAL_FLASH_OTP_BASE + RUVO_HAL_FLASH_OTP_SIZE - 16;
    uint8_t data[17];
    for (int i = 0; i < 17; i++)
        data[i] = (uint8_t)(0x10 + i);
    EXPECT_TRUE(ruvo_hal_flash_program_otp(last, data, 16));
    // The bytes 0x10, 0x11, 0x12, 0x13 read back as one little-endian word.
    EXPECT_EQ(READ_REG(FLASH_OTP_WORD(last)), 0x13121110u);
    EXPECT_TRUE(READ_BIT(FLASH->NSCR, FLASH_NSCR_LOCK)) << "locked again";
    EXPECT_FALSE(ruvo_hal_flash_program_otp(last, data, 16)) << "programmed bytes are refused";
    EXPECT_EXIT(ruvo_hal_flash_program_otp(last, data, 17), crashes(), "ruvo_assert failed");
    // Offset 8 lies inside the area but is not on a 16-byte boundary. The next case is aligned but
    // starts below the area.
    EXPECT_EXIT(
        ruvo_hal_flash_program_otp(RUVO_HAL_FLASH_OTP_BASE + 8, data, 4),
        crashes(),
        "ruvo_assert failed"
    );
    EXPECT_EXIT(
        ruvo_hal_flash_program_otp(RUVO_HAL_FLASH_OTP_BASE - 16, data, 4),
        crashes(),
        "ruvo_assert failed"
    );

    /* A short tail is padded with erased bytes; the words persist in the folder. */
    EXPECT_TRUE(ruvo_hal_flash_program_otp(RUVO_HAL_FLASH_OTP_BASE, data, 5));
    // Five bytes fill the first word and put 0x14 in the lowest byte of the second, with 0xFF
    // above it.
    EXPECT_EQ(READ_REG(FLASH_OTP_WORD(RUVO_HAL_FLASH_OTP_BASE + 4)), 0xFFFFFF14u);
    // Nothing to write counts as success, even on a quad word that is already programmed.
    EXPECT_TRUE(ruvo_hal_flash_program_otp(RUVO_HAL_FLASH_OTP_BASE, data, 0));
    sim_chip_set_data_dir(folder.c_str());
    EXPECT_EQ(READ_REG(FLASH_OTP_WORD(last)), 0x13121110u);
}

// Ends the child with a code of its own, so a requested reset cannot be mistaken for a crash or a
// failed check.
void reset_exits_with_44(void) {
    _exit(44);
}

TEST_F(State, ThePa15PullUpOptionIsClearedOnceWithAReset) {
    start_chip(folder);
    ruvo_hal_clock_init();
    EXPECT_TRUE(sim_flash_option_bytes() & FLASH_OPTR_PA15_PUPEN) << "a new chip";
    // The handler is installed in the child alone, which changes the option bytes and then leaves
    // through the reset. The expected text is a regular expression, hence the escaped brackets.
    EXPECT_EXIT(
        {
            sim_reset_set_handler(reset_exits_with_44);
            ruvo_hal_flash_init();
        },
        testing::ExitedWithCode(44),
        "zolt-sim: option bytes changed, the chip restarts to load them \\(a new chip: the PA15 "
        "pull-up is turned off once\\)\n"
    );
    // Selecting the folder again loads the option bytes the child stored.
    sim_chip_set_data_dir(folder.c_str());
    EXPECT_FALSE(sim_flash_option_bytes() & FLASH_OPTR_PA15_PUPEN);
    EXPECT_FALSE(READ_BIT(FLASH->OPTR, FLASH_OPTR_PA15_PUPEN));
    // With the bit still set, this call would reset the test process itself, so it is made only
    // once the bit is known to be clear.
    if (!(sim_flash_option_bytes() & FLASH_OPTR_PA15_PUPEN))
        ruvo_hal_flash_init(); /* nothing to do: no reset */
}

struct Pairs {
    std::vector<std::string> keys, values;
    int last_count = 0;
};

// The strings are copied, so they need not outlive the callback. Adding the bool counts how many
// entries were marked as last, and the test expects exactly one.
void collect(const char* key, const char* value, bool last, void* context) {
    Pairs* p = static_cast<Pairs*>(context);
    p->keys.push_back(key);
    p->values.push_back(value);
    p->last_count += last;
}

TEST_F(State, DeviceInformationKeysInOrderForBothSeparators) {
    // The folder is selected before the id is set, because the id is stored with the folder.
    sim_chip_set_data_dir(folder.c_str());
    sim_chip_set_uid(0x00470021u, 0x3233510Bu, 0x38363438u);
    Pairs under, dot;
    ruvo_hal_info_get(collect, '_', &under);
    ruvo_hal_info_get(collect, '.', &dot);
    const std::vector<std::string> expected_under = {
        "u5_firmware_commit",
        "u5_firmware_commit_dirty",
        "u5_firmware_branch",
        "u5_firmware_version",
        "u5_firmware_builddate",
        "u5_firmware_target",
        "u5_firmware_api_major",
        "u5_firmware_api_minor",
        "u5_firmware_origin_fork",
        "u5_firmware_origin_git",
        "u5_usb_mac",
        "u5_hardware_uid",
    };
    EXPECT_EQ(under.keys, expected_under);
    // A fatal check, since the lines below index up to 11. The dotted keys are more than a swap of
    // separator: commit and branch gain a further part, hash and name.
    ASSERT_EQ(dot.keys.size(), 12u);
    EXPECT_EQ(dot.keys[0], "u5.firmware.commit.hash");
    EXPECT_EQ(dot.keys[2], "u5.firmware.branch.name");
    EXPECT_EQ(dot.keys[11], "u5.hardware.uid");
    EXPECT_EQ(under.last_count, 1);
    // The three id words are printed as lowercase hex from the highest to the lowest: 38363438,
    // 3233510b, 00470021.
    EXPECT_EQ(under.values[11], "383634383233510b00470021");
    EXPECT_EQ(under.values[6], "0");
    // The last three bytes match parts of the id: 0x47 and 0x21 from word 0 (0x00470021) and 0x33
    // from word 1 (0x3233510B).
    EXPECT_EQ(under.values[10], "02:5a:4f:47:21:33");
    const uint8_t* mac = ruvo_hal_version_get_ble_mac();
    EXPECT_EQ(mac[3], 0x47);
    EXPECT_EQ(mac[4], 0x21);
    EXPECT_EQ(mac[5], 0x33);

    /* Another device has another id. */
    sim_chip_set_uid(1, 2, 3);
    // The address is asked for again after the change and follows the new id: word 0 is now 1, and
    // so is this byte.
    EXPECT_EQ(ruvo_hal_version_get_ble_mac()[4], 1);
    std::string other = make_folder("-other");
    // Going to another folder and back shows that the id is read from the folder, not just left
    // over in memory.
    sim_chip_set_data_dir(other.c_str());
    sim_chip_set_data_dir(folder.c_str());
    EXPECT_EQ(LL_GetUID_Word2(), 3u) << "kept per folder";
    // TearDown removes the fixture's own folder and does not know this one.
    std::string command = "rm -rf '" + other + "'";
    ASSERT_EQ(system(command.c_str()), 0);
}

} // namespace
