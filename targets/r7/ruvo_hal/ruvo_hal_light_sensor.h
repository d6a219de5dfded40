#pragma once

/* The board's ambient-light sensor (BH1730 on I2C1) for the light-sensor service and the
 * "light_sensor" command; each call takes the bus itself. */

#include <stdbool.h>
#include <stdint.h>

#include <ruvo_hal_i2c.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum : uint8_t {
    RuvoHalLightSensorLightWavelength600nm = 0, /* DATA0: visible and infrared */
    RuvoHalLightSensorLightWavelength840nm = 1, /* DATA1: infrared */
} RuvoHalLightSensorLightWavelength;

bool ruvo_hal_light_sensor_init(RuvoHalI2cBusHandle* handle);
/* Another wavelength answers false without touching the bus. */
bool ruvo_hal_light_sensor_read_raw(
    RuvoHalI2cBusHandle* handle, RuvoHalLightSensorLightWavelength wavelength, uint16_t* raw
);
bool ruvo_hal_light_sensor_read_lux(RuvoHalI2cBusHandle* handle, float* lux);

#ifdef __cplusplus
}
#endif
