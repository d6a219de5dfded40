/*
 * Reads, checks and writes the timer configuration as a small versioned JSON text. Loading refuses
 * the whole text when a member is missing or has the wrong type, but moves a number that is merely
 * out of range onto the grid of the setup editors and then saves the result. The start-up call
 * puts the defaults in place, tries the load, and on failure sets the defaults again and writes
 * them out.
 */
#include "zolt_settings_i.h"

#include <check.h>
#include <log.h>
#include <record.h>
#include <storage.h>

#include <cjson/cJSON.h>
#include <json_parse.h>
#include <settings/json_config.h>

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#define TAG "Zolt"

// A file with another version number is refused, so raising this makes existing files fall back to
// the defaults at start-up.
#define ZOLT_SETTINGS_VERSION 0
/* Far above any valid file; the whole file is read into one allocation. */
#define ZOLT_SETTINGS_MAX_SIZE 4096U

// Indexed by ZoltTimerMode, for writing and for reading back. The order has to follow that enum,
// and a changed word makes files that hold the former one invalid.
static const char* const zolt_settings_mode_values[ZOLT_TIMER_MODE_COUNT] = {
    "infinite",
    "simple",
    "interval",
};

/* What the setup editors accept; a stored value outside is brought to the nearest one below. */
typedef struct {
    // The accepted values are min, min + step and so on up to max; max has to lie on that grid
    // itself, or the rounding below would make it unreachable.
    const char* key;
    int64_t min;
    int64_t max;
    int64_t step;
} ZoltSettingsRange;

static const ZoltSettingsRange zolt_settings_range_time = {"time", 5, 1440, 5};
static const ZoltSettingsRange zolt_settings_range_work = {"work_time", 5, 480, 5};
static const ZoltSettingsRange zolt_settings_range_rest = {"rest_time", 5, 480, 5};
static const ZoltSettingsRange zolt_settings_range_cycles = {"cycle_count", 2, 35, 1};

/* Brings the number to the range's grid; the member is known to be a number. */
static void zolt_settings_read_number(
    const cJSON* timer, const ZoltSettingsRange* range, uint32_t* field, bool* adjusted
) {
    // cJSON keeps valueint as the number cut to an int, so a stored 25.7 is read as 25 and does
    // not count as adjusted.
    const int64_t stored = cJSON_GetObjectItem(timer, range->key)->valueint;
    int64_t value = stored;
    if (value < range->min)
        value = range->min;
    if (value > range->max)
        value = range->max;
    // Rounds down to the grid counted from min. A time of 13 is 8 above 5, the remainder by 5 is
    // 3, and 10 results. Clamping comes first, so the difference is not negative and the result
    // cannot fall below min.
    value -= (value - range->min) % range->step;
    if (value != stored) {
        RUVO_LOG_W(
            TAG, "Setting %s out of range: %ld, using %ld", range->key, (long)stored, (long)value
        );
        *adjusted = true;
    }
    *field = (uint32_t)value;
}

static bool
zolt_settings_parse_timer_config(const cJSON* timer, ZoltTimerConfig* config, bool* adjusted) {
    const cJSON* mode = cJSON_GetObjectItem(timer, "mode");
    if (!cJSON_IsString(mode) || !mode->valuestring)
        return false;
    int mode_index = -1;
    for (int i = 0; i < ZOLT_TIMER_MODE_COUNT; i++) {
        // Letter case is ignored, so "Simple" is read as "simple"; saving writes the table's
        // spelling.
        if (strcasecmp(mode->valuestring, zolt_settings_mode_values[i]) == 0)
            mode_index = i;
    }
    if (mode_index < 0)
        return false;
    /* Every member is checked before any value is taken or brought into range. */
    const ZoltSettingsRange* const numbers[] = {
        &zolt_settings_range_time,
        &zolt_settings_range_work,
        &zolt_settings_range_rest,
        &zolt_settings_range_cycles,
    };
    for (const ZoltSettingsRange* number : numbers) {
        // cJSON_GetObjectItem gives null for an absent key and cJSON_IsNumber(null) is false, so a
        // missing member is refused like one of the wrong type.
        if (!cJSON_IsNumber(cJSON_GetObjectItem(timer, number->key)))
            return false;
    }
    const cJSON* autostart = cJSON_GetObjectItem(timer, "enable_autostart");
    const cJSON* demo_mode = cJSON_GetObjectItem(timer, "enable_demo_mode");
    if (!cJSON_IsBool(autostart) || !cJSON_IsBool(demo_mode))
        return false;

    // Nothing below can fail, so config is either filled completely or left untouched.
    config->mode = (ZoltTimerMode)mode_index;
    zolt_settings_read_number(timer, &zolt_settings_range_time, &config->time_mn, adjusted);
    zolt_settings_read_number(timer, &zolt_settings_range_work, &config->work_time_mn, adjusted);
    zolt_settings_read_number(timer, &zolt_settings_range_rest, &config->rest_time_mn, adjusted);
    zolt_settings_read_number(timer, &zolt_settings_range_cycles, &config->cycle_count, adjusted);
    config->enable_autostart = cJSON_IsTrue(autostart);
    config->enable_demo_mode = cJSON_IsTrue(demo_mode);
    return true;
}

