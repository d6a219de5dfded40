/* The update boot path over an in-memory medium, without scheduler: its limits, the CRC-32
 * check, the hand-over of the stage and the clean-up after a failure. */

#include "storage_test_medium.h"

#include "update.h"

#include <core/ruvo.h>
#include <crc32/crc32_calc.h>
#include <ruvo_hal_cortex.h>
#include <stm32u5xx.h>

#include <freertos_host.h>
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

namespace {

// Carries the started image out of the code under test. The jump stub throws it because the jump
// function may not return, and boot() catches it.
struct Jumped {
    std::string image;
};

// The jump passes no length, so a test sets this to the size of its stage before boot(); the stub
// then copies that many bytes from the start of RAM.
size_t g_stage_size = 0;

} // namespace

extern "C" {
void ruvo_hal_mpu_init(void) {}
void ruvo_hal_clock_init(void) {}
void ruvo_hal_interrupt_init(void) {}
void ruvo_hal_sdmmc_init(bool) {}
/* Leaves the path as the start of the stage would, with the bytes found at the start of RAM. */
void ruvo_hal_cortex_jump(RuvoHalCortexJumpType jump_type) {
    EXPECT_EQ(jump_type, RuvoHalCortexJumpSRAM);
    // The exception also skips the clean-up in platform_boot_to_update, so after a jump the
    // volumes are still mounted and the drivers linked.
    throw Jumped{std::string((const char*)(uintptr_t)SRAM1_BASE, g_stage_size)};
}
}

namespace {

using storage_test::medium;

class UpdateBootTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        host_time_configure(HostTimeModeReal, 1);
        ruvo_init();
    }
    void SetUp() override {
        storage_test::medium_prepare(storage_test::bkp_sectors + 16384);
        // Linking writes a drive path such as "0:/" with its terminator, four bytes in all. The
        // calls below use literal paths, so lun 0 has to become drive 0 and lun 1 drive 1.
        char p0[4], p1[4];
        FATFS_LinkDriverEx(&storage_test::medium_driver, p0, 0);
        FATFS_LinkDriverEx(&storage_test::medium_driver, p1, 1);
        // FatFs keeps a pointer to each work area while the volume is mounted, so these live on
        // the heap until unmount_setup releases them.
        fs0 = (FATFS*)calloc(1, sizeof(FATFS));
        fs1 = (FATFS*)calloc(1, sizeof(FATFS));
        f_mount(fs0, "0:/", 1);
        f_mount(fs1, "1:/", 1);
        f_mkdir("1:/update");
        f_mkdir("1:/update/x");
    }
    // The path under test links and mounts its own volumes, so the fixture gives up its own first.
    // Unmounting comes before the free because FatFs still refers to the work areas. A second call
    // finds null pointers, which free accepts.
    void unmount_setup() {
        f_mount(nullptr, "0:/", 0);
        f_mount(nullptr, "1:/", 0);
        free(fs0);
        free(fs1);
        fs0 = fs1 = nullptr;
        ff_host_reset();
        storage_test::medium_restart();
    }
    void put(const char* path, const std::string& data) {
        // FA_CREATE_ALWAYS truncates an existing file, which lets a test replace the manifest that
        // package() wrote. A failed assertion leaves only this helper, not the calling test.
        FIL f;
        ASSERT_EQ(f_open(&f, path, FA_WRITE | FA_CREATE_ALWAYS), FR_OK) << path;
        UINT done = 0;
        f_write(&f, data.data(), (UINT)data.size(), &done);
        f_close(&f);
    }
    /* A package at /ext/update/x with the given stage bytes and manifest CRC. */
    void package(const std::string& stage, uint32_t crc, const std::string& pointer) {
        // The CRC is a parameter of its own, so a test can store bytes that do not match it.
        put("1:/update/x/stage.bin", stage);
        put("1:/update/x/update.json",
            "{\"version\":1,\"target\":8,\"updater_stage\":\"stage.bin\",\"updater_stage_crc32\":" +
                std::to_string(crc) + "}");
        put("1:/.sys_update.txt", pointer);
    }
    /* Runs the path: the image it started, or "" when it returned. */
    std::string boot() {
        unmount_setup();
        std::string image;
        try {
            platform_boot_to_update();
        } catch (const Jumped& jumped) {
            image = jumped.image;
        }
        return image;
    }
    FATFS* fs0 = nullptr;
    FATFS* fs1 = nullptr;
};

