/* The card's settings file, its geometry as its registers can hold it, its image file and the
 * control command. */

#include <sd_card.h>
#include <sd_card_control.h>

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Gives each test its own empty data folder, removed afterwards.
class SdCardFiles : public testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the X's in place, so it needs the string's writable buffer.
        std::string tmpl = testing::TempDir() + "zolt-sd-card-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl.data()));
        dir = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // Replaces the whole settings file. The temporary stream closes at the end of the statement,
    // so the text is on file before the next load.
    void write_conf(const std::string& text) {
        std::ofstream(dir + "/sd_card.conf") << text;
    }
    std::string dir;
};

// The first load writes the file and the second reads it. The other fields would also match on the
// struct's defaults, but the serial number is made fresh, so its match shows that the file was
// used.
TEST_F(SdCardFiles, ANewDataFolderGetsADefaultEmmcThatReadsBackTheSame) {
    SdCardConfig first, second;
    std::string error;
    ASSERT_TRUE(sd_card_load_config(dir, &first, &error)) << error;
    ASSERT_TRUE(std::filesystem::exists(dir + "/sd_card.conf"));
    ASSERT_TRUE(sd_card_load_config(dir, &second, &error)) << error;
    EXPECT_EQ(first.kind, SdCardKind::Emmc);
    EXPECT_EQ(first.blocks, 15269888u);
    EXPECT_EQ(second.identity.serial, first.identity.serial) << "the serial number is kept";
    EXPECT_EQ(second.identity.oem_id, "ZB");
    EXPECT_EQ(second.identity.product_name, "ZBAR8");
    EXPECT_EQ(second.identity.year, 2024);
    EXPECT_EQ(second.identity.month, 6);
}

TEST_F(SdCardFiles, SettingsAreParsedAndBadOnesNamed) {
    write_conf("# a card\ntype = sd\nblocks = 0x1000000\noem_id = AB\nproduct_name = HELLO\n"
               "revision = 2.3\nserial = 77\nmanufactured = 2021-02\nuhs_speed_grade = 1\n");
    SdCardConfig c;
    std::string error;
    ASSERT_TRUE(sd_card_load_config(dir, &c, &error)) << error;
    EXPECT_EQ(c.kind, SdCardKind::Sd2);
    EXPECT_EQ(c.blocks, 16777216u);
    EXPECT_EQ(c.identity.oem_id, "AB");
    EXPECT_EQ(c.identity.revision_major, 2);
    EXPECT_EQ(c.identity.revision_minor, 3);
    EXPECT_EQ(c.identity.serial, 77u);
    EXPECT_EQ(c.identity.year, 2021);
    EXPECT_EQ(c.uhs_speed_grade, 1);

    // Each text is searched for within the message, so a fragment is enough. The blank line before
    // "blocks = -5" shows that empty lines count towards the line number, and the last entry that
    // an eMMC has its own range of years.
    const struct {
        const char* text;
        const char* error;
    } bad[] = {
        {"type = floppy\n", "line 1: bad type: floppy"},
        {"\nblocks = -5\n", "line 2: bad blocks"},
        {"blocks = 100\n", "bad blocks"},
        {"oem_id = ABC\n", "bad oem_id"},
        {"product_name = AB\n", "bad product_name"},
        {"revision = 16.0\n", "bad revision"},
        {"manufactured = 2020-13\n", "bad manufactured"},
        {"colour = red\n", "unknown key colour"},
        {"serial\n", "expected key = value"},
        {"type = emmc\nmanufactured = 2005-01\n", "2013 to 2028"},
    };
    for (const auto& b : bad) {
        write_conf(b.text);
        error.clear();
        EXPECT_FALSE(sd_card_load_config(dir, &c, &error)) << b.text;
        EXPECT_NE(error.find(b.error), std::string::npos) << error;
    }
}

