#pragma once

/* The MQTT bridge: one TLS connection to the configured broker, every QoS-2 request under
 * "api/" turned into a request to the device's own web server on 127.0.0.1, its response body
 * published on the matching response topic. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Service entry (thread "MqttClientSrv"). */
int32_t mqtt_client_start(void* context);

#ifdef __cplusplus
}
#endif
