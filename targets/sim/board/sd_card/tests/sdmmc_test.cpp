/* The SD/MMC driver and the disk driver over the simulated controller and card: eMMC bring-up,
 * the SD fallback, DMA transfers and their chunking, injected faults, the ioctl table, and the
 * FAT layer writing its partition table and boot records onto the card image. */

#include <sd_card.h>
#include <sd_diskio.h>
#include <sim_sdmmc.h>

#include <ff.h>
#include <ff_host.h>

#include <ruvo_hal_bus.h>
#include <ruvo_hal_clock.h>
#include <ruvo_hal_cortex.h>
#include <ruvo_hal_resources.h>
#include <ruvo_hal_sdmmc.h>

#include <freertos_host.h>
#include <log.h>
#include <kernel_test_log.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace {

using kernel_test::log_text;
using kernel_test::log_clear;

// 8392704 blocks, 2 MiB more than a 32-bit byte address can reach, so the last blocks can be asked
// for by sector number alone.
constexpr uint32_t SMALL_EMMC_BLOCKS = 8388608 + 4096; /* above 4 GiB: sector addressing */

/* Firmware memory (DMA reach): `size` bytes at an offset from a word boundary. */
struct Buffer {
    // An offset of 0 keeps malloc's alignment, and 1 to 3 make the buffer misaligned for words.
    // The 8 spare bytes hold the shift and leave room for a guard byte behind the data.
    explicit Buffer(size_t size, size_t offset = 0) : raw((uint8_t*)malloc(size + 8)) {
        data = raw + offset;
    }
    ~Buffer() {
        free(raw);
    }
    // The pointer malloc returned, kept because `data` may be shifted and could not be passed to
    // free.
    uint8_t* raw;
    uint8_t* data;
};

// Brings the hardware layer up with an empty slot and a new folder for each test. The fixture owns
// the card while the controller merely points at it, so a card is detached before it is deleted. A
// test normally calls insert or insert_emmc, then init, and then uses the driver.
class Sdmmc : public testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = testing::TempDir() + "zolt-sdmmc-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl.data()));
        dir = tmpl;
        ruvo_hal_bus_init_early();
        ruvo_hal_cortex_init_early();
        ruvo_hal_clock_init_early();
        ruvo_hal_resources_init_early();
        ruvo_hal_clock_init();
        // Many tests look for the driver's messages in the log, so the level is set to let the
        // detailed ones through.
        ruvo_log_set_level(RuvoLogLevelDebug);
        ruvo_hal_sdmmc_init(false);
    }

    void TearDown() override {
        // The controller must let go of the card before the delete, or it would keep a pointer to
        // freed memory. A test that inserted nothing deletes a null pointer, which does nothing.
        sim_sdmmc_attach_card(nullptr);
        delete card;
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // Swaps the card and makes any earlier SdCardModel pointer invalid. The image file stays in
    // the folder, so a second card opens on the same file. The driver knows nothing of the new
    // card until init() runs.
    SdCardModel* insert(const SdCardConfig& config) {
        sim_sdmmc_attach_card(nullptr);
        delete card;
        std::string error;
        card = SdCardModel::open(config, dir + "/sd_card.img", &error);
        EXPECT_TRUE(card) << error;
        sim_sdmmc_attach_card(card);
        return card;
    }

    SdCardModel* insert_emmc(uint32_t blocks = SMALL_EMMC_BLOCKS) {
        SdCardConfig config;
        config.blocks = blocks;
        config.identity.serial = 0xC0FFEE42;
        return insert(config);
    }

    // Clears the log and the command counts first, so that what a test reads afterwards comes from
    // this bring-up and not from an earlier one.
    bool init() {
        log_clear();
        sim_sdmmc_clear_counts();
        return ruvo_hal_sdmmc_init_card();
    }

    // Reads the image file directly, past the driver and the card model, so it gives an
    // independent view of what was written. A short read fails the test.
    std::vector<uint8_t> image(uint32_t block, uint32_t count) {
        std::vector<uint8_t> data((size_t)count * 512);
        const int fd = open((dir + "/sd_card.img").c_str(), O_RDONLY);
        EXPECT_EQ(pread(fd, data.data(), data.size(), (off_t)block * 512), (ssize_t)data.size());
        close(fd);
        return data;
    }

    // Puts data on the medium without sending the card a command. The file is not created here, so
    // a card must have been inserted before.
    void put_image(uint32_t block, const std::vector<uint8_t>& data) {
        const int fd = open((dir + "/sd_card.img").c_str(), O_WRONLY);
        EXPECT_EQ(pwrite(fd, data.data(), data.size(), (off_t)block * 512), (ssize_t)data.size());
        close(fd);
    }

    // i * 7 alone would repeat in each block, since 512 x 7 = 3584 is a multiple of 256. Adding i
    // / 512 moves each block on by one, so swapped or repeated neighbours show. With seed 1, block
    // 0 starts with 1 and block 1 with 2.
    static std::vector<uint8_t> pattern(uint32_t count, uint8_t seed) {
        std::vector<uint8_t> data((size_t)count * 512);
        for (size_t i = 0; i < data.size(); i++)
            data[i] = (uint8_t)(i * 7 + seed + i / 512);
        return data;
    }

    std::string dir;
    SdCardModel* card = nullptr;
};

