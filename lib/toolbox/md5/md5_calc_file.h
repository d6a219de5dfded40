#pragma once

/* MD5 of a storage file. */

#include <storage.h>

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* `file` is a closed handle that the call opens and closes. On a read error nothing is written
 * to output. */
bool md5_calc_file(File* file, const char* path, uint8_t output[16], FS_Error* file_error);
/* output = 32 lower-case hexadecimal digits. */
bool md5_string_calc_file(File* file, const char* path, RuvoString* output, FS_Error* file_error);

#ifdef __cplusplus
}
#endif
