/*
 * Serves the 512-byte sectors of an image file as a FatFs disk driver and formats that image into
 * two exFAT partitions. The driver callbacks share one open image, held in g_image and g_sectors,
 * so open_image() has to succeed before format_image() can. sim_image_disk_format() opens an
 * image, formats it and closes it again, while sim_image_disk_attach() keeps it open and hands the
 * driver and a clock to the storage service.
 */
#include "sim_image_disk.h"
#include "storage_disk.h"

#include <ff.h>
#include <ff_gen_drv.h>
#include <ff_host.h>

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

// -1 means no image is open; the callbacks then report a missing disk or an error.
int g_image = -1;
uint32_t g_sectors = 0;

DSTATUS sim_disk_initialize(BYTE) {
    return g_image >= 0 ? 0 : STA_NOINIT | STA_NODISK;
}

DSTATUS sim_disk_status(BYTE) {
    return g_image >= 0 ? 0 : STA_NOINIT | STA_NODISK;
}

DRESULT sim_disk_read(BYTE, BYTE* buff, DWORD sector, UINT count) {
    // The sum is made in 64 bits: in 32 bits, sector 0xFFFFFFFF plus a count of 1 would wrap to 0
    // and pass the check.
    if (g_image < 0 || (uint64_t)sector + count > g_sectors)
        return RES_ERROR;
    const size_t size = (size_t)count * 512;
    ssize_t done = pread(g_image, buff, size, (off_t)sector * 512);
    if (done < 0)
        return RES_ERROR;
    // A read cut short by the end of the file leaves zeros in the rest of the buffer, not stale
    // bytes.
    memset(buff + done, 0, size - (size_t)done);
    return RES_OK;
}

DRESULT sim_disk_write(BYTE, const BYTE* buff, DWORD sector, UINT count) {
    if (g_image < 0 || (uint64_t)sector + count > g_sectors)
        return RES_ERROR;
    const size_t size = (size_t)count * 512;
    // A short write counts as an error and is not continued.
    return pwrite(g_image, buff, size, (off_t)sector * 512) == (ssize_t)size ? RES_OK : RES_ERROR;
}

DRESULT sim_disk_ioctl(BYTE, BYTE cmd, void* buff) {
    if (g_image < 0)
        return RES_NOTRDY;
    switch (cmd) {
    case CTRL_SYNC:
        return fdatasync(g_image) == 0 ? RES_OK : RES_ERROR;
    case GET_SECTOR_COUNT:
        *(DWORD*)buff = g_sectors;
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

const Diskio_drvTypeDef sim_disk_driver = {
    sim_disk_initialize,
    sim_disk_status,
    sim_disk_read,
    sim_disk_write,
    sim_disk_ioctl,
};

bool sim_disk_init_card() {
    return g_image >= 0;
}

bool sim_disk_identity(StorageDiskIdentity* identity) {
    if (g_image < 0)
        return false;
    *identity = {};
    identity->manufacturer_id = 0x15;
    // The lengths 3 and 6 take in the terminating zeros.
    memcpy(identity->oem_id, "ZB", 3);
    memcpy(identity->product_name, "SIMMC", 6);
    identity->product_revision_major = 1;
    identity->product_revision_minor = 0;
    identity->product_serial_number = 0x5A4F4C54;
    identity->manufacturing_month = 1;
    identity->manufacturing_year = 2026;
    return true;
}

const StorageDisk sim_disk = {&sim_disk_driver, sim_disk_init_card, sim_disk_identity};

uint32_t host_clock() {
    return (uint32_t)time(nullptr);
}

/* FAT layer calls reach the disk driver of the image being formatted through g_image. */
bool format_image(const std::string& data_dir) {
    namespace fs = std::filesystem;
    const std::string scratch = data_dir + "/.sim_image_disk_format";
    std::error_code ec;
    fs::remove_all(scratch, ec);
    ff_host_set_volume_dir(0, (scratch + "/0").c_str());
    ff_host_set_volume_dir(1, (scratch + "/1").c_str());
    char path0[4] = {}, path1[4] = {};
    bool ok = FATFS_LinkDriverEx(&sim_disk_driver, path0, 0) == 0 &&
              FATFS_LinkDriverEx(&sim_disk_driver, path1, 1) == 0;
    BYTE work[512];
    // Sizes are in sectors: 524288 * 512 bytes is 256 MiB, and an image of 8388608 sectors leaves
    // 7864320 for the second partition. The subtraction would wrap on a tiny image, but the size
    // check on the next line stops that before f_fdisk sees the table.
    DWORD table[4] = {524288, g_sectors - 524288, 0, 0};
    ok = ok && g_sectors > 2 * 524288 && f_fdisk(0, table, work) == FR_OK;
    ok = ok && f_mkfs(path0, FM_EXFAT, 0, work, 512) == FR_OK;
    ok = ok && f_mkfs(path1, FM_EXFAT, 0, work, 512) == FR_OK;
    FATFS_UnLinkDriverEx(path1, 1);
    FATFS_UnLinkDriverEx(path0, 0);
    fs::remove_all(scratch, ec);
    return ok;
}

/* Opens (creating and sizing when new) the image; answers whether it was new. */
bool open_image(const std::string& image, uint64_t sectors_if_new, bool* fresh) {
    *fresh = access(image.c_str(), F_OK) != 0;
    // The existence check has to come before this call, since O_CREAT makes the file.
    int fd = open(image.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return false;
    }
    // An existing but empty file counts as new too. A file with content keeps its own size, and
    // sectors_if_new is ignored.
    if (st.st_size == 0) {
        *fresh = true;
        if (ftruncate(fd, (off_t)(sectors_if_new * 512)) != 0) {
            close(fd);
            return false;
        }
        st.st_size = (off_t)(sectors_if_new * 512);
    }
    // The former image is closed only once the new one is ready, so a failure above leaves it in
    // use.
    if (g_image >= 0)
        close(g_image);
    g_image = fd;
    g_sectors = (uint32_t)(st.st_size / 512);
    return true;
}

} // namespace

bool sim_image_disk_format(const char* image_path, uint32_t sectors, const char* data_dir) {
    bool fresh;
    if (!open_image(image_path, sectors, &fresh))
        return false;
    /* The card's image may be larger than its reported size (rounded to its CSD). */
    if (sectors < g_sectors)
        g_sectors = sectors;
    bool ok = format_image(data_dir);
    // Done after a failed format as well, so the callbacks report no disk until an image is opened
    // again.
    close(g_image);
    g_image = -1;
    g_sectors = 0;
    return ok;
}

bool sim_image_disk_attach(const char* data_dir) {
    const std::string dir = data_dir;
    bool fresh;
    if (!open_image(dir + "/" SIM_IMAGE_DISK_IMAGE, SIM_IMAGE_DISK_SECTORS, &fresh))
        return false;
    if (fresh && !format_image(dir))
        return false;
    // Has to follow the formatting, because format_image() points both volumes at its scratch
    // folders.
    ff_host_set_volume_dir(0, (dir + "/bkp").c_str());
    ff_host_set_volume_dir(1, (dir + "/ext").c_str());
    storage_disk_set(&sim_disk);
    storage_disk_set_clock(host_clock);
    return true;
}