// Follows one bring-up from three sides: what the driver reports, how the controller's bus is set,
// and what the switch commands left in the card's extended CSD. The three must agree, as a bus in
// dual data rate with a card still in single rate could not transfer.
TEST_F(Sdmmc, TheEmmcComesUpIn4BitDdrAt40MHzWithItsIdentity) {
    insert_emmc();
    ASSERT_TRUE(init()) << log_text();
    EXPECT_TRUE(ruvo_hal_sd_alive());
    EXPECT_NE(log_text().find("Found high capacity MMC"), std::string::npos);
    EXPECT_EQ(log_text().find("[E]"), std::string::npos) << log_text();

    RuvoHalSdInfo info;
    ASSERT_TRUE(ruvo_hal_sdmmc_get_card_info(&info));
    EXPECT_EQ(info.type, RuvoHalSdTypeMMCHighCapacity);
    EXPECT_EQ(info.logical_block_count, SMALL_EMMC_BLOCKS) << "from the extended CSD";
    EXPECT_EQ(info.logical_block_size, 512u);
    EXPECT_EQ(info.speed, RuvoHalSdSpeedHigh);
    EXPECT_EQ(info.manufacturer_id, 0x5A);
    EXPECT_STREQ(info.oem_id, "Z") << "an eMMC's OEM id is one byte";
    EXPECT_STREQ(info.product_name, "ZBAR8");
    EXPECT_EQ(info.product_revision_major, 1);
    EXPECT_EQ(info.product_revision_minor, 0);
    EXPECT_EQ(info.product_serial_number, 0xC0FFEE42u);
    EXPECT_EQ(info.manufacturing_month, 6);
    EXPECT_EQ(info.manufacturing_year, 2024);

    const SimSdBus bus = sim_sdmmc_bus();
    EXPECT_EQ(bus.clock_hz, 40000000u);
    EXPECT_EQ(bus.width, 4u);
    EXPECT_TRUE(bus.ddr);
    EXPECT_EQ(card->ext_csd()[183], 5) << "4-bit dual data rate";
    EXPECT_EQ(card->ext_csd()[185], 1) << "high-speed timing";
    EXPECT_EQ(card->ext_csd()[187], 5) << "power class for DDR at 52 MHz, 4 bits";
    EXPECT_EQ(card->state(), SdCardModelState::Transfer);
    // CMD55 announces an SD application command, so a count of zero shows that the driver never
    // went on to the SD attempt.
    EXPECT_EQ(sim_sdmmc_command_count(55), 0u) << "no SD command reached the eMMC";
}

// 1048576 blocks are 512 MiB, small enough for byte addresses. The count is a multiple of 512, so
// the CSD holds it without rounding and the driver must report exactly the same number.
TEST_F(Sdmmc, ALowCapacityEmmcCountsItsBlocksFromTheCsd) {
    insert_emmc(1048576);
    ASSERT_TRUE(init()) << log_text();
    EXPECT_NE(log_text().find("Found low capacity MMC"), std::string::npos);
    RuvoHalSdInfo info;
    ASSERT_TRUE(ruvo_hal_sdmmc_get_card_info(&info));
    EXPECT_EQ(info.type, RuvoHalSdTypeMMCLowCapacity);
    EXPECT_EQ(info.logical_block_count, 1048576u);
    /* Byte addressing: block 1000 is asked for at 512000. */
    Buffer buf(512);
    put_image(1000, pattern(1, 3));
    ASSERT_TRUE(ruvo_hal_sdmmc_read_blocks(buf.data, 1000, 1, 1000));
    EXPECT_EQ(memcmp(buf.data, pattern(1, 3).data(), 512), 0);
}

// One SD card and what the driver must make of it: kind, blocks, fault and uhs_grade describe the
// card, and the rest is the expected outcome.
struct SdCase {
    const char* name;
    SdCardKind kind;
    uint32_t blocks;
    SdCardFault fault;
    uint8_t uhs_grade;
    RuvoHalSdVersion version;
    RuvoHalSdType type;
    RuvoHalSdSpeed speed;
    const char* version_log;
};

class SdFallback : public Sdmmc, public testing::WithParamInterface<SdCase> {};

