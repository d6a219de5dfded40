#pragma once

/* The board's battery cell, its system load and the charging that the charger does with what the
 * USB-C cable brings, over simulated time. The charger model hands in its settings (from its
 * registers) and reads back what its sensing and ADC see. Host side only. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Charge states, as the charger reports them. */
typedef enum {
    SimBatteryChargeNot = 0,
    SimBatteryChargeTrickle = 1,
    SimBatteryChargePre = 2,
    SimBatteryChargeFast = 3,
    SimBatteryChargeTaper = 4,
    SimBatteryChargeTopOff = 6,
    SimBatteryChargeTermination = 7,
} SimBatteryChargeState;

/* What the charger is set to do. */
typedef struct {
    bool charge_enabled;
    bool input_hiz;                  /* input path off */
    uint32_t charge_current_ma;      /* fast-charge current */
    uint32_t charge_voltage_mv;      /* regulation voltage */
    uint32_t input_current_limit_ma; /* what may be drawn from VBUS */
    uint32_t precharge_current_ma;
    uint32_t termination_current_ma;
} SimBatteryChargerSettings;

/* What the charger sees now. */
typedef struct {
    bool vbus_present;
    uint32_t vbus_mv;
    uint32_t ibus_ma;
    bool battery_present;
    uint32_t vbat_mv;
    int32_t ibat_ma; /* positive while charging */
    uint32_t vsys_mv;
    SimBatteryChargeState charge_state;
    float battery_temperature_c;
    double level_percent; /* state of charge */
    uint32_t load_ma;
} SimBatteryReadings;

/* Keeps the cell's presence, level, load and capacity in "<data_dir>/battery.txt" from now on,
 * so a restart of the firmware finds the battery as it left it; loads the file when there is
 * one. False when the file cannot be read. */
bool sim_battery_start(const char* data_dir);

/* Defaults: a 2000 mAh cell at 80 %, present, 150 mA system load, charger at its power-on
 * settings, no data folder. Tests call it between cases. */
void sim_battery_reset(void);

void sim_battery_set_present(bool present);
void sim_battery_set_level(double percent);
void sim_battery_set_load_ma(uint32_t load_ma);
void sim_battery_set_capacity_mah(uint32_t capacity_mah);
void sim_battery_set_temperature_c(float celsius);

/* Integrates up to now with the old settings, then applies the new ones. */
void sim_battery_set_charger(const SimBatteryChargerSettings* settings);
void sim_battery_get_charger(SimBatteryChargerSettings* settings);
/* Integrates up to now and answers the readings. */
void sim_battery_read(SimBatteryReadings* readings);

/* Open-circuit voltage of the cell at a state of charge (0..100 %). */
uint32_t sim_battery_open_circuit_mv(double percent);

/* Called (outside the model's lock, on the thread that made the change) after a change the
 * charger must see at once: VBUS, battery presence, level, load or temperature. */
typedef void (*SimBatteryListener)(void* context);
void sim_battery_add_listener(SimBatteryListener listener, void* context);
void sim_battery_remove_listener(SimBatteryListener listener, void* context);

#ifdef __cplusplus
}
#endif
