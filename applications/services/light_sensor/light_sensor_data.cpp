/*
 * A ring of recent lux values is averaged, and the mean is clamped to the configured range and
 * mapped to a level on a linear or logarithmic scale. Allocation fills the ring, each added
 * reading replaces the oldest slot and updates mean and level together. Nothing here locks, so
 * calls on one instance must not overlap.
 */
#include "light_sensor_data.h"

#include <check.h>
#include <log.h>

#include <math.h>
#include <stdlib.h>

#define TAG "LightSensorData"

const LightSensorDataConfig light_sensor_data_config_default = {
    .window_size = 5,
    .light_level_max = 10,
    .lux_min = 10.0f,
    .lux_max = 10000.0f,
    .use_logarithmic_mapping = true,
};

LightSensorData* light_sensor_data_alloc(const LightSensorDataConfig* config) {
    ruvo_check(config);
    ruvo_check(config->window_size > 0);
    // Both mappings divide by the span between the limits, and the logarithmic one needs a
    // positive lower limit.
    ruvo_check(config->lux_max > config->lux_min && config->lux_min > 0.0f);
    LightSensorData* data = (LightSensorData*)calloc(1, sizeof(LightSensorData));
    ruvo_check(data);
    data->config = *config;
    data->measurements = (float*)malloc(config->window_size * sizeof(float));
    ruvo_check(data->measurements);
    // With no empty slots the mean can always divide by the full window. A first reading of 1000
    // gives (4 x 10 + 1000) / 5 = 208.
    for (size_t i = 0; i < config->window_size; i++)
        data->measurements[i] = config->lux_min;
    data->measurement_index = 0;
    data->lux_mean = config->lux_min;
    data->lux_instant = config->lux_min;
    data->light_level = 0;
    return data;
}

void light_sensor_data_free(LightSensorData* data) {
    ruvo_check(data);
    free(data->measurements);
    free(data);
}

uint8_t light_sensor_data_map_level(const LightSensorDataConfig* config, float lux) {
    ruvo_check(config);
    if (lux < config->lux_min)
        lux = config->lux_min;
    if (lux > config->lux_max)
        lux = config->lux_max;
    const float max = (float)config->light_level_max;
    float value;
    if (config->use_logarithmic_mapping) {
        // The share of the logarithmic span, scaled to the top level: 208 lux over 10..10000 gives
        // 10 x 1.318 / 3 = 4.39, so level 4.
        value = max * (logf(lux) - logf(config->lux_min)) /
                (logf(config->lux_max) - logf(config->lux_min));
    } else {
        value = max * (lux - config->lux_min) / (config->lux_max - config->lux_min);
    }
    // Float rounding may land just outside the range even for clamped lux; this keeps the
    // conversion to uint8_t within 0..max.
    if (value < 0.0f)
        value = 0.0f;
    if (value > max)
        value = max;
    /* Halves away from zero. */
    const uint8_t level = (uint8_t)roundf(value);
    RUVO_LOG_T(
        TAG,
        "Light mapping: lux=%.2f -> level=%d (mode=%s)",
        (double)lux,
        (int)level,
        config->use_logarithmic_mapping ? "logarithmic" : "linear"
    );
    return level;
}

void light_sensor_data_add_measurement(LightSensorData* data, float lux) {
    ruvo_check(data);
    const size_t size = data->config.window_size;
    data->lux_instant = lux;
    data->measurements[data->measurement_index] = lux;
    data->measurement_index = (data->measurement_index + 1) % size;
    // Summing afresh each time keeps rounding errors from building up, as they could in a running
    // total.
    float sum = 0.0f;
    for (size_t i = 0; i < size; i++)
        sum += data->measurements[i];
    data->lux_mean = sum / (float)size;
    data->light_level = light_sensor_data_map_level(&data->config, data->lux_mean);
    RUVO_LOG_T(
        TAG,
        "new Lux: %.2f. New sum: %.2f. New mean: %.2f. level: %d",
        (double)lux,
        (double)sum,
        (double)data->lux_mean,
        (int)data->light_level
    );
}
