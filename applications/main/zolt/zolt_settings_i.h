#pragma once

/* Inside of the settings file: the parser of its text, apart from the storage. */

#include "zolt_settings.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Parses and validates a NUL-terminated text into `settings`; `adjusted` tells whether a value
 * had to be brought into range. A failure can leave some fields changed. */
bool zolt_settings_parse_text(const char* text, ZoltSettings* settings, bool* adjusted);

#ifdef __cplusplus
}
#endif