TEST_F(SdCardFiles, TheBlockCountIsWhatTheCardsRegistersCanHold) {
    // Worked through: 1000000 / 512 is 1953 whole units, and 1953 x 512 = 999936. For Sd2 a unit
    // is 1024 blocks, so 16777300 drops to 16384 x 1024 = 16777216.
    const struct {
        SdCardKind kind;
        uint32_t blocks;
        uint32_t held;
    } cases[] = {
        {SdCardKind::Emmc, 15269888, 15269888}, /* extended CSD sector count */
        {SdCardKind::Emmc, 1000000, 999936},    /* CSD: (C_SIZE + 1) x 512 blocks */
        {SdCardKind::Sd2, 16777300, 16777216},  /* CSD 2.0: whole 512 KiB units */
        {SdCardKind::Sd2, 2048, 2048},
        {SdCardKind::Sd1, 16777216, 4194304}, /* standard capacity: 2 GiB at most */
    };
    for (const auto& c : cases) {
        SdCardConfig config;
        config.kind = c.kind;
        config.blocks = c.blocks;
        std::string error;
        SdCardModel* card = SdCardModel::open(config, dir + "/sd_card.img", &error);
        ASSERT_TRUE(card) << error;
        EXPECT_EQ(card->block_count(), c.held) << c.blocks;
        // The card goes before its image is removed, so the next case starts from a new file
        // instead of one with another card's size.
        delete card;
        std::filesystem::remove(dir + "/sd_card.img");
    }
}

// The order matters: the "no card yet" check must come before sd_card_start, which sets the
// process-wide instance. sd_card_control_start is not called, so these faults leave no file
// behind.
TEST_F(SdCardFiles, TheImageIsSparseAndTheControlCommandInjectsFaults) {
    EXPECT_FALSE(sd_card_control({}).ok) << "no card yet";
    std::string error;
    ASSERT_TRUE(sd_card_start(dir, &error)) << error;
    struct stat st;
    ASSERT_EQ(stat((dir + "/sd_card.img").c_str(), &st), 0);
    EXPECT_EQ((uint64_t)st.st_size, 15269888ull * 512);
    // st_size is the apparent length, 7818182656 bytes, while st_blocks counts the 512-byte units
    // really allocated. A sparse image keeps the second under 1 MiB.
    EXPECT_LT((uint64_t)st.st_blocks * 512, 1024ull * 1024) << "nothing allocated yet";

    ControlReply r = sd_card_control({});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.text, "emmc 15269888 blocks, state idle, fault none");
    r = sd_card_control({"fault", "timeout", "12"});
    EXPECT_TRUE(r.ok) << r.text;
    EXPECT_EQ(sd_card_instance()->fault(), SdCardFault::TimeoutAt);
    EXPECT_NE(sd_card_control({}).text.find("fault timeout"), std::string::npos);
    EXPECT_TRUE(sd_card_control({"fault", "missing"}).ok);
    EXPECT_EQ(sd_card_instance()->fault(), SdCardFault::Missing);
    r = sd_card_control({"fault", "slow", "10"});
    EXPECT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text, "slow 10");
    EXPECT_EQ(sd_card_instance()->fault(), SdCardFault::Slow);
    const SimSdBus bus = {40000000, 4, true};
    // One block takes 530 clocks of 25 ns, which is 13250 ns. Two blocks and the access time make
    // 76500 ns, and the factor 10 stretches the whole sum to 765000 ns.
    EXPECT_EQ(sd_card_instance()->data_timing(bus, 2, false).total_ns, 10u * (50000 + 2 * 13250));
    for (const char* factor : {"0", "100001"}) {
        r = sd_card_control({"fault", "slow", factor});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.text, "slow takes a factor of 1 to 100000");
    }
    EXPECT_EQ(sd_card_instance()->fault(), SdCardFault::Slow) << "a refused fault changes nothing";
    // Too few words, too many, a signed number, an unknown fault and an unknown command must each
    // get the usage text. Finding it at position 0 makes this a prefix check.
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"fault"},
             {"fault", "crc"},
             {"fault", "crc", "-1"},
             {"fault", "none", "1"},
             {"fault", "slow"},
             {"fault", "melt"},
             {"eject"}}) {
        r = sd_card_control(bad);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.text.rfind("usage: sd_card", 0), 0u) << r.text;
    }
    EXPECT_TRUE(sd_card_control({"fault", "none"}).ok);
    EXPECT_EQ(sd_card_instance()->fault(), SdCardFault::None);
    // Unplugs the card from the controller before the fixture deletes the folder with its image.
    sim_sdmmc_attach_card(nullptr);
}

} // namespace
