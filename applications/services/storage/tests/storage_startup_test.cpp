/* Start-up of the service's volumes over media of several shapes, and the repartition. */

#include "storage_test_medium.h"

#include <storage_i.h>

#include "core/log.h"

#include "event_loop_test_harness.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

using storage_test::medium;

// Checks how the storage service brings up its two volumes on media of different shapes. A test
// lays out an in-memory medium with medium_prepare, may damage it, and then calls start(), which
// allocates the volumes on a runtime thread. After that it reads the status fields of the returned
// Storage and searches the captured log. Requests go straight to storage_process_message, so no
// service thread or message queue takes part. The log text is filled by a log handler and read by
// the tests, so access to it goes through this mutex.
std::mutex g_log_lock;
std::string g_log;

// Appends without adding a terminator, since log data comes with its length. Setting
// STORAGE_TEST_LOG in the environment, to whatever value, also copies the log to stderr.
void capture_log(const uint8_t* data, size_t size, void*) {
    std::lock_guard<std::mutex> guard(g_log_lock);
    g_log.append((const char*)data, size);
    if (getenv("STORAGE_TEST_LOG"))
        (void)!write(2, data, size);
}

// The thread's lambda refers to the local body, which stays valid because wait() returns before
// this function does. Callers rely on the same wait when their lambdas write to local variables.
void on_thread(std::function<void()> body) {
    harness::TestThread thread(
        [&] {
            ruvo_thread_set_stdout_callback(
                [](const char* data, size_t size, void*) { (void)!write(2, data, size); }, nullptr
            );
            body();
        },
        "TestBody"
    );
    thread.wait();
}

class StorageStartupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        harness::start_kernel();
        // SetUp runs before every test of the fixture, but the handler stays registered for the
        // whole process, so a static flag limits it to one registration. Only the text is reset
        // per test.
        static bool added = false;
        if (!added)
            ruvo_log_add_handler({capture_log, nullptr});
        added = true;
        std::lock_guard<std::mutex> guard(g_log_lock);
        g_log.clear();
    }

    // Builds the volumes from the medium as it is at the time of the call. A test that calls it a
    // second time, after medium_restart, plays the next boot of the device.
    Storage* start() {
        Storage* app = nullptr;
        on_thread([&] { app = storage_app_alloc_volumes(); });
        return app;
    }

    // Returns a copy, so the caller can search it after the lock has been released.
    std::string log() {
        std::lock_guard<std::mutex> guard(g_log_lock);
        return g_log;
    }
};

// The null lock means nobody waits on this message: it is handled before the call returns, so its
// arguments and result can live on the stack.
void unlock_backup(Storage* app) {
    SAData data = {};
    data.readonly.readonly = false;
    SAReturn ret = {};
    StorageMessage message = {nullptr, StorageCommandBackupReadOnly, &data, &ret};
    storage_process_message(app, &message);
}

TEST_F(StorageStartupTest, NormalMediumMountsBothAndLocksBackup) {
    // The first argument is the size of the whole medium in 512-byte sectors. 16384 sectors past
    // the backup size leave roughly 8 MiB for the external volume.
    storage_test::medium_prepare(storage_test::bkp_sectors + 16384);
    Storage* app = start();
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->storage[ST_BKP].status, StorageStatusOK);
    EXPECT_EQ(app->storage[ST_EXT].status, StorageStatusOK);
    EXPECT_TRUE(app->storage[ST_BKP].read_only);
    EXPECT_FALSE(app->storage[ST_EXT].read_only);
    EXPECT_STREQ(app->storage[ST_BKP].data->path, "0:/");
    EXPECT_STREQ(app->storage[ST_EXT].data->path, "1:/");
    EXPECT_NE(log().find("Backup ok, external ok"), std::string::npos) << log();
}

