#pragma once

/* Binds LVGL's file-system driver to the storage API. */

#ifdef __cplusplus
extern "C" {
#endif

/* Installs the storage API as the driver's storage calls; then call lv_storage_driver_init. */
void lv_storage_bind_storage_api(void);

#ifdef __cplusplus
}
#endif
