/*
 * Computes a file's MD5 by streaming it through a 512-byte stack buffer, so memory use does not
 * grow with the file. The text form runs the binary one and prints its digest as hexadecimal. Once
 * the open has been tried, the handle is closed on success and failure alike.
 */
#include "md5_calc_file.h"
#include "md5_mbedtls.h"

#include "core/check.h"

#define MD5_FILE_CHUNK 512

bool md5_calc_file(File* file, const char* path, uint8_t output[16], FS_Error* file_error) {
    ruvo_check(file);
    ruvo_check(path);
    ruvo_check(output);
    if (!storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        if (file_error)
            *file_error = storage_file_get_error(file);
        storage_file_close(file);
        return false;
    }
    uint8_t buffer[MD5_FILE_CHUNK];
    mbedtls_md5_context md5;
    mbedtls_md5_init(&md5);
    mbedtls_md5_starts(&md5);
    bool result = true;
    for (;;) {
        size_t got = storage_file_read(file, buffer, sizeof(buffer));
        // The error is tested before the count, so a failed read that returns 0 is not taken for
        // the end of the file.
        if (storage_file_get_error(file) != FSE_OK) {
            result = false;
            break;
        }
        if (got == 0)
            break;
        mbedtls_md5_update(&md5, buffer, got);
    }
    /* A digest of part of the file would pass for the file's own. */
    if (result)
        mbedtls_md5_finish(&md5, output);
    mbedtls_md5_free(&md5);
    if (file_error)
        *file_error = storage_file_get_error(file);
    storage_file_close(file);
    return result;
}

bool md5_string_calc_file(File* file, const char* path, RuvoString* output, FS_Error* file_error) {
    ruvo_check(output);
    uint8_t digest[16];
    // On failure output keeps its earlier text, as the reset comes only after a complete digest.
    if (!md5_calc_file(file, path, digest, file_error))
        return false;
    ruvo_string_reset(output);
    for (uint8_t byte : digest)
        ruvo_string_cat_printf(output, "%02x", byte);
    return true;
}
