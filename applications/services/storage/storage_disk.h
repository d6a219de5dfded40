#pragma once

/* The medium under both volumes, as the storage service and the update boot path reach it: the
 * board installs its disk driver, card bring-up and card identity here at start
 * (storage_disk_board_install: the card on SDMMC1); tests hand in a medium of their own. */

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
/* Platform side: the clock (seconds since 1970) the service stamps its volumes with; without one
 * the stamp is 0. */
void storage_disk_set_clock(uint32_t (*now)(void));
/* Board side: installs the board's medium and clock (defined by the board's disk library). */
void storage_disk_board_install(void);

/* Firmware side. */
bool storage_disk_init_card(void);
/* Links the disk driver under the next drive path ("0:/", "1:/") written into path. */
void storage_disk_link(char* path, uint8_t lun);
bool storage_disk_get_identity(StorageDiskIdentity* identity);
uint32_t storage_disk_clock_now(void);

#ifdef __cplusplus
}
#endif