// The driver tries eMMC first, and an SD card has to fail that attempt before its own bring-up
// starts. Each case therefore expects the fallback message as well as the message of the CMD8
// probe.
TEST_P(SdFallback, TheSdCardIsFoundAfterTheEmmcAttempt) {
    const SdCase& c = GetParam();
    SdCardConfig config;
    config.kind = c.kind;
    config.blocks = c.blocks;
    config.uhs_speed_grade = c.uhs_grade;
    config.identity.serial = 0x01020304;
    config.identity.year = 2019;
    config.identity.month = 11;
    // The fault has to be in place before init(), because CMD8 is sent during the bring-up.
    insert(config)->set_fault(c.fault);
    ASSERT_TRUE(init()) << log_text();
    const std::string log = log_text();
    EXPECT_NE(log.find("MMC init failed, trying SD card"), std::string::npos);
    EXPECT_NE(log.find(c.version_log), std::string::npos) << log;
    EXPECT_EQ(log.find("SD card init failed"), std::string::npos);

    RuvoHalSdInfo info;
    ASSERT_TRUE(ruvo_hal_sdmmc_get_card_info(&info));
    EXPECT_EQ(info.version, c.version);
    EXPECT_EQ(info.type, c.type);
    EXPECT_EQ(info.speed, c.speed);
    // Compared with the model's count and not with the case's, since a card's registers may round
    // the configured number down.
    EXPECT_EQ(info.logical_block_count, card->block_count());
    EXPECT_STREQ(info.oem_id, "ZB");
    EXPECT_STREQ(info.product_name, "ZBAR8");
    EXPECT_EQ(info.product_serial_number, 0x01020304u);
    EXPECT_EQ(info.manufacturing_year, 2019);
    EXPECT_EQ(info.manufacturing_month, 11);

    /* Default-mode SD cards take at most 25 MHz: 160 MHz / (2 x 4). */
    const SimSdBus bus = sim_sdmmc_bus();
    EXPECT_EQ(bus.clock_hz, 20000000u);
    EXPECT_EQ(bus.width, 4u);
    EXPECT_FALSE(bus.ddr);

    Buffer buf(4 * 512);
    // The last four blocks check addressing at its upper end. The large cards are asked for block
    // 16777212, while a standard-capacity card takes a byte address: block 1048572 becomes
    // 536868864.
    put_image(card->block_count() - 4, pattern(4, 9));
    ASSERT_TRUE(ruvo_hal_sdmmc_read_blocks(buf.data, card->block_count() - 4, 4, 1000));
    EXPECT_EQ(memcmp(buf.data, pattern(4, 9).data(), 4 * 512), 0);
}

// 16777216 blocks are 8 GiB and need high capacity, while 2097152 are 1 GiB and stay standard. In
// the last case a version 2 card keeps silent on CMD8: the driver then reports version 1, yet
// still high capacity, because the type does not depend on that answer.
INSTANTIATE_TEST_SUITE_P(
    Cards,
    SdFallback,
    testing::Values(
        SdCase{
            "Sd2HighCapacity",
            SdCardKind::Sd2,
            16777216,
            SdCardFault::None,
            0,
            RuvoHalSdVersion2,
            RuvoHalSdTypeHCXC,
            RuvoHalSdSpeedHigh,
            "Response to CMD8, assume SD card v2.x"},
        SdCase{
            "Sd2Uhs",
            SdCardKind::Sd2,
            16777216,
            SdCardFault::None,
            1,
            RuvoHalSdVersion2,
            RuvoHalSdTypeHCXC,
            RuvoHalSdSpeedUltraHigh,
            "Response to CMD8, assume SD card v2.x"},
        SdCase{
            "Sd2StandardCapacity",
            SdCardKind::Sd2,
            2097152,
            SdCardFault::None,
            0,
            RuvoHalSdVersion2,
            RuvoHalSdTypeSC,
            RuvoHalSdSpeedNormal,
            "Response to CMD8, assume SD card v2.x"},
        SdCase{
            "Sd1",
            SdCardKind::Sd1,
            1048576,
            SdCardFault::None,
            0,
            RuvoHalSdVersion1,
            RuvoHalSdTypeSC,
            RuvoHalSdSpeedNormal,
            "No response to CMD8, assume SD card v1.x"},
        SdCase{
            "NoCmd8ButHighCapacityOcr",
            SdCardKind::Sd2,
            16777216,
            SdCardFault::NoCmd8,
            0,
            RuvoHalSdVersion1,
            RuvoHalSdTypeHCXC,
            RuvoHalSdSpeedHigh,
            "No response to CMD8, assume SD card v1.x"}
    ),
    [](const testing::TestParamInfo<SdCase>& info) { return std::string(info.param.name); }
);

// With an empty slot both power-on attempts must fail, each with its own message. The disk layer
// then reports the state through disk_status and refuses the sector count, while disk_initialize
// still returns 0.
TEST_F(Sdmmc, WithoutACardBothAttemptsFailAndTheDiskIsNotReady) {
    insert_emmc()->set_fault(SdCardFault::Missing);
    EXPECT_FALSE(init());
    const std::string log = log_text();
    EXPECT_NE(log.find("sdmmc_mmc_power_on failed with error 0x80000000"), std::string::npos)
        << log;
    EXPECT_NE(log.find("MMC init failed, trying SD card"), std::string::npos);
    EXPECT_NE(log.find("sdmmc_power_on failed with error 0x80000000"), std::string::npos);
    EXPECT_NE(log.find("SD card init failed"), std::string::npos);
    EXPECT_FALSE(ruvo_hal_sd_alive());
    EXPECT_EQ(sd_fatfs_driver.disk_status(0), STA_NOINIT);
    EXPECT_EQ(sd_fatfs_driver.disk_initialize(0), 0) << "the card is set up elsewhere";
    DWORD count = 0;
    EXPECT_EQ(sd_fatfs_driver.disk_ioctl(0, GET_SECTOR_COUNT, &count), RES_NOTRDY);
}

