/*
 * Connects FatFs to the SD card by translating its disk calls into hardware-layer calls and their
 * outcome into FatFs result codes. The driver keeps no state of its own.
 */
#include "sd_diskio.h"

#include <ruvo_hal_sdmmc.h>

#include <log.h>

#define SECTOR_SIZE 512U

/* The card is set up by ruvo_hal_sdmmc_init_card, never from here. */
static DSTATUS driver_initialize(BYTE drive) {
    (void)drive;
    // Reports success without touching the card; driver_status gives its actual state.
    return 0;
}

static DSTATUS driver_status(BYTE drive) {
    (void)drive;
    return ruvo_hal_sd_alive() ? 0 : STA_NOINIT;
}

static DRESULT driver_read(BYTE drive, BYTE* buff, DWORD sector, UINT count) {
    (void)drive;
    return ruvo_hal_sdmmc_read_blocks(buff, sector, count, SD_DISKIO_TIMEOUT_MS) ? RES_OK
                                                                                 : RES_ERROR;
}

static DRESULT driver_write(BYTE drive, const BYTE* buff, DWORD sector, UINT count) {
    (void)drive;
    return ruvo_hal_sdmmc_write_blocks(buff, sector, count, SD_DISKIO_TIMEOUT_MS) ? RES_OK
                                                                                  : RES_ERROR;
}

static DRESULT driver_ioctl(BYTE drive, BYTE cmd, void* buff) {
    (void)drive;
    // Comes before the command is looked at, so even a sync fails when the card is gone.
    if (!ruvo_hal_sd_alive())
        return RES_NOTRDY;
    RuvoHalSdInfo info;
    switch (cmd) {
    case CTRL_SYNC:
        // Nothing to flush here, since driver_write passes blocks on without buffering them.
        return RES_OK;
    case GET_SECTOR_COUNT:
        ruvo_hal_sdmmc_get_card_info(&info);
        *(DWORD*)buff = info.logical_block_count;
        return RES_OK;
    case GET_SECTOR_SIZE:
        *(WORD*)buff = SECTOR_SIZE;
        return RES_OK;
    case GET_BLOCK_SIZE:
        *(DWORD*)buff = SECTOR_SIZE;
        return RES_OK;
    default:
        return RES_PARERR;
    }
}

const Diskio_drvTypeDef sd_fatfs_driver = {
    driver_initialize,
    driver_status,
    driver_read,
    driver_write,
    driver_ioctl,
};

// A failed link is only logged, so the caller gets no sign of it.
void fatfs_init(char* path, uint8_t lun) {
    if (FATFS_LinkDriverEx(&sd_fatfs_driver, path, lun) != 0)
        RUVO_LOG_E("FatFs", "No free drive for the card");
}
