#pragma once

/* A medium in memory behind the storage service's disk seam, and the host folders of its two
 * volumes. */

#include <storage_disk.h>

#include <diskio.h>
#include <ff.h>
#include <ff_gen_drv.h>
#include <ff_host.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

namespace storage_test {

constexpr DWORD bkp_sectors = 524288;

struct Medium {
    std::mutex lock;
    DWORD sector_count = bkp_sectors + 16384; /* /ext: 8 MiB */
    std::atomic<bool> present{true};
    std::map<DWORD, std::array<BYTE, 512>> sectors;
    std::string dir;
};

inline Medium& medium() {
    static Medium m;
    return m;
}

inline DSTATUS medium_status(BYTE) {
    return medium().present ? 0 : STA_NOINIT | STA_NODISK;
}

inline DRESULT medium_read(BYTE, BYTE* buff, DWORD sector, UINT count) {
    Medium& m = medium();
    std::lock_guard<std::mutex> guard(m.lock);
    if (!m.present || (uint64_t)sector + count > m.sector_count)
        return RES_ERROR;
    for (UINT i = 0; i < count; i++) {
        auto it = m.sectors.find(sector + i);
        if (it == m.sectors.end())
            memset(buff + 512 * i, 0, 512);
        else
            memcpy(buff + 512 * i, it->second.data(), 512);
    }
    return RES_OK;
}

inline DRESULT medium_write(BYTE, const BYTE* buff, DWORD sector, UINT count) {
    Medium& m = medium();
    std::lock_guard<std::mutex> guard(m.lock);
    if (!m.present || (uint64_t)sector + count > m.sector_count)
        return RES_ERROR;
    for (UINT i = 0; i < count; i++)
        memcpy(m.sectors[sector + i].data(), buff + 512 * i, 512);
    return RES_OK;
}

inline DRESULT medium_ioctl(BYTE, BYTE cmd, void* buff) {
    Medium& m = medium();
    if (!m.present)
        return RES_NOTRDY;
    switch (cmd) {
    case CTRL_SYNC:
        return RES_OK;
    case GET_SECTOR_COUNT:
        *(DWORD*)buff = m.sector_count;
        return RES_OK;
    case GET_SECTOR_SIZE:
        *(WORD*)buff = 512;
        return RES_OK;
    case GET_BLOCK_SIZE:
        *(DWORD*)buff = 512;
        return RES_OK;
    default:
        return RES_PARERR;
    }
}

inline const Diskio_drvTypeDef medium_driver = {
    medium_status,
    medium_status,
    medium_read,
    medium_write,
    medium_ioctl,
};

inline bool medium_init_card() {
    return medium().present;
}

inline bool medium_identity(StorageDiskIdentity* identity) {
    *identity = {};
    identity->manufacturer_id = 0x15;
    memcpy(identity->oem_id, "ZB", 3);
    memcpy(identity->product_name, "TEST1", 6);
    identity->product_revision_major = 2;
    identity->product_revision_minor = 1;
    identity->product_serial_number = 0x12345678;
    identity->manufacturing_month = 7;
    identity->manufacturing_year = 2025;
    return true;
}

inline const StorageDisk medium_disk = {&medium_driver, medium_init_card, medium_identity};

/* For a fuzz target, which makes, renames and removes host files for every input: the medium's
 * folders go on the host's RAM file system when it has one and no TMPDIR names another place,
 * and are removed at exit. Call before the medium is prepared. */
inline void medium_prefer_ram_folder() {
    if (!getenv("TMPDIR") && access("/dev/shm", W_OK) == 0)
        setenv("TMPDIR", "/dev/shm", 0);
    medium(); /* made first, so it is still there when the removal below runs at exit */
    atexit([] {
        std::error_code ec;
        if (!medium().dir.empty())
            std::filesystem::remove_all(medium().dir, ec);
    });
}

/* A fresh medium: empty folders, both partitions (bkp_size sectors first) formatted exFAT,
 * bkp labelled "BKP". The drivers are unlinked again for the service to link its own. */
inline void medium_prepare(DWORD total_sectors, DWORD bkp_size = bkp_sectors) {
    Medium& m = medium();
    ff_host_reset();
    {
        std::lock_guard<std::mutex> guard(m.lock);
        m.sectors.clear();
        m.sector_count = total_sectors;
        m.present = true;
    }
    if (m.dir.empty()) {
        /* under the test's own temporary folder, which the test runner removes */
        const char* base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zolt-storage-XXXXXX";
        m.dir = mkdtemp(tmpl.data());
    }
    std::error_code ec;
    std::filesystem::remove_all(m.dir + "/bkp", ec);
    std::filesystem::remove_all(m.dir + "/ext", ec);
    ff_host_set_volume_dir(0, (m.dir + "/bkp").c_str());
    ff_host_set_volume_dir(1, (m.dir + "/ext").c_str());
    char p0[4] = {}, p1[4] = {};
    FATFS_LinkDriverEx(&medium_driver, p0, 0);
    FATFS_LinkDriverEx(&medium_driver, p1, 1);
    BYTE work[512];
    DWORD table[4] = {bkp_size, total_sectors - bkp_size, 0, 0};
    f_fdisk(0, table, work);
    f_mkfs("0:/", FM_EXFAT, 0, work, 512);
    f_mkfs("1:/", FM_EXFAT, 0, work, 512);
    FATFS* fs = (FATFS*)calloc(1, sizeof(FATFS));
    f_mount(fs, "0:/", 1);
    f_setlabel("0:BKP");
    f_mount(nullptr, "0:/", 0);
    free(fs);
    FATFS_UnLinkDriverEx(p1, 1);
    FATFS_UnLinkDriverEx(p0, 0);
    /* A second process working on the files of a first one (the writer a test kills). */
    if (const char* shared = getenv("ZOLT_TEST_SHARED_MEDIUM")) {
        m.dir = shared;
        ff_host_set_volume_dir(0, (m.dir + "/bkp").c_str());
        ff_host_set_volume_dir(1, (m.dir + "/ext").c_str());
    }
    storage_disk_set(&medium_disk);
}

/* As after a restart: the FAT layer forgets mounts and driver links, the medium stays. */
inline void medium_restart() {
    Medium& m = medium();
    ff_host_reset();
    ff_host_set_volume_dir(0, (m.dir + "/bkp").c_str());
    ff_host_set_volume_dir(1, (m.dir + "/ext").c_str());
}

} // namespace storage_test