// Here a device is present but silent on CMD1. The driver goes on to the SD attempt, which must
// fail too, because the device is still an eMMC and does not take part in an SD bring-up.
TEST_F(Sdmmc, AnEmmcThatIgnoresCmd1IsNotTakenForAnSdCard) {
    insert_emmc()->set_fault(SdCardFault::NoEmmc);
    EXPECT_FALSE(init());
    EXPECT_NE(log_text().find("sdmmc_mmc_power_on failed"), std::string::npos);
    EXPECT_NE(log_text().find("SD card init failed"), std::string::npos);
    EXPECT_FALSE(ruvo_hal_sd_alive());
}

// Talks to the card model directly, without the controller or the driver, so that arguments the
// driver would never send can be tried.
TEST_F(Sdmmc, TheEmmcAnswersCmd1OnlyForTheDriversArgument) {
    /* The driver's argument: sector access and the 2.7 to 3.6 V window. A window that misses
     * the device's sends it inactive (deaf even to CMD0); a high-capacity device stays busy for
     * a host that does not ask for sector access. */
    const SimSdBus slow = {400000, 1, false};
    struct Case {
        uint32_t arg;
        bool answers;
        bool ready;
    };
    // Bit 30 asks for sector access and 0x00FF8000 is the voltage window. The second row shows
    // that bit 31 of the argument makes no difference, the third lacks sector access and stays
    // busy, and the last two have no voltage in common with the device.
    const Case cases[] = {
        {0xC0FF8000u, true, true},
        {0x40FF8000u, true, true},
        {0x00FF8000u, true, false},
        {0xC0000000u, false, false},
        {0x00000000u, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.arg);
        // A new card for each row, because one that has gone inactive stays so and would spoil the
        // rows after it.
        SdCardModel* emmc = insert_emmc();
        uint32_t resp[4] = {};
        ASSERT_TRUE(emmc->command(slow, 0, 0, resp));
        bool answered = false, ready = false;
        // A device may report busy for the first polls, so the command is repeated as a host would
        // do. The fifth answer is the one that counts: a row expected not to be ready must still
        // be busy then.
        for (int poll = 0; poll < 5; poll++) {
            answered = emmc->command(slow, 1, c.arg, resp);
            // Bit 31 of the answer is set once the device has finished powering up.
            ready = answered && (resp[0] & 0x80000000u);
        }
        EXPECT_EQ(answered, c.answers);
        EXPECT_EQ(ready, c.ready);
        if (!c.answers) {
            // CMD0 normally returns a card to idle. Here it must have no effect, so even the
            // driver's good argument gets no answer afterwards.
            emmc->command(slow, 0, 0, resp);
            EXPECT_FALSE(emmc->command(slow, 1, 0xC0FF8000u, resp)) << "inactive until power-off";
        }
    }
    /* Through the driver: the device comes up. */
    insert_emmc();
    EXPECT_TRUE(init());
}

// The same eight blocks are moved four ways: read and written, from an aligned and from a shifted
// buffer. The counts show how the driver split the work, and the comparisons show that the data is
// the same either way.
TEST_F(Sdmmc, EightAlignedBlocksAreOneMultiBlockCommandMisalignedAreEightSingleOnes) {
    insert_emmc();
    ASSERT_TRUE(init());
    put_image(100, pattern(8, 1));

    Buffer aligned(8 * 512);
    // Drops the commands sent during bring-up, so that the numbers below belong to this one
    // transfer.
    sim_sdmmc_clear_counts();
    ASSERT_TRUE(ruvo_hal_sdmmc_read_blocks(aligned.data, 100, 8, 1000));
    EXPECT_EQ(sim_sdmmc_command_count(18), 1u);
    EXPECT_EQ(sim_sdmmc_command_count(17), 0u);
    EXPECT_EQ(sim_sdmmc_command_count(12), 1u) << "a multi-block read ends with a stop";
    EXPECT_EQ(memcmp(aligned.data, pattern(8, 1).data(), 8 * 512), 0);

    Buffer odd(8 * 512, 1);
    // Guard bytes around the shifted buffer. The data fills raw[1] to raw[4096], so raw[0] and
    // raw[4097] are its direct neighbours and must survive the read.
    odd.raw[0] = 0xEE;
    odd.raw[8 * 512 + 1] = 0xEE;
    sim_sdmmc_clear_counts();
    ASSERT_TRUE(ruvo_hal_sdmmc_read_blocks(odd.data, 100, 8, 1000));
    EXPECT_EQ(sim_sdmmc_command_count(18), 0u);
    EXPECT_EQ(sim_sdmmc_command_count(17), 8u);
    EXPECT_EQ(sim_sdmmc_command_count(12), 0u);
    EXPECT_EQ(memcmp(odd.data, pattern(8, 1).data(), 8 * 512), 0);
    EXPECT_EQ(odd.raw[0], 0xEE) << "nothing before the buffer";
    EXPECT_EQ(odd.raw[8 * 512 + 1], 0xEE) << "nothing after it";

    memcpy(aligned.data, pattern(8, 2).data(), 8 * 512);
    sim_sdmmc_clear_counts();
    ASSERT_TRUE(ruvo_hal_sdmmc_write_blocks(aligned.data, 200, 8, 1000));
    EXPECT_EQ(sim_sdmmc_command_count(25), 1u);
    EXPECT_EQ(sim_sdmmc_command_count(12), 1u);
    EXPECT_EQ(image(200, 8), pattern(8, 2));

    // Shifted by 3 this time, so the write starts at another misalignment than the read above.
    Buffer odd_write(8 * 512, 3);
    memcpy(odd_write.data, pattern(8, 4).data(), 8 * 512);
    sim_sdmmc_clear_counts();
    ASSERT_TRUE(ruvo_hal_sdmmc_write_blocks(odd_write.data, 300, 8, 1000));
    EXPECT_EQ(sim_sdmmc_command_count(24), 8u);
    EXPECT_EQ(sim_sdmmc_command_count(25), 0u);
    EXPECT_EQ(image(300, 8), pattern(8, 4));
    EXPECT_TRUE(ruvo_hal_sd_alive());
}

