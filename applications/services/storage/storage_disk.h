#pragma once

/* The medium under both volumes, as the storage service and the update boot path reach it.
 * Seam: until the board's SD/MMC disk driver is in place, the platform hands in the driver, the
 * card bring-up and the card identity here (the simulator's image-file disk, a test's fake). The
 * board's driver replaces storage_disk_set with ruvo_hal_sdmmc_init_card, fatfs_init and
 * ruvo_hal_sdmmc_get_card_info behind the same four calls. */

#include <ff_gen_drv.h>

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint8_t manufacturer_id;
    char oem_id[3];
    char product_name[6];
    uint8_t product_revision_major;
    uint8_t product_revision_minor;
    uint32_t product_serial_number;
    uint8_t manufacturing_month;
    uint16_t manufacturing_year;
} StorageDiskIdentity;

typedef struct {
    const Diskio_drvTypeDef* driver;
    bool (*init_card)(void);
    bool (*get_identity)(StorageDiskIdentity* identity);
} StorageDisk;

/* Platform side. A null disk leaves the medium absent. */
void storage_disk_set(const StorageDisk* disk);
/* Platform side: the clock the service stamps its volumes with. Seam until the RTC lands; without
 * one the stamp is 0. */
void storage_disk_set_clock(uint32_t (*now)(void));

/* Firmware side. */
bool storage_disk_init_card(void);
/* Links the disk driver under the next drive path ("0:/", "1:/") written into path. */
void storage_disk_link(char* path, uint8_t lun);
bool storage_disk_get_identity(StorageDiskIdentity* identity);
uint32_t storage_disk_clock_now(void);

#ifdef __cplusplus
}
#endif
