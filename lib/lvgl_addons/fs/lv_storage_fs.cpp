/* LVGL file-system driver over the storage service. */

#include "lv_storage_fs.h"

#include "check.h"

lv_fs_drv_t lv_storage_fs_driver;

// Null until lv_storage_seam_set; the callbacks below use it unchecked and rely on the check in
// lv_storage_driver_init.
static const LvStorageSeam* seam;

void lv_storage_seam_set(const LvStorageSeam* s) {
    seam = s;
}

static lv_fs_res_t result(bool ok) {
    return ok ? LV_FS_RES_OK : LV_FS_RES_HW_ERR;
}

// user_data holds the storage record that lv_storage_driver_init opened.
static void* fs_open(lv_fs_drv_t* drv, const char* path, lv_fs_mode_t mode) {
    void* file = seam->file_alloc(drv->user_data);
    /* read-only when asked for reading only; never creates a file */
    uint8_t access = mode == LV_FS_MODE_RD ? LV_STORAGE_FSAM_READ : LV_STORAGE_FSAM_READ_WRITE;
    // After a failed open LVGL gets null and has no handle to close, so the handle is freed here.
    if (!seam->file_open(file, path, access, LV_STORAGE_FSOM_OPEN_EXISTING)) {
        seam->file_free(file);
        return nullptr;
    }
    return file;
}

// The handle is freed even when closing fails; the close result is taken first because the handle
// is gone afterwards.
static lv_fs_res_t fs_close(lv_fs_drv_t* drv, void* file) {
    (void)drv;
    bool ok = seam->file_close(file);
    seam->file_free(file);
    return result(ok);
}

/* The byte count is what the storage call did; the result is its error, not always OK. */
static lv_fs_res_t fs_read(lv_fs_drv_t* drv, void* file, void* buf, uint32_t btr, uint32_t* br) {
    (void)drv;
    size_t n = seam->file_read(file, buf, btr);
    if (br)
        *br = (uint32_t)n;
    // A short count alone is not a failure: reading 4 bytes with 2 left gives OK and a count of 2
    // as long as the handle's error is OK.
    return result(seam->file_get_error(file) == LV_STORAGE_FSE_OK);
}

static lv_fs_res_t
fs_write(lv_fs_drv_t* drv, void* file, const void* buf, uint32_t btw, uint32_t* bw) {
    (void)drv;
    size_t n = seam->file_write(file, buf, btw);
    if (bw)
        *bw = (uint32_t)n;
    return result(seam->file_get_error(file) == LV_STORAGE_FSE_OK);
}

static lv_fs_res_t fs_seek(lv_fs_drv_t* drv, void* file, uint32_t pos, lv_fs_whence_t whence) {
    (void)drv;
    switch (whence) {
    case LV_FS_SEEK_SET:
        return result(seam->file_seek(file, pos, true));
    case LV_FS_SEEK_CUR:
        return result(seam->file_seek(file, pos, false));
    case LV_FS_SEEK_END: {
        uint64_t size = seam->file_size(file);
        // pos counts back from the end: size 10 and pos 4 give 6, while pos 11 would wrap below
        // zero and gives 0 instead.
        uint32_t target = pos > size ? 0 : (uint32_t)(size - pos);
        return result(seam->file_seek(file, target, true));
    }
    default:
        return LV_FS_RES_INV_PARAM;
    }
}

static lv_fs_res_t fs_tell(lv_fs_drv_t* drv, void* file, uint32_t* pos) {
    (void)drv;
    *pos = (uint32_t)seam->file_tell(file);
    return LV_FS_RES_OK;
}

static void* fs_dir_open(lv_fs_drv_t* drv, const char* path) {
    void* dir = seam->file_alloc(drv->user_data);
    if (!seam->dir_open(dir, path)) {
        seam->file_free(dir);
        return nullptr;
    }
    return dir;
}

static lv_fs_res_t fs_dir_read(lv_fs_drv_t* drv, void* dir, char* fn, uint32_t fn_len) {
    (void)drv;
    // The end marker below needs room for one byte.
    if (fn_len == 0)
        return LV_FS_RES_INV_PARAM;
    // The seam takes a 16-bit length; without the clamp a buffer of 65536 bytes would be passed as
    // 0.
    if (seam->dir_read(dir, fn, (uint16_t)(fn_len > 0xFFFF ? 0xFFFF : fn_len)))
        return LV_FS_RES_OK;
    fn[0] = '\0'; /* the end of the directory reads as an empty name */
    return LV_FS_RES_OK;
}

static lv_fs_res_t fs_dir_close(lv_fs_drv_t* drv, void* dir) {
    (void)drv;
    bool ok = seam->dir_close(dir);
    seam->file_free(dir);
    return result(ok);
}

// Needs lv_init and lv_storage_seam_set to have run.
void lv_storage_driver_init(void) {
    ruvo_check(seam);
    // Resets the whole struct, so it has to precede the assignments.
    lv_fs_drv_init(&lv_storage_fs_driver);
    lv_storage_fs_driver.letter = 'C';
    lv_storage_fs_driver.cache_size = 0;
    lv_storage_fs_driver.open_cb = fs_open;
    lv_storage_fs_driver.close_cb = fs_close;
    lv_storage_fs_driver.read_cb = fs_read;
    lv_storage_fs_driver.write_cb = fs_write;
    lv_storage_fs_driver.seek_cb = fs_seek;
    lv_storage_fs_driver.tell_cb = fs_tell;
    lv_storage_fs_driver.dir_open_cb = fs_dir_open;
    lv_storage_fs_driver.dir_read_cb = fs_dir_read;
    lv_storage_fs_driver.dir_close_cb = fs_dir_close;
    lv_storage_fs_driver.user_data = seam->record_open_storage();
    // LVGL keeps this pointer, so the driver struct has to outlive its use; it is registered last,
    // once its fields are filled in.
    lv_fs_drv_register(&lv_storage_fs_driver);
}
