/*
 * Prepares two mounted volumes for each test and wraps the file calls in short helpers. SetUp
 * links the driver, then partitions, formats and mounts, and each step needs the one before it.
 * Both volumes share one fake disk and one work buffer. The helpers go through the mounted
 * volumes, so they exercise the layer as they serve the test.
 */
#pragma once

/* Both volumes on a fake medium: partitioned, formatted exFAT and mounted. */

#include "fake_disk.h"
#include "ff.h"
#include "ff_gen_drv.h"
#include "ff_host.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

/* 256 MiB in sectors of 512 bytes. */
constexpr DWORD bkp_sectors = 524288;

class FatFsTest : public ::testing::Test {
  protected:
    /* When a step fails the test body is skipped, but TearDown still runs. */
    void SetUp() override {
        ff_host_reset();
        disk.sector_count = bkp_sectors + ext_sectors();
        g_fake_disk = &disk;
        ff_host_set_volume_dir(0, (tmp / "bkp").c_str());
        ff_host_set_volume_dir(1, (tmp / "ext").c_str());
        ASSERT_EQ(FATFS_LinkDriverEx(&fake_disk_driver, path0, 0), 0);
        ASSERT_EQ(FATFS_LinkDriverEx(&fake_disk_driver, path1, 1), 0);
        ASSERT_STREQ(path0, "0:/");
        ASSERT_STREQ(path1, "1:/");
        /* Sizes in sectors, here 524288 and 20480; the zeros leave the last two entries unused. */
        DWORD table[4] = {bkp_sectors, disk.sector_count - bkp_sectors, 0, 0};
        ASSERT_EQ(f_fdisk(0, table, work), FR_OK);
        ASSERT_EQ(f_mkfs("0:/", FM_EXFAT, 0, work, work_size), FR_OK);
        ASSERT_EQ(f_mkfs("1:/", FM_EXFAT, 0, work, work_size), FR_OK);
        ASSERT_EQ(f_mount(&fs0, "0:/", 1), FR_OK);
        ASSERT_EQ(f_mount(&fs1, "1:/", 1), FR_OK);
    }

    void TearDown() override {
        /* The volumes must let go of fs0 and fs1 before their memory is freed. */
        f_mount(nullptr, "0:/", 0);
        f_mount(nullptr, "1:/", 0);
        ff_host_reset();
        g_fake_disk = nullptr;
        free(&fs0);
        free(&fs1);
        free(work);
    }

    /* SetUp calls this after construction, so a derived fixture can override it to get another
       size. */
    virtual DWORD ext_sectors() {
        return 20480; /* 10 MiB */
    }

    /* A failed ASSERT leaves only this helper; the calling test goes on. */
    void put(const char* path, const std::string& data) {
        FIL f;
        ASSERT_EQ(f_open(&f, path, FA_WRITE | FA_CREATE_ALWAYS), FR_OK) << path;
        UINT bw = 0;
        ASSERT_EQ(f_write(&f, data.data(), (UINT)data.size(), &bw), FR_OK);
        ASSERT_EQ(bw, data.size());
        ASSERT_EQ(f_close(&f), FR_OK);
    }

    std::string get(const char* path) {
        FIL f;
        /* Any failure to open gives this text, which keeps it apart from an empty file. */
        if (f_open(&f, path, FA_READ) != FR_OK)
            return "<missing>";
        std::string data(f_size(&f), '\0');
        UINT br = 0;
        EXPECT_EQ(f_read(&f, data.data(), (UINT)data.size(), &br), FR_OK);
        EXPECT_EQ(br, data.size());
        f_close(&f);
        return data;
    }

    std::vector<std::string> list(const char* path) {
        std::vector<std::string> names;
        DIR d;
        EXPECT_EQ(f_opendir(&d, path), FR_OK) << path;
        FILINFO fi;
        /* An empty name marks the end of the folder; an error ends the loop too. */
        while (f_readdir(&d, &fi) == FR_OK && fi.fname[0]) {
            names.push_back(std::string(fi.fname) + ((fi.fattrib & AM_DIR) ? "/" : ""));
        }
        f_closedir(&d);
        return names;
    }

    DWORD free_clusters(const char* path) {
        DWORD n = 0;
        FATFS* fs = nullptr;
        EXPECT_EQ(f_getfree(path, &n, &fs), FR_OK);
        return n;
    }

    TempDir tmp;
    FakeDisk disk;
    /* Sector buffers live on the firmware heap, where the disk's DMA reaches. */
    static constexpr UINT work_size = 512;
    FATFS& fs0 = *(FATFS*)calloc(1, sizeof(FATFS));
    FATFS& fs1 = *(FATFS*)calloc(1, sizeof(FATFS));
    BYTE* work = (BYTE*)calloc(1, work_size);
    char path0[4]{}, path1[4]{};
};