TEST_F(StorageStartupTest, OldPartitionTableLeavesBothVolumesNotReady) {
    /* A first partition of 1 GiB: the table of an older layout. */
    storage_test::medium_prepare(2097152 + 16384, 2097152);
    Storage* app = start();
    EXPECT_EQ(app->storage[ST_BKP].status, StorageStatusNotReady);
    EXPECT_EQ(app->storage[ST_EXT].status, StorageStatusNotReady);
    EXPECT_NE(
        log().find("Backup partition is too big, probably old partition table, size: 10"),
        std::string::npos
    ) << log();

    /* Every path request answers not ready. */
    on_thread([&] {
        // /ext/x was never created, yet the answer is not ready instead of not existing: the state
        // of the volume decides before the path is looked up.
        for (StorageCommand command : {StorageCommandCommonStat, StorageCommandSDStatus}) {
            SAData data = {};
            data.cstat = {"/ext/x", nullptr, nullptr};
            SAReturn ret = {};
            StorageMessage message = {nullptr, command, &data, &ret};
            storage_process_message(app, &message);
            EXPECT_EQ(ret.error_value, FSE_NOT_READY);
        }
    });
}

TEST_F(StorageStartupTest, FirstPartitionOf512MiBMounts) {
    // 1048576 sectors of 512 bytes are 512 MiB. This size is still accepted as a backup partition,
    // while the 1 GiB one in the test above is refused.
    storage_test::medium_prepare(1048576 + 16384, 1048576);
    Storage* app = start();
    EXPECT_EQ(app->storage[ST_BKP].status, StorageStatusOK);
    EXPECT_EQ(app->storage[ST_EXT].status, StorageStatusOK);
}

TEST_F(StorageStartupTest, MissingCardAndBlankMedium) {
    storage_test::medium_prepare(storage_test::bkp_sectors + 16384);
    medium().present = false;
    Storage* app = start();
    EXPECT_EQ(app->storage[ST_BKP].status, StorageStatusNotReady);
    EXPECT_NE(log().find("Storage bsp init failed: 1"), std::string::npos) << log();

    storage_test::medium_prepare(storage_test::bkp_sectors + 16384);
    {
        std::lock_guard<std::mutex> guard(medium().lock);
        // Erases the partition table together with both boot records, so neither volume can be
        // found although the card is present.
        medium().sectors.clear();
    }
    storage_test::medium_restart();
    app = start();
    EXPECT_EQ(app->storage[ST_BKP].status, StorageStatusNotReady);
    EXPECT_EQ(app->storage[ST_EXT].status, StorageStatusNotReady);
    EXPECT_NE(log().find("Backup mount failed: not ready"), std::string::npos) << log();
}

/* One volume's boot record erased: the other volume still mounts, so formatting the broken one
 * leaves the intact one's files alone. */
