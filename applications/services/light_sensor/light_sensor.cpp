/*
 * A periodic timer on the service's event loop reads lux from the sensor, feeds it to the
 * averaging window, copies the results into fields other threads may read, and publishes an event
 * when the level differs from the last one sent. The window belongs to the service thread alone;
 * the getters see only the copies, except the raw read, which goes to the bus from the caller's
 * thread. Start-up waits for the power record, builds the instance, initialises the sensor, makes
 * the instance visible to the getters, then runs the loop.
 */
#include "light_sensor.h"

#include "light_sensor_data.h"

#include <ruvo_hal_i2c.h>
#include <ruvo_hal_light_sensor.h>

#include <check.h>
#include <event_loop.h>
#include <event_loop_timer.h>
#include <log.h>
#include <pubsub.h>
#include <record.h>

#include <stdlib.h>

#define TAG "LightSensor"

#define LIGHT_SENSOR_READ_INTERVAL_MS 1000U
#define LIGHT_SENSOR_RECORD_POWER     "power"

typedef struct {
    RuvoEventLoop* event_loop;
    RuvoEventLoopTimer* timer;
    RuvoPubSub* pubsub;
    LightSensorData* data;
    uint8_t light_level_previous;
    bool sensor_alive;
    /* The readings the getters of other threads take: written on the service thread, every
     * access atomic (see readings_publish). */
    uint8_t light_level;
    float lux_mean;
    float lux_instant;
} LightSensor;

/* Set once the service has started (its store publishes the instance); read by the getters
 * from other threads. */
static LightSensor* light_sensor = NULL;

static RuvoHalI2cBusHandle* const light_sensor_bus = &ruvo_hal_i2c_handle_1;

// Each value is stored whole, but the three are not one snapshot: a reader may pair a new mean
// with the previous level. The floats go through locals because the generic atomic store takes its
// value by address.
static void readings_publish(LightSensor* instance, const LightSensorData* data) {
    float mean = data->lux_mean, instant = data->lux_instant;
    __atomic_store(&instance->lux_mean, &mean, __ATOMIC_RELAXED);
    __atomic_store(&instance->lux_instant, &instant, __ATOMIC_RELAXED);
    __atomic_store_n(&instance->light_level, data->light_level, __ATOMIC_RELAXED);
}

static void light_sensor_timer_callback(void* context) {
    LightSensor* instance = (LightSensor*)context;
    if (!instance->sensor_alive)
        return;
    float lux = 0.0f;
    // A failed read leaves the window, the copies and the previous level as they were, so the next
    // good reading carries on from the old mean.
    if (!ruvo_hal_light_sensor_read_lux(light_sensor_bus, &lux)) {
        RUVO_LOG_E(TAG, "Failed to read light sensor");
        return;
    }
    RUVO_LOG_T(TAG, "Light sensor: %.2f lux", (double)lux);
    light_sensor_data_add_measurement(instance->data, lux);
    // The copies are refreshed before the event goes out, so a subscriber that calls a getter on
    // receiving it does not find the older level.
    readings_publish(instance, instance->data);
    const uint8_t level = instance->data->light_level;
    if (level != instance->light_level_previous) {
        RUVO_LOG_D(
            TAG,
            "Light level changed: %u -> %u",
            (unsigned)instance->light_level_previous,
            (unsigned)level
        );
        LightSensorEvent event = {
            .type = LightSensorEventTypeLightLevelChanged,
            .light_level = level,
        };
        ruvo_pubsub_publish(instance->pubsub, &event);
        instance->light_level_previous = level;
    }
}

static LightSensor* light_sensor_alloc(void) {
    LightSensor* instance = (LightSensor*)calloc(1, sizeof(LightSensor));
    ruvo_check(instance);
    instance->data = light_sensor_data_alloc(&light_sensor_data_config_default);
    // Starting at the top level, 10, makes a first reading in the dark count as a change: its mean
    // maps to 0, and subscribers get an event with level 0.
    instance->light_level_previous = instance->data->config.light_level_max;
    readings_publish(instance, instance->data);
    instance->event_loop = ruvo_event_loop_alloc();
    instance->timer = ruvo_event_loop_timer_alloc(
        instance->event_loop, light_sensor_timer_callback, RuvoEventLoopTimerTypePeriodic, instance
    );
    instance->pubsub = ruvo_pubsub_alloc();
    ruvo_record_create(RECORD_LIGHT_SENSOR_EVENTS, instance->pubsub);
    ruvo_event_loop_timer_start(instance->timer, LIGHT_SENSOR_READ_INTERVAL_MS);
    return instance;
}

extern "C" int32_t light_sensor_srv(void* context) {
    (void)context;
    /* The power service sets up the charger on the same bus before it creates its record. */
    ruvo_record_open(LIGHT_SENSOR_RECORD_POWER);
    LightSensor* instance = light_sensor_alloc();
    // Set before the loop runs, so the timer callback sees the outcome. On failure the loop still
    // runs, each tick returns early, and the getters keep giving the initial 10 lux and level 0.
    instance->sensor_alive = ruvo_hal_light_sensor_init(light_sensor_bus);
    if (!instance->sensor_alive)
        RUVO_LOG_E(TAG, "Failed to initialize light sensor");
    // Pairs with the acquire load in light_sensor_get: a thread that sees the pointer also sees
    // the fields filled in before it.
    __atomic_store_n(&light_sensor, instance, __ATOMIC_RELEASE);
    ruvo_event_loop_run(instance->event_loop);
    return 0;
}

static LightSensor* light_sensor_get(void) {
    LightSensor* instance = __atomic_load_n(&light_sensor, __ATOMIC_ACQUIRE);
    ruvo_check(instance);
    return instance;
}

float light_sensor_get_lux(void) {
    float lux;
    __atomic_load(&light_sensor_get()->lux_mean, &lux, __ATOMIC_RELAXED);
    return lux;
}

float light_sensor_get_lux_instant(void) {
    float lux;
    __atomic_load(&light_sensor_get()->lux_instant, &lux, __ATOMIC_RELAXED);
    return lux;
}

uint8_t light_sensor_get_light_level(void) {
    return __atomic_load_n(&light_sensor_get()->light_level, __ATOMIC_RELAXED);
}

bool light_sensor_get_raw_data(LightSensorLightWavelength wavelength, uint16_t* raw) {
    // Called only for its check that the service has started; the instance itself is not needed.
    light_sensor_get();
    switch (wavelength) {
    case LightSensorLightWavelength600nm:
        return ruvo_hal_light_sensor_read_raw(
            light_sensor_bus, RuvoHalLightSensorLightWavelength600nm, raw
        );
    case LightSensorLightWavelength840nm:
        return ruvo_hal_light_sensor_read_raw(
            light_sensor_bus, RuvoHalLightSensorLightWavelength840nm, raw
        );
    default:
        return false;
    }
}
