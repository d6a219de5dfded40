#pragma once

/* LVGL's file-system driver on drive 'C' (the default for paths without a drive) over the
 * storage service. Paths reach the storage API as they stand, so "/ext/..." and "/assets/..."
 * both work.
 *
 * The storage calls go through a seam, LvStorageSeam: the platform installs the table that
 * binds them to the storage API (storage_file_alloc, storage_file_open, ...) before
 * lv_storage_driver_init. Its members mirror those calls one to one. */

#include "lvgl.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Storage access and open modes used by the driver (the storage API's values). */
#define LV_STORAGE_FSAM_READ          1
#define LV_STORAGE_FSAM_READ_WRITE    3
#define LV_STORAGE_FSOM_OPEN_EXISTING 1
#define LV_STORAGE_FSE_OK             0

typedef struct {
    void* (*record_open_storage)(void); /* the record "storage" */
    void* (*file_alloc)(void* storage); /* storage_file_alloc */
    void (*file_free)(void* file);      /* storage_file_free (closes an open handle) */
    bool (*file_open)(void* file, const char* path, uint8_t access_mode, uint8_t open_mode);
    bool (*file_close)(void* file);
    size_t (*file_read)(void* file, void* buff, size_t to_read);
    size_t (*file_write)(void* file, const void* buff, size_t to_write);
    bool (*file_seek)(void* file, uint32_t offset, bool from_start);
    uint64_t (*file_tell)(void* file);
    uint64_t (*file_size)(void* file);
    uint8_t (*file_get_error)(void* file); /* FS_Error of the last request */
    bool (*dir_open)(void* file, const char* path);
    bool (*dir_close)(void* file);
    bool (*dir_read)(void* file, char* name, uint16_t name_length); /* false at the end */
} LvStorageSeam;

void lv_storage_seam_set(const LvStorageSeam* seam);

/* Opens the record "storage" and registers the driver (letter 'C', no read cache). */
void lv_storage_driver_init(void);

/* The registered driver (for tests and diagnostics). */
extern lv_fs_drv_t lv_storage_fs_driver;

#ifdef __cplusplus
}
#endif