// The range check belongs to the driver: a request past the end fails before any transfer starts.
// Unlike a failed transfer, it must not mark the card as not alive.
TEST_F(Sdmmc, TheLastBlockReadsAndOnePastItIsRefusedWithTheCardStillAlive) {
    insert_emmc();
    ASSERT_TRUE(init());
    const uint32_t last = SMALL_EMMC_BLOCKS - 1;
    put_image(last, pattern(1, 5));
    Buffer buf(2 * 512);
    ASSERT_TRUE(ruvo_hal_sdmmc_read_blocks(buf.data, last, 1, 1000));
    EXPECT_EQ(memcmp(buf.data, pattern(1, 5).data(), 512), 0);

    log_clear();
    sim_sdmmc_clear_counts();
    // Starts on a valid block but ends one past the last, so checking the start alone would not
    // catch it.
    EXPECT_FALSE(ruvo_hal_sdmmc_read_blocks(buf.data, last, 2, 1000));
    EXPECT_FALSE(ruvo_hal_sdmmc_write_blocks(buf.data, SMALL_EMMC_BLOCKS, 1, 1000));
    // In 32 bits 0xFFFFFFFF + 2 wraps round to 1, which would pass a plain comparison of the sum
    // with the card's size.
    EXPECT_FALSE(ruvo_hal_sdmmc_read_blocks(buf.data, 0xFFFFFFFFu, 2, 1000)) << "no wrap-around";
    EXPECT_NE(log_text().find("Address out of range"), std::string::npos);
    EXPECT_EQ(sim_sdmmc_command_count(18), 0u) << "nothing reached the card";
    EXPECT_TRUE(ruvo_hal_sd_alive());
    EXPECT_TRUE(ruvo_hal_sdmmc_read_blocks(buf.data, 0, 0, 1000)) << "nothing to do";
}

// One failing transfer: the fault to inject, the direction, the number of blocks from block 500,
// and the message the driver must log.
struct FaultCase {
    const char* name;
    SdCardFault fault;
    bool write;
    uint32_t count;
    const char* log;
};

class TransferFault : public Sdmmc, public testing::WithParamInterface<FaultCase> {};

// Whatever the cause, a failed transfer must leave the same state: a false result, a logged reason
// and a card marked not alive. That mark stays until the next successful init, even when a later
// read works.
TEST_P(TransferFault, FailsTheTransferAndMarksTheCardNotAliveUntilTheNextInit) {
    const FaultCase& c = GetParam();
    insert_emmc();
    ASSERT_TRUE(init());
    const std::vector<uint8_t> before = image(500, 4);
    // Block 502 is the third of the four from 500, so the transfer breaks in the middle and not at
    // its start. The faults for a missing or stuck card do not use the number.
    card->set_fault(c.fault, 502);
    Buffer buf(4 * 512);
    memcpy(buf.data, pattern(4, 6).data(), 4 * 512);
    log_clear();
    const bool ok = c.write ? ruvo_hal_sdmmc_write_blocks(buf.data, 500, c.count, 200)
                            : ruvo_hal_sdmmc_read_blocks(buf.data, 500, c.count, 200);
    EXPECT_FALSE(ok);
    EXPECT_NE(log_text().find(c.log), std::string::npos) << log_text();
    EXPECT_FALSE(ruvo_hal_sd_alive());
    EXPECT_EQ(sd_fatfs_driver.disk_status(0), STA_NOINIT);
    if (c.fault == SdCardFault::TimeoutAt || c.fault == SdCardFault::CrcAt) {
        // Block 0 is not the faulty one, so this read succeeds. The status check after it shows
        // that a good transfer does not clear the mark.
        EXPECT_EQ(sd_fatfs_driver.disk_read(0, buf.data, 0, 1), RES_OK)
            << "the card still reads; only the driver's state says not alive";
        EXPECT_EQ(sd_fatfs_driver.disk_status(0), STA_NOINIT);
    }
    if (c.write && c.fault != SdCardFault::StuckProgramming) {
        // Bytes 1024 to 1535 of the copy taken before the transfer are block 502. They must still
        // be what the medium holds.
        EXPECT_EQ(image(502, 1), std::vector<uint8_t>(before.begin() + 1024, before.end() - 512))
            << "the faulty block was not written";
    }

    // Removing the fault is not enough. The card has to be brought up again before the disk layer
    // sees it as ready.
    card->set_fault(SdCardFault::None);
    ASSERT_TRUE(init()) << log_text();
    EXPECT_TRUE(ruvo_hal_sd_alive());
    EXPECT_EQ(sd_fatfs_driver.disk_status(0), 0);
    EXPECT_TRUE(ruvo_hal_sdmmc_read_blocks(buf.data, 500, 4, 1000));
}

