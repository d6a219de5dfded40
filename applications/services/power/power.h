#pragma once

/* The power service: charger readings, battery model and states, USB-C supply, power-off and
 * reboots. Open the record "power" for the `Power` object; every call is a request to the
 * service's thread. */

#include <stdbool.h>
#include <stdint.h>

#include <bq25798.h>
#include <core/pubsub.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_POWER "power"

typedef struct Power Power;

typedef enum : uint8_t {
    PowerBatteryStateNormal = 0,
    PowerBatteryStateLow = 1,
    PowerBatteryStateCritical = 2,
} PowerBatteryState;

typedef enum : uint8_t {
    PowerEventBatteryNormalStart = 0,
    PowerEventBatteryNormalStop = 1,
    PowerEventBatteryLowStart = 2,
    PowerEventBatteryLowStop = 3,
    PowerEventBatteryCriticalStart = 4,
    PowerEventBatteryCriticalStop = 5,
    PowerEventBatteryNotPresent = 6,
    PowerEventBatteryPresent = 7,
    PowerEventChargingStateUpdate = 8,
    PowerEventChargeAmountUpdate = 9,
    PowerEventUsbConnectionStateUpdate = 10,
} PowerEventType;

/* Events carry no data: subscribers ask power_get_info. */
typedef struct {
    PowerEventType type;
} PowerEvent;

typedef enum : uint8_t {
    PowerRebootHardware = 0,  /* the whole device, through the charger */
    PowerRebootNormal = 1,    /* co-processor, then this processor */
    PowerRebootNormalU5 = 2,  /* this processor only */
    PowerRebootNormal917 = 3, /* the co-processor only; returns */
    PowerRebootDfuU5 = 4,     /* this processor into its system bootloader */
    PowerRebootDfu917 = 5,    /* the co-processor into its bootloader; returns */
} PowerRebootMode;

typedef struct {
    Bq25798ChargerStatus charger_status;
    Bq25798ChargerFault charger_fault;
} PowerInfoDebug;

typedef struct {
    bool is_charging;
    bool is_full_charged;
    bool charge_enabled;
    uint8_t charge;               /* percent */
    int32_t current_battery;      /* mA, positive while charging */
    uint32_t current_usb;         /* mA */
    float voltage_battery;        /* mV, filtered */
    float voltage_usb;            /* mV */
    float temperature_charger;    /* degrees C */
    float temperature_battery;    /* thermistor input, percent of the reference */
    uint32_t charge_ilim_usb;     /* mA */
    uint32_t charge_ilim_battery; /* mA */
    PowerInfoDebug debug;
} PowerInfo;

#define POWER_PD_CAP_MAX 7

typedef struct {
    uint32_t voltage_min; /* mV */
    uint32_t voltage_max; /* mV */
    uint32_t current_max; /* mA */
    uint8_t pdo_id;       /* 1-based position in the source's list */
    bool is_fixed;
} PowerPdInfoCap;

typedef struct {
    uint8_t cap_number;
    uint8_t cc_line;               /* 0 none, 1 CC1, 2 CC2 */
    uint8_t cap_id;                /* capability in use, 0 none */
    uint32_t voltage_set;          /* mV */
    uint32_t current_max;          /* mA */
    uint32_t passive_mode_current; /* mA, the Type-C advertisement */
    PowerPdInfoCap cap[POWER_PD_CAP_MAX];
} PowerPdInfo;

/* Service entry (the service table's row). */
int32_t power_srv_app(void* context);

/* False, and nothing done, while USB power is present. */
bool power_off(Power* power);
/* Returns only for PowerRebootNormal917 and PowerRebootDfu917. */
void power_reboot(Power* power, PowerRebootMode mode);
void power_get_info(Power* power, PowerInfo* info);
void power_get_pd_info(Power* power, PowerPdInfo* info);
bool power_is_usb_connected(Power* power);
bool power_is_battery_ready(Power* power);
/* False while the charger does not answer; the service keeps trying to reach it. */
bool power_is_charger_alive(Power* power);
void power_charge_enable(Power* power, bool enable);
/* At most 1500 mA. */
void power_set_charge_current(Power* power, uint32_t current_ma);
/* Ignored unless a battery is ready and USB-PD was started. */
void power_set_pd_mode(Power* power, uint32_t voltage_mv);
RuvoPubSub* power_get_pubsub(Power* power);
/* From the USB-PD sink, on the service's thread: the negotiated or passive supply changed. */
void power_on_usb_pd_update(Power* power, uint32_t voltage_mv, uint32_t current_ma);

/* Battery model. */
bool power_charger_is_charging(uint8_t chg_stat);
bool power_charger_is_charged(uint8_t chg_stat);
uint8_t power_get_battery_charge(uint32_t voltage_mv, int32_t current_ma, bool is_charging);
void power_process_battery_state(Power* power, uint32_t voltage_mv, bool charging);
const char* power_battery_state_to_string(PowerBatteryState state);
float power_ntc_resistance_from_percent(float temperature_battery);
float power_ntc_temperature_from_resistance(float resistance);
float power_get_temperature_battery_celsius(float temperature_battery);

#ifdef __cplusplus
}
#endif
