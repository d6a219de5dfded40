/*
 * Passes light-sensor calls to the BH1730 driver and returns its result unchanged; only the raw
 * read makes a choice, mapping the wavelength to a data channel.
 */
#include "ruvo_hal_light_sensor.h"

#include <bh1730.h>

bool ruvo_hal_light_sensor_init(RuvoHalI2cBusHandle* handle) {
    return bh1730_init(handle);
}

bool ruvo_hal_light_sensor_read_raw(
    RuvoHalI2cBusHandle* handle, RuvoHalLightSensorLightWavelength wavelength, uint16_t* raw
) {
    switch (wavelength) {
    case RuvoHalLightSensorLightWavelength600nm:
        return bh1730_read_raw_data0(handle, raw);
    case RuvoHalLightSensorLightWavelength840nm:
        return bh1730_read_raw_data1(handle, raw);
    // Leaves raw unwritten, so check the result first.
    default:
        return false;
    }
}

bool ruvo_hal_light_sensor_read_lux(RuvoHalI2cBusHandle* handle, float* lux) {
    return bh1730_read_lux(handle, lux);
}