// The messages tell the stages apart: a missing card fails when the transfer is started, a timeout
// (0x08) or a bad CRC (0x02) during the DMA, and a stuck card in the wait after it. The address
// 0x1f4 is 500, the start of the run and not the faulty block 502.
INSTANTIATE_TEST_SUITE_P(
    Faults,
    TransferFault,
    testing::Values(
        FaultCase{
            "ReadTimeout",
            SdCardFault::TimeoutAt,
            false,
            4,
            "DMA operation error 0x00000008 for 4 blocks at 0x000001f4"},
        FaultCase{
            "ReadCrc",
            SdCardFault::CrcAt,
            false,
            4,
            "DMA operation error 0x00000002 for 4 blocks at 0x000001f4"},
        FaultCase{
            "WriteTimeout",
            SdCardFault::TimeoutAt,
            true,
            4,
            "DMA operation error 0x00000008 for 4 blocks at 0x000001f4"},
        FaultCase{
            "WriteCrc",
            SdCardFault::CrcAt,
            true,
            4,
            "DMA operation error 0x00000002 for 4 blocks at 0x000001f4"},
        FaultCase{
            "WriteStuckProgramming",
            SdCardFault::StuckProgramming,
            true,
            1,
            "sdmmc_wait_for_transfer_state failed after DMA for 1 blocks at 0x000001f4"},
        FaultCase{
            "ReadCardGone",
            SdCardFault::Missing,
            false,
            1,
            "sdmmc_read_blocks_dma call failed for 1 blocks at 0x000001f4"},
        FaultCase{
            "WriteCardGone",
            SdCardFault::Missing,
            true,
            1,
            "sdmmc_write_blocks_dma call failed for 1 blocks at 0x000001f4"}
    ),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); }
);

TEST_F(Sdmmc, ACompletionThatNeverArrivesTimesOut) {
    insert_emmc();
    ASSERT_TRUE(init());
    Buffer buf(512);
    log_clear();
    /* Interrupts held off: the data-end interrupt cannot run. */
    __disable_irq();
    // No interrupt can end the wait, so the call has to return through its own limit of 50. The
    // log must then speak of a DMA timeout and not of a DMA error, which would mean that the
    // controller had reported something.
    const bool ok = ruvo_hal_sdmmc_read_blocks(buf.data, 7, 1, 50);
    __enable_irq();
    EXPECT_FALSE(ok);
    EXPECT_NE(
        log_text().find("DMA operation timeout for 1 blocks at 0x00000007"), std::string::npos
    ) << log_text();
    EXPECT_FALSE(ruvo_hal_sd_alive());
}

// Each request writes its answer in its own type: the sector count and the block size as a DWORD,
// the sector size as a WORD. Sync needs no buffer. Codes outside the table get a parameter error,
// trim among them.
TEST_F(Sdmmc, IoctlAnswersTheTable) {
    insert_emmc(15269888);
    ASSERT_TRUE(init());
    DWORD dword = 0;
    WORD word = 0;
    EXPECT_EQ(sd_fatfs_driver.disk_ioctl(0, CTRL_SYNC, nullptr), RES_OK);
    EXPECT_EQ(sd_fatfs_driver.disk_ioctl(0, GET_SECTOR_COUNT, &dword), RES_OK);
    EXPECT_EQ(dword, 15269888u) << "an 8 GB part";
    EXPECT_EQ(sd_fatfs_driver.disk_ioctl(0, GET_SECTOR_SIZE, &word), RES_OK);
    EXPECT_EQ(word, 512);
    // Asked of drive 1 on purpose, since both drive numbers stand for the same card.
    EXPECT_EQ(sd_fatfs_driver.disk_ioctl(1, GET_BLOCK_SIZE, &dword), RES_OK);
    EXPECT_EQ(dword, 512u);
    EXPECT_EQ(sd_fatfs_driver.disk_ioctl(0, 5, &dword), RES_PARERR);
    EXPECT_EQ(sd_fatfs_driver.disk_ioctl(0, CTRL_TRIM, &dword), RES_PARERR);
}

