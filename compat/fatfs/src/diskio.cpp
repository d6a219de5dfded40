/*
 * Keeps a small table of linked disk drivers and routes the FAT layer's disk calls to them.
 * Linking fills the first free slot, whose index becomes both the drive number and the digit in
 * the path handed back. A later disk call looks up that slot and passes on the unit number stored
 * there, while an empty slot answers as a drive that is not ready. Drivers are held by pointer, so
 * a driver table must outlive its link.
 */
#include "diskio.h"
#include "ff_gen_drv.h"

#include <mutex>

/* Drive numbers name the linked drivers in link order; each call goes to the driver of its
   drive with the unit number given at link time. */

namespace {

struct Link {
    const Diskio_drvTypeDef* drv;
    uint8_t lun;
};

Link g_links[_VOLUMES];
std::mutex g_link_lock;

// Null for a number out of range or an empty slot; the disk calls below turn that into STA_NOINIT
// or RES_NOTRDY.
const Link* link_of(BYTE pdrv) {
    if (pdrv >= _VOLUMES || !g_links[pdrv].drv)
        return nullptr;
    return &g_links[pdrv];
}

} // namespace

uint8_t FATFS_LinkDriverEx(const Diskio_drvTypeDef* drv, char* path, uint8_t lun) {
    if (!drv || !path)
        return 1;
    std::lock_guard<std::mutex> lock(g_link_lock);
    // Freed slots are reused: with slot 0 empty and slot 1 taken, the next driver gets "0:/".
    for (int i = 0; i < _VOLUMES; i++) {
        if (g_links[i].drv)
            continue;
        g_links[i] = {drv, lun};
        path[0] = (char)('0' + i);
        path[1] = ':';
        path[2] = '/';
        path[3] = '\0';
        return 0;
    }
    return 1;
}

uint8_t FATFS_LinkDriver(const Diskio_drvTypeDef* drv, char* path) {
    return FATFS_LinkDriverEx(drv, path, 0);
}

uint8_t FATFS_UnLinkDriverEx(char* path, uint8_t lun) {
    (void)lun;
    if (!path)
        return 1;
    std::lock_guard<std::mutex> lock(g_link_lock);
    // Only the first character counts: "1:/" gives slot 1, while a character below '0' gives a
    // negative index and is refused.
    int i = path[0] - '0';
    if (i < 0 || i >= _VOLUMES || !g_links[i].drv)
        return 1;
    g_links[i] = {nullptr, 0};
    return 0;
}

uint8_t FATFS_UnLinkDriver(char* path) {
    return FATFS_UnLinkDriverEx(path, 0);
}

uint8_t FATFS_GetAttachedDriversNbr(void) {
    std::lock_guard<std::mutex> lock(g_link_lock);
    uint8_t n = 0;
    for (const Link& link : g_links)
        n += link.drv ? 1 : 0;
    return n;
}

extern "C" void ff_diskio_reset(void) {
    std::lock_guard<std::mutex> lock(g_link_lock);
    for (Link& link : g_links)
        link = {nullptr, 0};
}

DSTATUS disk_status(BYTE pdrv) {
    const Link* link = link_of(pdrv);
    return link ? link->drv->disk_status(link->lun) : STA_NOINIT;
}

DSTATUS disk_initialize(BYTE pdrv) {
    const Link* link = link_of(pdrv);
    return link ? link->drv->disk_initialize(link->lun) : STA_NOINIT;
}

DRESULT disk_read(BYTE pdrv, BYTE* buff, DWORD sector, UINT count) {
    const Link* link = link_of(pdrv);
    return link ? link->drv->disk_read(link->lun, buff, sector, count) : RES_NOTRDY;
}

DRESULT disk_write(BYTE pdrv, const BYTE* buff, DWORD sector, UINT count) {
    const Link* link = link_of(pdrv);
    return link ? link->drv->disk_write(link->lun, buff, sector, count) : RES_NOTRDY;
}

DRESULT disk_ioctl(BYTE pdrv, BYTE cmd, void* buff) {
    const Link* link = link_of(pdrv);
    return link ? link->drv->disk_ioctl(link->lun, cmd, buff) : RES_NOTRDY;
}
