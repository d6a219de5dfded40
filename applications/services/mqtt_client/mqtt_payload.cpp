/*
 * Copies printable payload bytes and escapes the others into the caller's buffer.
 */
#include "mqtt_payload.h"

#include <cstdio>

extern "C" const char* mqtt_payload_for_log(struct mg_str data, char out[MQTT_LOG_PAYLOAD_SIZE]) {
    // Stays within out without a check: 64 escapes of 4 bytes, 3 dots and the NUL make 260.
    size_t n = 0;
    const size_t take = data.len < MQTT_LOG_PAYLOAD_MAX ? data.len : MQTT_LOG_PAYLOAD_MAX;
    for (size_t i = 0; i < take; i++) {
        const unsigned char ch = (unsigned char)data.buf[i];
        if (ch >= 0x20 && ch < 0x7f && ch != '\\') {
            out[n++] = (char)ch;
        } else {
            n += (size_t)snprintf(out + n, MQTT_LOG_PAYLOAD_SIZE - n, "\\x%02x", ch);
        }
    }
    if (take < data.len) {
        n += (size_t)snprintf(out + n, MQTT_LOG_PAYLOAD_SIZE - n, "...");
    }
    out[n] = '\0';
    return out;
}
