/*
 * Tests the LVGL storage driver through LVGL's public file calls, with an in-memory fake in place
 * of the storage service. The fake's lambdas fill the driver's seam and work on one global storage
 * object, which the tests also use to add files, force read errors and inspect the paths the
 * driver passed. The fixture rebuilds that object for each test and afterwards checks that every
 * handle was freed.
 */
#include "lv_storage_fs.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

/* A storage fake with the storage API's observable rules: open-existing fails on a missing
 * path, a read-only handle refuses writes, errors stay on the handle. */
struct FakeFile {
    std::string path;
    size_t pos = 0;
    bool open = false;
    bool dir = false;
    uint8_t access = 0;
    // Changed by opening a file, reading and writing; seeking and closing leave it as it was.
    uint8_t error = 0;
    size_t dir_index = 0;
};

struct FakeStorage {
    std::map<std::string, std::vector<uint8_t>> files;
    // Paths exactly as the driver passed them, failed file opens included.
    std::vector<std::string> opened_paths;
    // Goes up in file_alloc and down in file_free, so a value above zero after a test is a leaked
    // handle.
    int live_handles = 0;
    bool fail_reads = false;
} storage;

// The entries are positional: their order has to follow the members of LvStorageSeam.
const LvStorageSeam fake_seam = {
    [] { return (void*)&storage; },
    [](void* s) -> void* {
        EXPECT_EQ(s, &storage);
        storage.live_handles++;
        return new FakeFile();
    },
    [](void* f) {
        storage.live_handles--;
        delete (FakeFile*)f;
    },
    [](void* fp, const char* path, uint8_t access, uint8_t mode) {
        FakeFile* f = (FakeFile*)fp;
        EXPECT_EQ(mode, LV_STORAGE_FSOM_OPEN_EXISTING);
        storage.opened_paths.push_back(path);
        f->path = path;
        f->access = access;
        // count looks the path up without inserting it, so a failed open leaves no empty file
        // behind.
        if (!storage.files.count(path)) {
            f->error = 3; /* FSE_NOT_EXIST */
            return false;
        }
        f->open = true;
        f->error = 0;
        return true;
    },
    [](void* fp) {
        ((FakeFile*)fp)->open = false;
        return true;
    },
    [](void* fp, void* buff, size_t n) -> size_t {
        FakeFile* f = (FakeFile*)fp;
        if (storage.fail_reads) {
            f->error = 7; /* FSE_INTERNAL */
            return 0;
        }
        auto& d = storage.files[f->path];
        // At position 8 of 10 bytes a request for 4 copies 2; at or past the end it copies none.
        size_t k = f->pos < d.size() ? std::min(n, d.size() - f->pos) : 0;
        memcpy(buff, d.data() + f->pos, k);
        f->pos += k;
        f->error = 0;
        return k;
    },
    [](void* fp, const void* buff, size_t n) -> size_t {
        FakeFile* f = (FakeFile*)fp;
        // Bit 2 is set in read-write access (3) and clear in read-only access (1).
        if (!(f->access & 2)) {
            f->error = 5; /* FSE_DENIED */
            return 0;
        }
        auto& d = storage.files[f->path];
        if (d.size() < f->pos + n)
            d.resize(f->pos + n);
        memcpy(d.data() + f->pos, buff, n);
        f->pos += n;
        f->error = 0;
        return n;
    },
    [](void* fp, uint32_t off, bool from_start) {
        FakeFile* f = (FakeFile*)fp;
        f->pos = from_start ? off : f->pos + off;
        return true;
    },
    [](void* fp) -> uint64_t { return ((FakeFile*)fp)->pos; },
    [](void* fp) -> uint64_t { return storage.files[((FakeFile*)fp)->path].size(); },
    [](void* fp) -> uint8_t { return ((FakeFile*)fp)->error; },
    [](void* fp, const char* path) {
        FakeFile* f = (FakeFile*)fp;
        f->path = path;
        f->dir = true;
        // The only directory that opens is "/ext".
        f->open = std::string(path) == "/ext";
        return f->open;
    },
    [](void* fp) {
        ((FakeFile*)fp)->open = false;
        return true;
    },
    [](void* fp, char* name, uint16_t len) {
        FakeFile* f = (FakeFile*)fp;
        size_t i = 0;
        // Walks the sorted map from its start on each call and returns the entry numbered
        // dir_index, so successive calls list each file once.
        for (auto& kv : storage.files) {
            if (i++ == f->dir_index) {
                f->dir_index++;
                // Skips the five characters of "/ext/", so "/ext/b.txt" reads as "b.txt". Deeper
                // paths are listed flat, which means each key has to begin with that prefix.
                snprintf(name, len, "%s", kv.first.c_str() + 5);
                return true;
            }
        }
        return false;
    },
};

class StorageFsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Clears files, recorded paths, the handle count and fail_reads left by the test before.
        storage = FakeStorage();
        storage.files["/ext/apps_assets/status_bar/images/usb_8x12.bin"] = {
            1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        // The order matters: LVGL has to be up before a driver is registered, and driver init
        // checks that the seam is set.
        lv_init();
        lv_storage_seam_set(&fake_seam);
        lv_storage_driver_init();
    }
    void TearDown() override {
        lv_deinit();
        // Covers the error paths too: a handle kept after a failed open shows up here.
        EXPECT_EQ(storage.live_handles, 0);
    }
};

