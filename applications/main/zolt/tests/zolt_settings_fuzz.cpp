/* The settings file's parser over any bytes. */

#include "zolt_settings_i.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    char* text = (char*)calloc(1, size + 1);
    if (!text)
        return 0;
    memcpy(text, data, size);
    ZoltSettings settings = {};
    bool adjusted = false;
    if (zolt_settings_parse_text(text, &settings, &adjusted)) {
        const ZoltTimerConfig* c = &settings.timer_config;
        /* Whatever the file held, a loaded configuration is one the setup screens can show. */
        if (c->mode > ZoltTimerModeInterval || c->time_mn < 5 || c->time_mn > 1440 ||
            c->time_mn % 5 != 0 || c->work_time_mn < 5 || c->work_time_mn > 480 ||
            c->work_time_mn % 5 != 0 || c->rest_time_mn < 5 || c->rest_time_mn > 480 ||
            c->rest_time_mn % 5 != 0 || c->cycle_count < 2 || c->cycle_count > 35) {
            abort();
        }
    }
    free(text);
    return 0;
}
