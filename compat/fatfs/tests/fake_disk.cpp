/*
 * Answers the disk driver calls from sectors kept in a map, and gives tests a temporary folder and
 * helpers for host files. The driver functions share the disk that g_fake_disk points at, so a
 * test can change its flags and the next call obeys them. With no disk set they report an error or
 * a missing card.
 */
#include "fake_disk.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <sstream>

FakeDisk* g_fake_disk;

namespace {

DSTATUS fake_initialize(BYTE) {
    return g_fake_disk && g_fake_disk->present ? 0 : STA_NOINIT | STA_NODISK;
}

DSTATUS fake_status(BYTE) {
    if (!g_fake_disk || !g_fake_disk->present)
        return STA_NOINIT | STA_NODISK;
    DSTATUS stat = g_fake_disk->alive ? 0 : STA_NOINIT;
    if (g_fake_disk->protect)
        stat |= STA_PROTECT;
    return stat;
}

/* The board's driver hands buffers to a 32-bit DMA address register. */
void check_dma_reachable(const void* buff) {
    // The failure is recorded and the transfer still goes on.
    if ((uintptr_t)buff > 0xFFFFFFFFu)
        ADD_FAILURE() << "sector buffer beyond 4 GiB: " << buff;
}

DRESULT fake_read(BYTE, BYTE* buff, DWORD sector, UINT count) {
    check_dma_reachable(buff);
    FakeDisk* d = g_fake_disk;
    if (!d || !d->present || !d->alive)
        return RES_ERROR;
    // Summed in 64 bits, since a sector near the top of the DWORD range plus count would wrap and
    // pass the check.
    if ((uint64_t)sector + count > d->sector_count)
        return RES_ERROR;
    for (UINT i = 0; i < count; i++) {
        auto it = d->sectors.find(sector + i);
        // A sector never written reads as zeros and is not added to the map.
        if (it == d->sectors.end()) {
            memset(buff + 512 * i, 0, 512);
        } else {
            memcpy(buff + 512 * i, it->second.data(), 512);
        }
    }
    return RES_OK;
}

DRESULT fake_write(BYTE, const BYTE* buff, DWORD sector, UINT count) {
    check_dma_reachable(buff);
    FakeDisk* d = g_fake_disk;
    if (!d || !d->present || !d->alive)
        return RES_ERROR;
    if (d->protect)
        return RES_WRPRT;
    if ((uint64_t)sector + count > d->sector_count)
        return RES_ERROR;
    // The lookup by index creates a sector on its first write.
    for (UINT i = 0; i < count; i++)
        memcpy(d->sectors[sector + i].data(), buff + 512 * i, 512);
    d->writes++;
    return RES_OK;
}

DRESULT fake_ioctl(BYTE, BYTE cmd, void* buff) {
    FakeDisk* d = g_fake_disk;
    if (!d || !d->present || !d->alive)
        return RES_NOTRDY;
    switch (cmd) {
    case CTRL_SYNC:
        return RES_OK;
    case GET_SECTOR_COUNT:
        *(DWORD*)buff = d->sector_count;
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

} // namespace

const Diskio_drvTypeDef fake_disk_driver = {
    fake_initialize,
    fake_status,
    fake_read,
    fake_write,
    fake_ioctl,
};

TempDir::TempDir() {
    std::string tmpl = testing::TempDir() + "zolt-fatfs-XXXXXX";
    // mkdtemp fills in the X's in place, so it needs a writable string.
    char* p = mkdtemp(tmpl.data());
    if (!p)
        abort();
    path_ = p;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string read_host_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_host_file(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary);
    out << data;
}
