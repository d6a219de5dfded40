#pragma once

/* The status lights: commands (a preset and a colour) go to the co-processor, which drives the
 * lights, as 4-byte messages on the intercom's status-lights channel, strictly in the order they
 * were queued. Open the record "status_lights" for the `StatusLights` object. */

#include <stdint.h>

#include <color/color.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_STATUS_LIGHTS "status_lights"

typedef enum : uint8_t {
    StatusLightsPresetOff = 0,
    StatusLightsPresetStaticColor = 1,
    StatusLightsPresetFade = 2,
    StatusLightsPresetRainbowGradient = 3,
} StatusLightsPreset;

/* Also the channel's payload, byte for byte: preset, then blue, green, red. */
typedef struct __attribute__((packed)) {
    StatusLightsPreset preset;
    Color color;
} StatusLightsCommand;

typedef struct StatusLights StatusLights;

/* Service entry (the service table's row). */
int32_t status_lights_srv(void* context);
/* Builds the service on the calling thread and creates its record. */
StatusLights* status_light_alloc(void);

/* Queues a copy of the command, waiting only while the queue is full; does not wait for the
 * send. */
void status_lights_send_command(StatusLights* status_lights, const StatusLightsCommand* command);

#ifdef __cplusplus
}
#endif