std::string stage_bytes(size_t size) {
    // The factor 13 is odd, so the pattern repeats only after 256 bytes: 1, 14, 27 and so on. A
    // copy shifted by a few bytes would not compare equal.
    std::string s(size, '\0');
    for (size_t i = 0; i < size; i++)
        s[i] = (char)(i * 13 + 1);
    return s;
}

uint32_t crc(const std::string& s) {
    return crc32_calc_buffer(0, s.data(), s.size());
}

TEST_F(UpdateBootTest, ValidPackageStartsTheStageFromRam) {
    const std::string stage = stage_bytes(5000);
    package(stage, crc(stage), "/ext/update/x/update.json");
    g_stage_size = stage.size();
    EXPECT_EQ(boot(), stage);
}

TEST_F(UpdateBootTest, LimitsTable) {
    struct Case {
        const char* name;
        size_t stage_size;
        bool flip;
        std::string pointer;
        size_t manifest_pad; /* blanks appended to the manifest */
        bool jumps;
    };
    const std::string good = "/ext/update/x/update.json";
    // The sizes come in pairs around each limit. The prefix has 14 characters and the file name
    // 11, so 255 - 14 - 11 = 230 extra slashes make a pointer of exactly 255 bytes. FatFs skips
    // repeated slashes, so the long path still names the same file.
    const std::vector<Case> cases = {
        {"pointer of 0 bytes", 100, false, "", 0, false},
        {"pointer of 1 byte", 100, false, "x", 0, false},
        {"pointer with a line feed", 100, false, good + "\n", 0, false},
        {"pointer of a volume name without its slash", 100, false, "/extupdate/x/update.json", 0,
         false},
        {"pointer of an alias", 100, false, "/data/update/x/update.json", 0, false},
        {"pointer of 255 bytes",
         100,
         false,
         "/ext/update/x/" + std::string(255 - 14 - 11, '/') + "update.json",
         0,
         true},
        {"pointer of 256 bytes",
         100,
         false,
         "/ext/update/x/" + std::string(256 - 14 - 11, '/') + "update.json",
         0,
         false},
        {"stage of 0 bytes", 0, false, good, 0, false},
        {"stage over 2 MiB", 2097153, false, good, 0, false},
        {"stage of 2 MiB", 2097152, false, good, 0, true},
        {"one flipped bit", 1000, true, good, 0, false},
        {"manifest of 2047 bytes", 100, false, good, 2047, true},
        {"manifest of 2048 bytes", 100, false, good, 2048, false},
    };
    for (const Case& c : cases) {
        // boot() gives up the fixture's volumes, so each row needs its own medium, mounts and
        // folders.
        SetUp();
        const std::string stage = stage_bytes(c.stage_size);
        std::string image = stage;
        // Only the stored copy changes, while the CRC is taken from the intact stage. With 1000
        // bytes, one bit of byte 500 differs.
        if (c.flip)
            image[image.size() / 2] ^= 0x10;
        package(image, crc(stage), c.pointer);
        if (c.manifest_pad) {
            std::string json = "{\"version\":1,\"target\":8,\"updater_stage\":\"stage.bin\","
                               "\"updater_stage_crc32\":" +
                               std::to_string(crc(stage)) + "}";
            // Blanks after the closing brace bring the file to the exact size without changing its
            // content, so only the size limit decides the row.
            json.resize(c.manifest_pad, ' ');
            put("1:/update/x/update.json", json);
        }
        g_stage_size = stage.size();
        const std::string started = boot();
        EXPECT_EQ(!started.empty(), c.jumps) << c.name;
        if (c.jumps) {
            EXPECT_EQ(started, stage) << c.name;
        }
        /* A failed attempt leaves both volumes unmounted and the drivers unlinked. */
        if (!c.jumps) {
            // Checked only for rows that return, since a jump bypasses the clean-up.
            FILINFO fi;
            EXPECT_NE(f_stat("1:/update", &fi), FR_OK) << c.name;
            EXPECT_EQ(FATFS_GetAttachedDriversNbr(), 0) << c.name;
        }
        ff_host_reset();
    }
}

TEST_F(UpdateBootTest, MissingCardOrPointerReturns) {
    unmount_setup();
    // Without a card the path has to give up while mounting. With the card back, the folders exist
    // but no pointer file was written, so it gives up one step later.
    medium().present = false;
    EXPECT_EQ(boot(), "");
    medium().present = true;
    EXPECT_EQ(boot(), "");
}

} // namespace
