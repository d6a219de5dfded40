#pragma once

/* The focus timer's settings file "/data/settings.json" (under the application's own folder). */

#include <zolt_timer.h>

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZOLT_SETTINGS_PATH "/data/settings.json"

typedef struct {
    ZoltTimerConfig timer_config;
} ZoltSettings;

/* True when the file was read and valid. Stored values the setup screens cannot show are brought
 * into range, each with a Warn record, and the file is then rewritten. */
bool zolt_settings_load(ZoltSettings* settings);
/* True when every byte was written. */
bool zolt_settings_save(const ZoltSettings* settings);
/* The start-up step: the stored settings, or else `defaults`, which are then written back.
 * Answers whether the stored settings were used. */
bool zolt_settings_load_or_default(ZoltSettings* settings, const ZoltTimerConfig* defaults);

#ifdef __cplusplus
}
#endif
