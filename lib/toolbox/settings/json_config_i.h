#pragma once

/* Inside of the settings object: the text its write-back saves, and a free that saves nothing,
 * for checks of the text alone, apart from the storage. */

#include "json_config.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Larger files are treated as unreadable rather than read into memory, and none is written. */
#define JSON_CONFIG_SIZE_MAX 65536U

/* The object as json_config_free writes it back (cJSON_free it): formatted, or compact where the
 * formatted text would be larger than JSON_CONFIG_SIZE_MAX. NULL when it holds no tree, the print
 * fails or even the compact text is too large (the write-back then fails, the file stays). */
char* json_config_print(const JsonConfig* config);

/* Frees the object without writing it back, whatever is pending. */
void json_config_free_unsaved(JsonConfig* config);

#ifdef __cplusplus
}
#endif