TEST_F(StorageFsTest, DrivePrefixAndBarePathOpenTheSameFile) {
    EXPECT_EQ(lv_storage_fs_driver.letter, 'C');
    EXPECT_EQ(lv_storage_fs_driver.cache_size, 0u);
    EXPECT_EQ(lv_storage_fs_driver.user_data, &storage);
    for (const char* p :
         {"/ext/apps_assets/status_bar/images/usb_8x12.bin",
          "C:/ext/apps_assets/status_bar/images/usb_8x12.bin"}) {
        lv_fs_file_t f;
        ASSERT_EQ(lv_fs_open(&f, p, LV_FS_MODE_RD), LV_FS_RES_OK) << p;
        uint8_t b[4];
        uint32_t br = 0;
        EXPECT_EQ(lv_fs_read(&f, b, 4, &br), LV_FS_RES_OK);
        EXPECT_EQ(br, 4u);
        EXPECT_EQ(b[3], 4);
        EXPECT_EQ(lv_fs_close(&f), LV_FS_RES_OK);
    }
    // LVGL strips the "C:" before calling the driver, so both spellings arrive as the same string.
    ASSERT_EQ(storage.opened_paths.size(), 2u);
    EXPECT_EQ(storage.opened_paths[0], storage.opened_paths[1]);
}

// Write-only and read-write modes both map to read-write access with open-existing, so neither may
// create the file.
TEST_F(StorageFsTest, OpeningAMissingFileFailsAlsoForWritingAndFreesTheHandle) {
    lv_fs_file_t f;
    EXPECT_NE(lv_fs_open(&f, "/ext/new.txt", LV_FS_MODE_WR), LV_FS_RES_OK);
    EXPECT_NE(
        lv_fs_open(&f, "/ext/new.txt", (lv_fs_mode_t)(LV_FS_MODE_WR | LV_FS_MODE_RD)), LV_FS_RES_OK
    );
    EXPECT_EQ(storage.files.count("/ext/new.txt"), 0u);
    EXPECT_EQ(storage.live_handles, 0);
}

TEST_F(StorageFsTest, SeekFromStartCurrentAndEnd) {
    lv_fs_file_t f;
    ASSERT_EQ(
        lv_fs_open(&f, "/ext/apps_assets/status_bar/images/usb_8x12.bin", LV_FS_MODE_RD),
        LV_FS_RES_OK
    );
    // A value no seek below produces, so a tell that wrote nothing would be noticed.
    uint32_t pos = 99;
    EXPECT_EQ(lv_fs_seek(&f, 3, LV_FS_SEEK_SET), LV_FS_RES_OK);
    // Relative to the 3 just set, giving 5.
    EXPECT_EQ(lv_fs_seek(&f, 2, LV_FS_SEEK_CUR), LV_FS_RES_OK);
    lv_fs_tell(&f, &pos);
    EXPECT_EQ(pos, 5u);
    // Four back from the end of the 10-byte file, giving 6.
    EXPECT_EQ(lv_fs_seek(&f, 4, LV_FS_SEEK_END), LV_FS_RES_OK);
    lv_fs_tell(&f, &pos);
    EXPECT_EQ(pos, 6u);
    EXPECT_EQ(lv_fs_seek(&f, 11, LV_FS_SEEK_END), LV_FS_RES_OK); /* past the start: 0 */
    lv_fs_tell(&f, &pos);
    EXPECT_EQ(pos, 0u);
    lv_fs_close(&f);
}

TEST_F(StorageFsTest, ReadAndWriteReportTheStorageResult) {
    lv_fs_file_t f;
    ASSERT_EQ(
        lv_fs_open(&f, "/ext/apps_assets/status_bar/images/usb_8x12.bin", LV_FS_MODE_RD),
        LV_FS_RES_OK
    );
    uint8_t b[4] = {9, 9, 9, 9};
    // Differs from each expected count, so a count left unset fails the check.
    uint32_t n = 77;
    /* a read-only handle: the write fails and says so */
    EXPECT_EQ(lv_fs_write(&f, b, 4, &n), LV_FS_RES_HW_ERR);
    EXPECT_EQ(n, 0u);
    storage.fail_reads = true;
    EXPECT_EQ(lv_fs_read(&f, b, 4, &n), LV_FS_RES_HW_ERR);
    EXPECT_EQ(n, 0u);
    storage.fail_reads = false;
    /* a short read at the end is not an error */
    lv_fs_seek(&f, 8, LV_FS_SEEK_SET);
    // Two of the ten bytes remain after position 8.
    EXPECT_EQ(lv_fs_read(&f, b, 4, &n), LV_FS_RES_OK);
    EXPECT_EQ(n, 2u);
    lv_fs_close(&f);
    ASSERT_EQ(
        lv_fs_open(&f, "/ext/apps_assets/status_bar/images/usb_8x12.bin", LV_FS_MODE_WR),
        LV_FS_RES_OK
    );
    // Write mode opens the handle with read-write access, so the same call that failed above now
    // succeeds.
    EXPECT_EQ(lv_fs_write(&f, b, 2, &n), LV_FS_RES_OK);
    EXPECT_EQ(n, 2u);
    lv_fs_close(&f);
}

TEST_F(StorageFsTest, DirectoryListing) {
    storage.files["/ext/b.txt"] = {};
    lv_fs_dir_t d;
    EXPECT_NE(lv_fs_dir_open(&d, "/missing"), LV_FS_RES_OK);
    ASSERT_EQ(lv_fs_dir_open(&d, "C:/ext"), LV_FS_RES_OK);
    char name[64];
    std::vector<std::string> names;
    // The driver also returns OK at the end of the directory, so the empty name is what ends the
    // loop.
    while (lv_fs_dir_read(&d, name, sizeof(name)) == LV_FS_RES_OK && name[0])
        names.push_back(name);
    // The fixture's image and b.txt.
    EXPECT_EQ(names.size(), 2u);
    EXPECT_EQ(lv_fs_dir_close(&d), LV_FS_RES_OK);
}

} // namespace