TEST_F(Sdmmc, DiskReadsAndWritesRoundTripThroughTheImage) {
    insert_emmc();
    ASSERT_TRUE(init());
    // The shift of 2 takes the disk layer through the misaligned path.
    Buffer buf(3 * 512, 2);
    memcpy(buf.data, pattern(3, 8).data(), 3 * 512);
    // Written through drive 1 and found at the same block of the image, so the drive number does
    // not move the address.
    EXPECT_EQ(sd_fatfs_driver.disk_write(1, buf.data, 4000, 3), RES_OK);
    EXPECT_EQ(image(4000, 3), pattern(3, 8));
    put_image(4100, pattern(2, 11));
    EXPECT_EQ(sd_fatfs_driver.disk_read(0, buf.data, 4100, 2), RES_OK);
    EXPECT_EQ(memcmp(buf.data, pattern(2, 11).data(), 2 * 512), 0);
    // The first block past the end. The driver's refusal comes back as RES_ERROR.
    EXPECT_EQ(sd_fatfs_driver.disk_read(0, buf.data, SMALL_EMMC_BLOCKS, 1), RES_ERROR);
}

// Partitions and formats the card as two volumes, checks the records on the image byte by byte,
// then uses a file to see how open handles behave when the card fails and comes back.
TEST_F(Sdmmc, TheFatLayerPartitionsAndFormatsTheCardImage) {
    insert_emmc();
    ASSERT_TRUE(init());
    ff_host_reset();
    char path[4] = {};
    fatfs_init(path, 0);
    EXPECT_STREQ(path, "0:/");
    ff_host_set_volume_dir(0, (dir + "/bkp").c_str());
    ff_host_set_volume_dir(1, (dir + "/ext").c_str());
    void* work = malloc(4096);
    // FatFs takes values up to 100 as percentages of the disk, so this makes two partitions of 10
    // and 90 percent and leaves the other two entries empty.
    const DWORD sizes[4] = {10, 90, 0, 0};
    ASSERT_EQ(f_fdisk(0, sizes, work), FR_OK);
    ASSERT_EQ(f_mkfs("0:", FM_FAT32, 0, work, 4096), FR_OK);
    ASSERT_EQ(f_mkfs("1:", FM_EXFAT, 0, work, 4096), FR_OK);
    free(work);

    const std::vector<uint8_t> mbr = image(0, 1);
    EXPECT_EQ(mbr[510], 0x55);
    EXPECT_EQ(mbr[511], 0xAA);
    // The partition table begins at byte 446 with 16 bytes per entry, and an entry's first sector
    // is a little-endian number at its offset 8. That gives 454 for the first entry and 470 for
    // the second. The top byte is cast before the shift, as a value of 128 or more would not fit a
    // signed int.
    const uint32_t start1 = mbr[454] | mbr[455] << 8 | mbr[456] << 16 | (uint32_t)mbr[457] << 24;
    const uint32_t start2 = mbr[470] | mbr[471] << 8 | mbr[472] << 16 | (uint32_t)mbr[473] << 24;
    EXPECT_EQ(start1, 63u);
    const std::vector<uint8_t> boot1 = image(start1, 1);
    const std::vector<uint8_t> boot2 = image(start2, 1);
    EXPECT_EQ(std::string(boot1.begin(), boot1.begin() + 8), "ZFATVOL1");
    EXPECT_EQ(boot1[8], FS_FAT32);
    EXPECT_EQ(std::string(boot2.begin(), boot2.begin() + 8), "ZFATVOL1");
    EXPECT_EQ(boot2[8], FS_EXFAT);

    FATFS* fs = (FATFS*)calloc(1, sizeof(FATFS));
    // The final 1 mounts at once instead of at the first access, so an unusable boot record would
    // fail here.
    ASSERT_EQ(f_mount(fs, "1:", 1), FR_OK);
    FIL* file = (FIL*)calloc(1, sizeof(FIL));
    ASSERT_EQ(f_open(file, "1:/hello.txt", FA_WRITE | FA_CREATE_NEW), FR_OK);
    UINT written = 0;
    ASSERT_EQ(f_write(file, "hi", 2, &written), FR_OK);
    ASSERT_EQ(f_close(file), FR_OK);

    /* The card fails a transfer: open handles go stale until the card is set up again. */
    ASSERT_EQ(f_open(file, "1:/hello.txt", FA_READ), FR_OK);
    // A raw read outside the file system is enough to mark the card as failed. The open file is
    // not involved, yet its next read must be refused.
    card->set_fault(SdCardFault::CrcAt, 9999);
    Buffer buf(512);
    EXPECT_FALSE(ruvo_hal_sdmmc_read_blocks(buf.data, 9999, 1, 1000));
    char text[4] = {};
    UINT got = 0;
    EXPECT_EQ(f_read(file, text, 2, &got), FR_INVALID_OBJECT);
    card->set_fault(SdCardFault::None);
    // After a new bring-up the file has to be opened again, while the volume needs no second
    // f_mount.
    ASSERT_TRUE(init());
    ASSERT_EQ(f_open(file, "1:/hello.txt", FA_READ), FR_OK);
    // Two bytes into a zeroed array of four, so the text stays terminated for the comparison.
    ASSERT_EQ(f_read(file, text, 2, &got), FR_OK);
    EXPECT_STREQ(text, "hi");
    f_close(file);
    f_mount(nullptr, "1:", 0);
    free(file);
    free(fs);
    ff_host_reset();
}

