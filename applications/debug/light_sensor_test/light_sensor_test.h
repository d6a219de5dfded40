#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The light sensor's raw counts, lux values and light level on the back display. */
int32_t light_sensor_test_app(void* args);

#ifdef __cplusplus
}
#endif
