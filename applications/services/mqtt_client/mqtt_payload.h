#pragma once

/* How a message's payload shows in the bridge's Debug log: payloads are file data and reach
 * every log output, a terminal running "log" included. */

#include <mongoose.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Payload bytes shown at most. */
#define MQTT_LOG_PAYLOAD_MAX 64
/* Every byte escaped ("\xNN"), the "..." of a cut payload and the NUL. */
#define MQTT_LOG_PAYLOAD_SIZE (MQTT_LOG_PAYLOAD_MAX * 4 + 4)

/* The first MQTT_LOG_PAYLOAD_MAX bytes of `data` into `out`: printable ASCII as it is, every
 * other byte and the backslash as "\xNN", then "..." when bytes were left out. Returns `out`. */
const char* mqtt_payload_for_log(struct mg_str data, char out[MQTT_LOG_PAYLOAD_SIZE]);

#ifdef __cplusplus
}
#endif
