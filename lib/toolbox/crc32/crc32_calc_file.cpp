/*
 * Reads an open storage file from its start in 512-byte pieces and chains their checksums through
 * crc32_calc_buffer, reporting progress on the way.
 */
#include "crc32_calc_file.h"
#include "crc32_calc.h"

#include "core/check.h"

#define CRC_FILE_CHUNK 512

uint32_t crc32_calc_file(File* file, FileCrcProgressCb progress_cb, void* context) {
    ruvo_check(storage_file_is_open(file));
    ruvo_check(storage_file_seek(file, 0, true));
    const uint64_t size = storage_file_size(file);
    uint8_t buffer[CRC_FILE_CHUNK];
    uint32_t crc = 0;
    uint64_t done = 0;
    while (done < size) {
        size_t got = storage_file_read(file, buffer, sizeof(buffer));
        if (got == 0)
            break;
        crc = crc32_calc_buffer(crc, buffer, got);
        done += got;
        // Reports only when the total is a multiple of 512: a file of 1024 bytes gives 50, then
        // 100.
        if (progress_cb && done % CRC_FILE_CHUNK == 0)
            progress_cb((uint8_t)(done >= size ? 100 : done * 100 / size), context);
    }
    return crc;
}
