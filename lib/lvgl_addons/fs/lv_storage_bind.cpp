/*
 * Supplies the table of storage calls that LVGL's driver works through: each entry casts the
 * driver's untyped handles back to Storage or File and forwards to the storage API. The table has
 * to be installed before lv_storage_driver_init, which checks for it and opens the storage record
 * through it.
 */
#include "lv_storage_bind.h"

#include "lv_storage_fs.h"

#include <record.h>
#include <storage.h>

// The driver's mode numbers are cast straight into the API's enums and its OK value is compared
// with the API's errors, so a difference has to stop the build.
static_assert(LV_STORAGE_FSAM_READ == FSAM_READ && LV_STORAGE_FSAM_READ_WRITE == FSAM_READ_WRITE);
static_assert(LV_STORAGE_FSOM_OPEN_EXISTING == FSOM_OPEN_EXISTING && LV_STORAGE_FSE_OK == FSE_OK);

namespace {

// Files and directories share one handle type, so file_alloc and file_free serve both.
const LvStorageSeam storage_api = {
    .record_open_storage = []() -> void* { return ruvo_record_open(RECORD_STORAGE); },
    .file_alloc = [](void* storage) -> void* { return storage_file_alloc((Storage*)storage); },
    .file_free = [](void* file) { storage_file_free((File*)file); },
    .file_open =
        [](void* file, const char* path, uint8_t access_mode, uint8_t open_mode) {
            return storage_file_open(
                (File*)file, path, (FS_AccessMode)access_mode, (FS_OpenMode)open_mode
            );
        },
    .file_close = [](void* file) { return storage_file_close((File*)file); },
    .file_read = [](void* file, void* buff, size_t to_read
                 ) { return storage_file_read((File*)file, buff, to_read); },
    .file_write = [](void* file, const void* buff, size_t to_write
                  ) { return storage_file_write((File*)file, buff, to_write); },
    .file_seek = [](void* file, uint32_t offset, bool from_start
                 ) { return storage_file_seek((File*)file, offset, from_start); },
    .file_tell = [](void* file) { return storage_file_tell((File*)file); },
    .file_size = [](void* file) { return storage_file_size((File*)file); },
    .file_get_error = [](void* file) { return (uint8_t)storage_file_get_error((File*)file); },
    .dir_open = [](void* file, const char* path) { return storage_dir_open((File*)file, path); },
    .dir_close = [](void* file) { return storage_dir_close((File*)file); },
    .dir_read = [](void* file, char* name, uint16_t name_length
                ) { return storage_dir_read((File*)file, nullptr, name, name_length); },
};

} // namespace

// The driver keeps the pointer and makes no copy, which is why the table has static lifetime.
void lv_storage_bind_storage_api(void) {
    lv_storage_seam_set(&storage_api);
}