/* The eMMC at 4-bit DDR and 40 MHz: 530 clocks a block (data, start, CRC and end bits) after
 * its 50 us access time, on the fine clock; a slow card stretches it, and one whose access
 * outlasts the data timeout (5,000,000 card clocks) gets the controller's data timeout. */
TEST_F(Sdmmc, TransfersTakeTheCardsTimeOnTheFineClock) {
    insert_emmc();
    ASSERT_TRUE(init());
    const SimSdBus bus = sim_sdmmc_bus();
    ASSERT_EQ(bus.clock_hz, 40000000u);
    // 4096 bits on four lines at two bits a clock take 512 clocks, and 18 more for the start, CRC
    // and end bits make 530. At 25 ns each that is 13250 ns.
    EXPECT_EQ(card->data_timing(bus, 1, false).total_ns, 50000u + 13250u);
    // The access time is charged once per command and not per block: 50000 + 848000 = 898000 ns
    // for the 64 blocks.
    EXPECT_EQ(card->data_timing(bus, 64, true).total_ns, 50000u + 64u * 13250u);
    // One line at one bit a clock needs 4096 + 18 = 4114 clocks of 2500 ns, so the block takes
    // 10335000 ns with the access time.
    EXPECT_EQ(card->data_timing({400000, 1, false}, 1, false).total_ns, 50000u + 4114u * 2500u)
        << "a 1-bit bus at 400 kHz";

    Buffer buf(64 * 512);
    for (const uint32_t stretch : {1u, 10u}) {
        card->set_fault(stretch > 1 ? SdCardFault::Slow : SdCardFault::None, stretch);
        // 898000 ns at normal speed and 8980000 ns at a factor of 10. It is a lower bound, as the
        // driver's own work comes on top, and the upper check leaves half a second for that.
        const uint64_t least = stretch * (50000u + 64u * 13250u);
        for (const bool write : {false, true}) {
            const uint64_t t0 = host_time_fine_ns();
            ASSERT_TRUE(write ? ruvo_hal_sdmmc_write_blocks(buf.data, 100, 64, 1000)
                              : ruvo_hal_sdmmc_read_blocks(buf.data, 100, 64, 1000));
            const uint64_t took = host_time_fine_ns() - t0;
            EXPECT_GE(took, least) << "stretch " << stretch << (write ? " write" : " read");
            EXPECT_LT(took, least + 500000000u) << "stretch " << stretch;
        }
        const uint64_t t0 = host_time_fine_ns();
        // No command is sent and no data moves here. The call just spends the time such a transfer
        // would take, stretched by the same fault.
        sim_sdmmc_charge_data(64, false);
        EXPECT_GE(host_time_fine_ns() - t0, least) << "file data at the card's rate";
    }

    // The factor turns the 50 us access into 250 ms. 5,000,000 clocks at 40 MHz are 125 ms, so the
    // controller gives up first, and the log shows its error and not the driver's own timeout.
    card->set_fault(SdCardFault::Slow, 5000);
    log_clear();
    const uint64_t t0 = host_time_fine_ns();
    EXPECT_FALSE(ruvo_hal_sdmmc_read_blocks(buf.data, 100, 1, 1000));
    EXPECT_GE(host_time_fine_ns() - t0, 125000000u) << "DTIMER ran out first";
    EXPECT_NE(log_text().find("DMA operation error 0x00000008 for 1 blocks at 0x00000064"),
              std::string::npos)
        << log_text();
    EXPECT_FALSE(ruvo_hal_sd_alive());
    card->set_fault(SdCardFault::None);

    // Detached without being deleted: the fixture still owns the card, and it is plugged in again
    // below.
    sim_sdmmc_attach_card(nullptr);
    const uint64_t t1 = host_time_fine_ns();
    sim_sdmmc_charge_data(1000, true);
    EXPECT_LT(host_time_fine_ns() - t1, 50000000u) << "no card, no time";
    sim_sdmmc_attach_card(card);
}

// The check ends the process, so the call runs in a child process, which must exit with code 70
// and print the message.
TEST_F(Sdmmc, ANullInformationPointerStopsTheSystem) {
    EXPECT_EXIT(
        ruvo_hal_sdmmc_get_card_info(nullptr), testing::ExitedWithCode(70), "ruvo_check failed"
    );
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // In this style the child starts the test program anew and runs just the one test, instead of
    // going on from a fork, where other threads would be missing.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ruvo_log_init();
    kernel_test::keep_log();
    return RUN_ALL_TESTS();
}
