/* Pure conversions of the status and streaming resources (a unit of their own, for tests). */

#include "http_api_streaming.h"
#include "web_server_i.h"

#include <cstddef>

extern "C" void http_api_status_format_uptime(RuvoString* out, uint32_t seconds) {
    unsigned long s = seconds;
    ruvo_string_cat_printf(out, "\"uptime\":\"%02lud %02luh %02lum %02lus\"", s / 86400, (s / 3600) % 24,
                           (s / 60) % 60, s % 60);
}

extern "C" void back_buffer_l8_to_l4(const uint8_t* l8, uint8_t* l4) {
    for (size_t i = 0; i < STREAM_BACK_FRAME_SIZE; i++) {
        l4[i] = (uint8_t)((l8[2 * i + 1] & 0xf0) | (l8[2 * i] >> 4));
    }
}
