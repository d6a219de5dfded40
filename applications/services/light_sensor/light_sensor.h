#pragma once

/* Ambient light: the service reads the sensor once a second, keeps a moving mean of the last
 * readings, maps it to a light level 0..10 and publishes every change of that level on the hub
 * of the record "light_sensor_events" (on the service thread). */

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_LIGHT_SENSOR_EVENTS "light_sensor_events"

typedef enum : uint8_t {
    LightSensorEventTypeLightLevelChanged = 0,
} LightSensorEventType;

typedef struct {
    LightSensorEventType type;
    uint8_t light_level; /* 0..10 */
} LightSensorEvent;

typedef enum : uint8_t {
    LightSensorLightWavelength600nm = 0,
    LightSensorLightWavelength840nm = 1,
} LightSensorLightWavelength;

/* Service entry (thread "LightSensorSrv"). */
int32_t light_sensor_srv(void* context);

/* Plain reads of the service's fields from any thread; the service must have started. */
float light_sensor_get_lux(void);
float light_sensor_get_lux_instant(void);
uint8_t light_sensor_get_light_level(void);
/* Reads the raw count of one channel straight from the sensor; another wavelength is false. */
bool light_sensor_get_raw_data(LightSensorLightWavelength wavelength, uint16_t* raw);

#ifdef __cplusplus
}
#endif
