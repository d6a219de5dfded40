/* The glue over the storage service (an in-memory medium, manual time): the file-system table as
 * a table of behaviours, the log prefix lines, the clock and the random hooks. */

#include <mongoose_glue.h>

#include <mbedtls_device_time.h>
#include <mbedtls_external_rng.h>

#include "kernel_test_log.h"
#include "storage_test_service.h"

#include <gtest/gtest.h>

#include "core/kernel.h"
#include "core/log.h"

#include <ruvo_hal_bus.h>
#include <ruvo_hal_clock.h>
#include <ruvo_hal_random.h>
#include <ruvo_hal_rtc.h>
#include <sim_buses.h>
#include <sim_chip.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

using storage_test::get;
using storage_test::put;
using storage_test::run;

namespace {

using kernel_test::LogCapture;

// Every table test starts from a reset external volume, so files left by one can't affect the
// next. The calls go through the table's function pointers, just as the networking library makes
// them.
class FsTable : public testing::Test {
  protected:
    void SetUp() override {
        storage_test::reset_ext();
    }
    mg_fs* fs = http_fs_get();
};

TEST_F(FsTable, IsTheVelmoraTable) {
    EXPECT_EQ(fs, &mg_fs_velmora);
}

TEST_F(FsTable, StatGivesSizeTheVolumeStampAndTheFolderFlag) {
    put("/ext/a.txt", "12345");
    run([&] {
        ASSERT_EQ(storage_common_mkdir("/ext/dir"), FSE_OK);
        // Starts at a value the five-byte file can't produce, so a stat that left the size
        // untouched would fail.
        size_t size = 99;
        time_t mtime = 0;
        uint32_t stamp = 0;
        ASSERT_EQ(storage_common_timestamp("/ext/a.txt", &stamp), FSE_OK);
        EXPECT_EQ(fs->st("/ext/a.txt", &size, &mtime), MG_FS_READ | MG_FS_WRITE);
        EXPECT_EQ(size, 5u);
        EXPECT_EQ(mtime, (time_t)stamp);
        // The folder flag comes on top of the same read and write bits a file gets.
        EXPECT_EQ(fs->st("/ext/dir", &size, &mtime), MG_FS_READ | MG_FS_WRITE | MG_FS_DIR);
        EXPECT_EQ(fs->st("/ext/missing", &size, &mtime), 0);
        // Begins with the same letters as the volume but isn't a path inside it, so a plain prefix
        // match would be caught here.
        EXPECT_EQ(fs->st("/extra", &size, &mtime), 0);
    });
}

TEST_F(FsTable, OpensReadsWritesSeeksAndRefusesFolders) {
    put("/ext/f.bin", "abcdef");
    run([&] {
        ASSERT_EQ(storage_common_mkdir("/ext/d"), FSE_OK);
        LogCapture log;
        /* A folder: no handle, whichever way it is asked for. */
        EXPECT_EQ(fs->op("/ext/d", MG_FS_READ | MG_FS_DIR), nullptr);
        // This warning shows that the folder flag itself caused the refusal. The next open has no
        // such flag and gets its null from the storage service instead.
        EXPECT_NE(log.text().find("[MongooseGlue] \033[0mTODO: fs_open MG_FS_DIR"), std::string::npos);
        EXPECT_EQ(fs->op("/ext/d", MG_FS_READ), nullptr);
        EXPECT_EQ(fs->op("/ext/missing", MG_FS_READ), nullptr);

        void* fd = fs->op("/ext/f.bin", MG_FS_READ);
        ASSERT_NE(fd, nullptr);
        char buf[8] = {};
        EXPECT_EQ(fs->rd(fd, buf, 3), 3u);
        EXPECT_STREQ(buf, "abc");
        // After three bytes the position is 3. Seeking to 4 counts from the start and leaves "ef",
        // so the next read returns 2 of the 8 bytes asked for; a relative seek would have landed
        // at 7, past the end.
        EXPECT_TRUE(fs->sk(fd, 4));
        EXPECT_EQ(fs->rd(fd, buf, 8), 2u);
        // Compares exactly two characters, because the buffer still holds the "c" of the first
        // read behind them.
        EXPECT_EQ(std::string(buf, 2), "ef");
        EXPECT_EQ(fs->wr(fd, "x", 1), 0u) << "opened for reading";
        fs->cl(fd);

        /* Writing appends, and creates a missing file. */
        fd = fs->op("/ext/f.bin", MG_FS_WRITE);
        ASSERT_NE(fd, nullptr);
        EXPECT_EQ(fs->wr(fd, "GH", 2), 2u);
        fs->cl(fd);
        fd = fs->op("/ext/new.bin", MG_FS_WRITE);
        ASSERT_NE(fd, nullptr);
        EXPECT_EQ(fs->wr(fd, "n", 1), 1u);
        fs->cl(fd);
    });
    // The old six bytes come first, which shows that opening for writing neither truncated the
    // file nor began at its start.
    EXPECT_EQ(get("/ext/f.bin"), "abcdefGH");
    EXPECT_EQ(get("/ext/new.bin"), "n");
}

// The steps build on each other: the folder made here is tried again, gets a child, refuses
// removal while the child exists and goes once it is empty.
TEST_F(FsTable, RenameNeverWorksRemoveAndMkdirOneLevel) {
    put("/ext/r.txt", "r");
    run([&] {
        LogCapture log;
        EXPECT_FALSE(fs->mv("/ext/r.txt", "/ext/s.txt"));
        EXPECT_NE(log.text().find("TODO: fs_rename"), std::string::npos);
        // A refused rename must leave the source in place and create no target.
        EXPECT_TRUE(storage_file_exists("/ext/r.txt"));
        EXPECT_FALSE(storage_common_exists("/ext/s.txt"));

        EXPECT_TRUE(fs->mkd("/ext/one"));
        EXPECT_FALSE(fs->mkd("/ext/one")) << "exists";
        EXPECT_FALSE(fs->mkd("/ext/two/three")) << "one level only";
        EXPECT_TRUE(fs->mkd("/ext/one/sub"));
        EXPECT_FALSE(fs->rm("/ext/one")) << "not empty";
        EXPECT_TRUE(fs->rm("/ext/one/sub"));
        EXPECT_TRUE(fs->rm("/ext/one"));
        EXPECT_TRUE(fs->rm("/ext/r.txt"));
        // The second removal fails because the file is already gone; a missing path counts as a
        // failure, not as success.
        EXPECT_FALSE(fs->rm("/ext/r.txt"));
        EXPECT_FALSE(storage_common_exists("/ext/r.txt"));
    });
}

TEST_F(FsTable, ListsAFolderInCreationOrderAndNothingForAMissingOne) {
    // The folder has to exist before the files are put into it.
    run([] { ASSERT_EQ(storage_common_mkdir("/ext/l"), FSE_OK); });
    put("/ext/l/b", "1");
    put("/ext/l/a", "2");
    run([&] {
        std::vector<std::string> names;
        // Captures nothing, so it converts to the plain function pointer the table takes; the
        // vector travels through userdata. Storing a std::string copies the name out of the
        // listing's reused buffer.
        auto collect = [](const char* name, void* userdata) {
            static_cast<std::vector<std::string>*>(userdata)->push_back(name);
        };
        fs->ls("/ext/l", collect, &names);
        // "b" was created before "a", so a sorted listing would fail.
        EXPECT_EQ(names, (std::vector<std::string>{"b", "a"}));
        // Without this the names of the first listing would hide what the missing folder yields.
        names.clear();
        fs->ls("/ext/none", collect, &names);
        EXPECT_TRUE(names.empty());
    });
}

TEST_F(FsTable, FileReadGivesTheWholeFileForCertificates) {
    // 28 bytes of header, 3000 of body and 27 of footer make 3055 bytes, which must come back
    // complete.
    std::string pem = "-----BEGIN CERTIFICATE-----\n" + std::string(3000, 'Q') + "\n-----END CERTIFICATE-----\n";
    put("/ext/ca.pem", pem);
    run([&] {
        struct mg_str s = mg_file_read(fs, "/ext/ca.pem");
        ASSERT_NE(s.buf, nullptr);
        EXPECT_EQ(std::string(s.buf, s.len), pem);
        // The terminator lies one byte past the reported length, for parsers that expect PEM text
        // as a C string.
        EXPECT_EQ(s.buf[s.len], '\0');
        // The buffer belongs to the caller.
        free((void*)s.buf);
        EXPECT_EQ(mg_file_read(fs, "/ext/nothing.pem").buf, nullptr);
    });
}

// Levels 1 to 4 each have a colour and a letter; 0 and 7 stand for values outside that range and
// fall back to the plain colour and a blank.
TEST(LogHooks, PrefixLinesByLevelAndMessagesWithLineEnds) {
    storage_test::service();
    struct Row {
        int level;
        const char* colour;
        const char* letter;
    };
    const std::vector<Row> rows = {
        {1, "\033[0;31m", "E"}, {2, "\033[0;32m", "I"}, {3, "\033[0;34m", "D"},
        {4, "\033[0;35m", "T"}, {0, "\033[0m", " "},    {7, "\033[0m", " "},
    };
    for (const auto& row : rows) {
        LogCapture log;
        // Time moves only by hand here, so the tick read now is the one the prefix prints.
        uint32_t tick = ruvo_get_tick();
        mg_log_prefix(row.level, "src/x.c", 321, "do_thing");
        // Prefix and message have to join into a single line. MG_ESC feeds the %m conversion,
        // which adds the quotes around q.
        mg_log("n=%d %m", 5, MG_ESC("q"));
        std::string expected = std::to_string(tick) + " " + row.colour + "[" + row.letter +
                               "][Mongoose] \033[0mdo_thing:321 n=5 \"q\"\r\n";
        EXPECT_EQ(log.text(), expected) << row.level;
    }
    /* The raw writes reach the outputs whatever the core log level. */
    RuvoLogLevel level = ruvo_log_get_level();
    ruvo_log_set_level(RuvoLogLevelNone);
    LogCapture log;
    mg_log("%s", "still here");
    EXPECT_EQ(log.text(), "still here\r\n");
    // Puts back the level saved above, since it is global and would silence later tests.
    ruvo_log_set_level(level);
}

TEST(ClockAndRandom, MillisFollowTheKernelTickRandomFillsTheBuffer) {
    storage_test::service();
    uint64_t before = mg_millis();
    // The difference is compared rather than the absolute value, because earlier tests may already
    // have moved the clock.
    harness::advance(250);
    EXPECT_EQ(mg_millis() - before, 250u);

    static std::string folder = [] {
        // mkdtemp replaces the six X characters in place, so it needs a writable string. The
        // static makes one folder per process.
        std::string tmpl = testing::TempDir() + "mg_glue_chip_XXXXXX";
        return std::string(mkdtemp(tmpl.data()));
    }();
    sim_chip_set_data_dir(folder.c_str());
    ruvo_hal_bus_init_early();
    ruvo_hal_clock_init_early();
    run([] {
        ruvo_hal_random_init();
        // Both buffers start as zeros, so a fill that did nothing would fail both comparisons
        // below. Two random fills of 37 bytes match with a chance of 1 in 2^296.
        std::vector<uint8_t> a(37, 0), b(37, 0);
        EXPECT_TRUE(mg_random(a.data(), a.size()));
        EXPECT_TRUE(mg_random(b.data(), b.size()));
        EXPECT_NE(a, b);
        EXPECT_NE(a, std::vector<uint8_t>(37, 0));
        // A null pointer is allowed only because the length is 0, which skips the generator call.
        EXPECT_TRUE(mg_random(nullptr, 0)) << "an empty request asks nothing of the generator";
        uint8_t out[19] = {};
        size_t produced = 0;
        EXPECT_EQ(mbedtls_psa_external_get_random(nullptr, out, sizeof(out), &produced), 0);
        EXPECT_EQ(produced, sizeof(out));
    });
}

TEST(TlsClock, CertificateTimeIsTheRealTimeClockAndItsFirstStartDateCountsAsUnset) {
    storage_test::service();
    static std::string folder = [] {
        std::string tmpl = testing::TempDir() + "mg_glue_rtc_XXXXXX";
        return std::string(mkdtemp(tmpl.data()));
    }();
    sim_chip_set_data_dir(folder.c_str());
    ruvo_hal_bus_init_early();
    ruvo_hal_clock_init_early();
    run([] {
        ruvo_hal_rtc_init_early();
        ruvo_hal_rtc_init();
        /* A new chip starts its calendar at its first-start date. */
        EXPECT_EQ(mbedtls_device_time(), (int64_t)ruvo_hal_rtc_get_timestamp());
        // The bound is midnight at the start of 2025-01-02 in UTC, so a smaller value lies no
        // later than the first day of 2025.
        EXPECT_LT(mbedtls_device_time(), 1735776000) << "within 2025-01-01";
        // The first-start date is earlier than the build date. This also shows that the build date
        // was parsed, since an unreadable one would report the clock as set.
        EXPECT_FALSE(mbedtls_device_time_is_set());
        DateTime later = {.hour = 0, .minute = 0, .second = 0, .day = 1, .month = 6, .year = 2040, .weekday = 5};
        ruvo_hal_rtc_set_datetime(&later);
        // From 1970 to 2040 there are 25567 days, and 152 more to 1 June in that leap year: 25719
        // x 86400 = 2222121600. This is above 2^31 - 1, so a signed 32-bit step on the way would
        // turn it negative.
        EXPECT_EQ(mbedtls_device_time(), 2222121600);
        EXPECT_TRUE(mbedtls_device_time_is_set());
    });
}

} // namespace
