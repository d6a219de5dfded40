/* The power service: its thread, requests and the charger's upkeep. */

#include "power_i.h"

#include <core/check.h>

#include <stdlib.h>

Power* power_alloc(void) {
    Power* power = (Power*)calloc(1, sizeof(Power));
    power->event_pubsub = ruvo_pubsub_alloc();
    return power;
}

void power_run(Power* power) {
    (void)power;
    for (;;) {
    }
}

void power_publish(Power* power, PowerEventType type) {
    PowerEvent event = {type};
    ruvo_pubsub_publish(power->event_pubsub, &event);
}

int32_t power_srv_app(void* context) {
    (void)context;
    power_run(power_alloc());
}

bool power_off(Power* power) {
    ruvo_check(power);
    return false;
}

void power_reboot(Power* power, PowerRebootMode mode) {
    ruvo_check(power);
    (void)mode;
}

void power_get_info(Power* power, PowerInfo* info) {
    ruvo_check(power);
    ruvo_check(info);
    *info = power->info;
}

void power_get_pd_info(Power* power, PowerPdInfo* info) {
    ruvo_check(power);
    ruvo_check(info);
    *info = power->pd_info;
}

bool power_is_usb_connected(Power* power) {
    ruvo_check(power);
    return power->state.usb_connected;
}

bool power_is_battery_ready(Power* power) {
    ruvo_check(power);
    return power->state.battery_ready;
}

void power_charge_enable(Power* power, bool enable) {
    ruvo_check(power);
    power->charger_enabled = enable;
}

void power_set_charge_current(Power* power, uint32_t current_ma) {
    ruvo_check(power);
    ruvo_check(current_ma <= 1500);
    power->charger_current_limit = current_ma;
}

void power_set_pd_mode(Power* power, uint32_t voltage_mv) {
    ruvo_check(power);
    (void)voltage_mv;
}

RuvoPubSub* power_get_pubsub(Power* power) {
    ruvo_check(power);
    return power->event_pubsub;
}

void power_on_usb_pd_update(Power* power, uint32_t voltage_mv, uint32_t current_ma) {
    ruvo_check(power);
    (void)voltage_mv;
    (void)current_ma;
}