TEST_F(StorageStartupTest, ADamagedVolumeLeavesTheOtherMounted) {
    const struct {
        int partition;
        StorageStatus bkp, ext;
        const char* line;
    } cases[] = {
        {0, StorageStatusNotReady, StorageStatusOK, "Backup not ready, external ok"},
        {1, StorageStatusOK, StorageStatusNotReady, "Backup ok, external not ready"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.partition);
        storage_test::medium_prepare(storage_test::bkp_sectors + 16384);
        {
            std::lock_guard<std::mutex> guard(medium().lock);
            const auto& mbr = medium().sectors[0];
            const uint8_t* entry = mbr.data() + 446 + 16 * c.partition;
            // An entry of the partition table is 16 bytes long, the table starts at byte 446, and
            // bytes 8 to 11 of an entry hold its first sector, low byte first. For partition 1
            // that is bytes 470 to 473. The cast keeps the top byte from being shifted into the
            // sign bit of an int.
            const DWORD first = entry[8] | entry[9] << 8 | entry[10] << 16 | (DWORD)entry[11] << 24;
            // A first sector of 0 would make the next line overwrite the partition table itself
            // and break both volumes instead of one.
            ASSERT_NE(first, 0u);
            medium().sectors[first].fill(0xFF);
        }
        storage_test::medium_restart();
        {
            std::lock_guard<std::mutex> guard(g_log_lock);
            // Drops the text of the earlier pass, so the line found below belongs to this start.
            g_log.clear();
        }
        Storage* app = start();
        EXPECT_EQ(app->storage[ST_BKP].status, c.bkp);
        EXPECT_EQ(app->storage[ST_EXT].status, c.ext);
        EXPECT_NE(log().find(c.line), std::string::npos) << log();
        /* The volume that would not mount can be formatted, and then serves; the backup volume
         * is read-only all the same, and needs the unlock first. */
        on_thread([&] {
            auto format = [&] {
                SAData data = {};
                data.path.path = c.partition == 0 ? "/bkp" : "/ext";
                SAReturn ret = {};
                StorageMessage message = {nullptr, StorageCommandSDFormat, &data, &ret};
                storage_process_message(app, &message);
                return ret.error_value;
            };
            if (c.partition == 0) {
                EXPECT_EQ(format(), FSE_DENIED);
                // The refused format must leave the volume as it was. After the unlock the same
                // request succeeds, and the volume becomes ready without another start.
                EXPECT_EQ(app->storage[ST_BKP].status, StorageStatusNotReady);
                unlock_backup(app);
            }
            EXPECT_EQ(format(), FSE_OK);
        });
        EXPECT_EQ(app->storage[ST_BKP].status, StorageStatusOK);
        EXPECT_EQ(app->storage[ST_EXT].status, StorageStatusOK);
    }
}

TEST_F(StorageStartupTest, RepartitionLaysOutBothVolumes) {
    storage_test::medium_prepare(3000000, 2097152);
    Storage* app = start();
    ASSERT_EQ(app->storage[ST_BKP].status, StorageStatusNotReady);
    // Starts as a failure, so the check below passes only if the thread got as far as storing the
    // result.
    FS_Error error = FSE_INTERNAL;
    on_thread([&] {
        unlock_backup(app);
        SAData data = {};
        data.path = {"/", nullptr};
        SAReturn ret = {};
        StorageMessage message = {nullptr, StorageCommandSDMakePartitions, &data, &ret};
        storage_process_message(app, &message);
        error = ret.error_value;
    });
    ASSERT_EQ(error, FSE_OK);
    /* Partition table: 256 MiB, then the rest of the medium, both exFAT. */
    std::array<BYTE, 512> mbr;
    {
        std::lock_guard<std::mutex> guard(medium().lock);
        mbr = medium().sectors[0];
    }
    auto ld32 = [&](int off) {
        return (uint32_t)mbr[off] | (uint32_t)mbr[off + 1] << 8 | (uint32_t)mbr[off + 2] << 16 |
               (uint32_t)mbr[off + 3] << 24;
    };
    // Bytes 12 to 15 of an entry are its length: 524288 sectors of 512 bytes are 256 MiB. The next
    // two checks show that the second partition begins right where the first ends and runs to the
    // last of the 3000000 sectors, with no gap between or after them.
    EXPECT_EQ(ld32(446 + 12), 524288u);
    EXPECT_EQ(ld32(446 + 16 + 8), ld32(446 + 8) + 524288u);
    EXPECT_EQ(ld32(446 + 16 + 8) + ld32(446 + 16 + 12), 3000000u);
    EXPECT_EQ(mbr[446 + 4], 0x07);
    EXPECT_EQ(mbr[446 + 16 + 4], 0x07);
    EXPECT_EQ(mbr[510], 0x55);

    /* The next start mounts both. */
    storage_test::medium_restart();
    app = start();
    EXPECT_EQ(app->storage[ST_BKP].status, StorageStatusOK);
    EXPECT_EQ(app->storage[ST_EXT].status, StorageStatusOK);
}

} // namespace