static bool zolt_settings_parse(const cJSON* root, ZoltSettings* settings, bool* adjusted) {
    if (!cJSON_IsObject(root))
        return false;
    const cJSON* version = cJSON_GetObjectItem(root, "version");
    if (!cJSON_IsNumber(version) || version->valueint != ZOLT_SETTINGS_VERSION)
        return false;
    const cJSON* timer = cJSON_GetObjectItem(root, "timer");
    if (!cJSON_IsObject(timer))
        return false;
    return zolt_settings_parse_timer_config(timer, &settings->timer_config, adjusted);
}

bool zolt_settings_parse_text(const char* text, ZoltSettings* settings, bool* adjusted) {
    ruvo_assert(text && settings && adjusted);
    // Should the parser give back null, cJSON_IsObject answers false and cJSON_Delete does
    // nothing, so text that is not JSON needs no branch of its own.
    cJSON* root = json_parse_limited(text, strlen(text));
    const bool valid = zolt_settings_parse(root, settings, adjusted);
    cJSON_Delete(root);
    return valid;
}

bool zolt_settings_load(ZoltSettings* settings) {
    ruvo_assert(settings);
    bool valid = false;
    bool adjusted = false;
    char* text = NULL;
    size_t size = 0;
    // A missing or unreadable file leaves valid false, as refused content does. On success the
    // text belongs to this function and is freed after parsing.
    if (json_config_load_text(ZOLT_SETTINGS_PATH, ZOLT_SETTINGS_MAX_SIZE, &text, &size) ==
        JsonConfigStatusOk) {
        valid = zolt_settings_parse_text(text, settings, &adjusted);
        free(text);
    }
    // Writing the adjusted values back keeps the next load from repeating the warnings. A failed
    // write does not change the answer, since the values in memory are valid.
    if (valid && adjusted)
        zolt_settings_save(settings);
    return valid;
}

bool zolt_settings_save(const ZoltSettings* settings) {
    ruvo_assert(settings);
    const ZoltTimerConfig* config = &settings->timer_config;
    // The mode indexes the word table below, so it is checked before use.
    ruvo_check(config->mode < ZOLT_TIMER_MODE_COUNT);

    bool written = false;
    cJSON* root = cJSON_CreateObject();
    cJSON_AddNumberToObject(root, "version", ZOLT_SETTINGS_VERSION);
    cJSON* timer = cJSON_AddObjectToObject(root, "timer");
    cJSON_AddStringToObject(timer, "mode", zolt_settings_mode_values[config->mode]);
    cJSON_AddNumberToObject(timer, "time", config->time_mn);
    cJSON_AddNumberToObject(timer, "work_time", config->work_time_mn);
    cJSON_AddNumberToObject(timer, "rest_time", config->rest_time_mn);
    cJSON_AddNumberToObject(timer, "cycle_count", config->cycle_count);
    cJSON_AddBoolToObject(timer, "enable_autostart", config->enable_autostart);
    cJSON_AddBoolToObject(timer, "enable_demo_mode", config->enable_demo_mode);
    // cJSON_Print gives null when it cannot allocate, and written then stays false. Its text goes
    // back through cJSON_free, which matches cJSON's own allocator.
    char* text = cJSON_Print(root);
    if (text) {
        written = json_config_save_text(ZOLT_SETTINGS_PATH, text, strlen(text));
        cJSON_free(text);
    }
    // Frees the timer object too, as it was added to root.
    cJSON_Delete(root);
    return written;
}

bool zolt_settings_load_or_default(ZoltSettings* settings, const ZoltTimerConfig* defaults) {
    ruvo_assert(settings && defaults);
    /* What the file does not hold keeps its default. */
    settings->timer_config = *defaults;
    if (zolt_settings_load(settings))
        return true;
    RUVO_LOG_W(TAG, "Loading default settings");
    // Set again, so the result does not depend on what a failed load left behind.
    settings->timer_config = *defaults;
    zolt_settings_save(settings);
    return false;
}
