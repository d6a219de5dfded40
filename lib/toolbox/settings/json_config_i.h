#pragma once

/* Inside of the settings object: the text its write-back saves, and a free that saves nothing,
 * for checks of the text alone, apart from the storage. */

#include "json_config.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The object as json_config_free writes it back (cJSON_free it); NULL when it holds no tree or
 * the print fails. */
char* json_config_print(const JsonConfig* config);

/* Frees the object without writing it back, whatever is pending. */
void json_config_free_unsaved(JsonConfig* config);

#ifdef __cplusplus
}
#endif
