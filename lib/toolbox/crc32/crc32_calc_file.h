#pragma once

/* CRC-32 of a whole storage file. */

#include <storage.h>

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Progress in percent of the file processed. */
typedef void (*FileCrcProgressCb)(uint8_t progress, void* context);

/* The file must be open; it is moved to position 0 first. 0 for an empty file. */
uint32_t crc32_calc_file(File* file, FileCrcProgressCb progress_cb, void* context);

#ifdef __cplusplus
}
#endif
