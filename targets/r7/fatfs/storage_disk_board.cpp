/* The board's medium under the storage service and the update boot path: the card on SDMMC1
 * through its disk driver, with file-system times from the RTC. */

#include <storage_disk.h>

#include <ruvo_hal_rtc.h>
#include <ruvo_hal_sdmmc.h>

#include <string.h>

#include "sd_diskio.h"

namespace {

bool board_get_identity(StorageDiskIdentity* identity) {
    RuvoHalSdInfo info;
    if (!ruvo_hal_sdmmc_get_card_info(&info))
        return false;
    *identity = {};
    identity->manufacturer_id = info.manufacturer_id;
    memcpy(identity->oem_id, info.oem_id, sizeof(identity->oem_id));
    memcpy(identity->product_name, info.product_name, sizeof(identity->product_name));
    identity->product_revision_major = info.product_revision_major;
    identity->product_revision_minor = info.product_revision_minor;
    identity->product_serial_number = info.product_serial_number;
    identity->manufacturing_month = info.manufacturing_month;
    identity->manufacturing_year = info.manufacturing_year;
    return true;
}

const StorageDisk board_disk = {&sd_fatfs_driver, ruvo_hal_sdmmc_init_card, board_get_identity};

} // namespace

void storage_disk_board_install(void) {
    storage_disk_set(&board_disk);
    storage_disk_set_clock(ruvo_hal_rtc_get_timestamp);
}
