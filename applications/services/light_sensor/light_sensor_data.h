#pragma once

/* The readings of the light-sensor service: a window of the last lux values, their mean, and
 * the light level the mean maps to. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    size_t window_size;
    uint8_t light_level_max;
    float lux_min;
    float lux_max;
    bool use_logarithmic_mapping;
} LightSensorDataConfig;

typedef struct {
    LightSensorDataConfig config;
    float* measurements; /* window_size slots, lux */
    size_t measurement_index;
    float lux_mean;
    float lux_instant;
    uint8_t light_level;
} LightSensorData;

/* The service's fixed configuration: 5 readings, levels 0..10 over 10..10000 lux, logarithmic. */
extern const LightSensorDataConfig light_sensor_data_config_default;

/* Every slot, the mean and the last reading start at lux_min; index and level at 0. */
LightSensorData* light_sensor_data_alloc(const LightSensorDataConfig* config);
void light_sensor_data_free(LightSensorData* data);
/* Stores the reading, moves the window, recomputes the mean and the level. */
void light_sensor_data_add_measurement(LightSensorData* data, float lux);
/* The level of a lux value under `config`. */
uint8_t light_sensor_data_map_level(const LightSensorDataConfig* config, float lux);

#ifdef __cplusplus
}
#endif
