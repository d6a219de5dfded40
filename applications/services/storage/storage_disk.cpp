/*
 * Holds the installed medium and clock in two atomic pointers and passes the firmware's calls on
 * to them. Readers load a pointer once into a local, so a change in between cannot come between
 * the null test and the call. Without a disk the answers are false, and without a clock the time
 * is 0. The driver is chosen when storage_disk_link runs, so a disk set later does not reach
 * volumes already linked.
 */
#include "storage_disk.h"

#include "core/check.h"

#include <atomic>

namespace {

std::atomic<const StorageDisk*> g_disk{nullptr};
std::atomic<uint32_t (*)(void)> g_clock{nullptr};

} // namespace

void storage_disk_set(const StorageDisk* disk) {
    g_disk.store(disk);
}

void storage_disk_set_clock(uint32_t (*now)(void)) {
    g_clock.store(now);
}

bool storage_disk_init_card(void) {
    const StorageDisk* disk = g_disk.load();
    return disk && disk->init_card && disk->init_card();
}

void storage_disk_link(char* path, uint8_t lun) {
    const StorageDisk* disk = g_disk.load();
    /* Without a medium the volumes still get their drive paths; they stay not ready. */
    static const Diskio_drvTypeDef absent = {
        [](BYTE) -> DSTATUS { return STA_NOINIT | STA_NODISK; },
        [](BYTE) -> DSTATUS { return STA_NOINIT | STA_NODISK; },
        [](BYTE, BYTE*, DWORD, UINT) -> DRESULT { return RES_NOTRDY; },
        [](BYTE, const BYTE*, DWORD, UINT) -> DRESULT { return RES_NOTRDY; },
        [](BYTE, BYTE, void*) -> DRESULT { return RES_NOTRDY; },
    };
    ruvo_check(FATFS_LinkDriverEx(disk && disk->driver ? disk->driver : &absent, path, lun) == 0);
}

bool storage_disk_get_identity(StorageDiskIdentity* identity) {
    ruvo_check(identity);
    const StorageDisk* disk = g_disk.load();
    return disk && disk->get_identity && disk->get_identity(identity);
}

uint32_t storage_disk_clock_now(void) {
    uint32_t (*now)(void) = g_clock.load();
    return now ? now() : 0;
}
