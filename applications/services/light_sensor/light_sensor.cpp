#include "light_sensor.h"

#include <check.h>

extern "C" int32_t light_sensor_srv(void* context) {
    (void)context;
    ruvo_crash("LightSensorSrv not ready");
}

float light_sensor_get_lux(void) {
    return 0.0f;
}

float light_sensor_get_lux_instant(void) {
    return 0.0f;
}

uint8_t light_sensor_get_light_level(void) {
    return 0;
}

bool light_sensor_get_raw_data(LightSensorLightWavelength wavelength, uint16_t* raw) {
    (void)wavelength;
    (void)raw;
    return false;
}
