/* The power service: its thread with the charger's upkeep, the battery model every second, the
 * charger's interrupt, the USB-PD sink's reports, and the requests of other threads. */

#include "power_i.h"

#include "usb_pd.h"

#include <core/check.h>
#include <core/kernel.h>
#include <core/log.h>
#include <core/record.h>

#include <dsp/dsp.h>

#include <ruvo_hal.h>
#include <ruvo_hal_cortex.h>
#include <ruvo_hal_gpio.h>
#include <ruvo_hal_i2c.h>
#include <ruvo_hal_power.h>
#include <ruvo_hal_resources.h>

#include <stdlib.h>
#include <string.h>

#define TAG "Power"

#define POWER_UPDATE_INTERVAL_MS     1000
#define POWER_INPUT_LIMIT_DEFAULT_MA 500
#define POWER_CHARGE_LIMIT_MAX_MA    1500
#define POWER_CHARGE_VOLTAGE_MV      4200
// A smoothed voltage below this is treated as no history: the next reading is taken over
// unfiltered.
#define POWER_FILTER_SEED_BELOW_MV   2500.0f
#define POWER_FILTER_ALPHA           0.9f
#define POWER_PD_DEFAULT_MV          5000
#define POWER_PD_HIGH_MV             9000
#define POWER_REBOOT_WAIT_MS         100
#define POWER_CHARGER_RETRY_TICKS    4 /* ticks skipped: one attempt every 5 s */

// The charger is reached over a bus that has to be acquired first. Each charger access in this
// service happens between an acquire and a release, and the helpers marked "Bus held" rely on
// their caller for that.
static RuvoHalI2cBusHandle* const power_i2c = &ruvo_hal_i2c_handle_1;

/* ---- charger ---- */

static void power_charger_set_limits(Power* power) {
    // The current is the one last asked for, while the voltage is fixed. After a reset of the
    // charger both have to be written again, which is why the retry path calls this too.
    bq25798_set_charge_current_limit(power_i2c, power->charger_current_limit);
    bq25798_set_charge_voltage_limit(power_i2c, POWER_CHARGE_VOLTAGE_MV);
}

/* Brings a charger that has just answered to the board's configuration. Bus held. False when a
 * write was lost: a charger left half set up (its ADC off reads the battery as 0 mV, which
 * counts as critical and powers the device off) is taken as lost and set up again later. */
static bool power_charger_setup(void) {
    // The && stops after a failed reset, so no configuration is written to a charger that did not
    // take it.
    return bq25798_reset(power_i2c) && bq25798_set_cfg(power_i2c);
}

// Marks the charger as gone and starts the pause before the next attempt. The limits and the
// enable flag in Power are kept, because power_charger_retry writes them back later.
static void power_charger_lost(Power* power) {
    RUVO_LOG_E(TAG, "Charger is not answering");
    power->state.charger_alive = false;
    power->charger_retry_ticks = POWER_CHARGER_RETRY_TICKS;
}

/* A charger that was absent or stopped answering: looks for it again now and then, and when it
 * answers sets it up as at start, with the limits in force. Bus held. */
static void power_charger_retry(Power* power) {
    // Runs once per update. Lost with a count of 4, the charger is left alone for four updates
    // while the count falls to 0, and the fifth update makes the attempt.
    if (power->charger_retry_ticks > 0) {
        power->charger_retry_ticks--;
        return;
    }
    // Reloaded before the attempt, so a charger that stays silent gets the same pause again.
    power->charger_retry_ticks = POWER_CHARGER_RETRY_TICKS;
    if (!bq25798_init(power_i2c))
        return;
    RUVO_LOG_I(TAG, "Charger is ready");
    if (!power_charger_setup()) {
        power_charger_lost(power);
        return;
    }
    power_charger_set_limits(power);
    bq25798_set_input_current_limit(power_i2c, power->input_current_limit);
    // Restores the choice made through power_charge_enable, including one made while the charger
    // was away.
    bq25798_charge_enable(power_i2c, power->charger_enabled);
    // Set last, so the charger does not count as alive until the set-up has succeeded and the
    // limits have been sent.
    power->state.charger_alive = true;
}

static void power_gpio_isr(void* context) {
    ruvo_check(context);
    Power* power = (Power*)context;
    // An interrupt cannot wait for the bus, so it just wakes the event loop, which runs
    // power_charger_interrupt. The semaphore holds one token: further edges before the handler
    // runs merge into a single call.
    ruvo_semaphore_release(power->gpio_semaphore);
}

void power_publish(Power* power, PowerEventType type) {
    PowerEvent event = {type};
    ruvo_pubsub_publish(power->event_pubsub, &event);
}

/* ---- the 1-second update ---- */

void power_update_info(void* context) {
    // Called by the event loop's tick on the service's thread. It reads the charger into local
    // copies while it holds the bus, then releases the bus before it publishes events and updates
    // the snapshot.
    Power* power = (Power*)context;
    Bq25798ChargerStatus status;
    Bq25798AdcValues adc;
    memset(&status, 0, sizeof(status));
    memset(&adc, 0, sizeof(adc));

    ruvo_hal_i2c_acquire(power_i2c);
    if (!power->state.charger_alive)
        power_charger_retry(power);
    // Evaluated after the retry, so a charger that has just come back is read in this same update.
    bool read = power->state.charger_alive;
    if (read) {
        // The first failed read skips the ones after it, and any failure marks the charger as
        // lost.
        read = bq25798_get_charger_status(power_i2c, &status) &&
               bq25798_get_charger_fault(power_i2c, &power->info.debug.charger_fault);
        if (read) {
            power->info.debug.charger_status = status;
            read = bq25798_get_adc_values(power_i2c, &adc);
        }
        if (!read)
            power_charger_lost(power);
    }
    ruvo_hal_i2c_release(power_i2c);
    /* Without readings the last snapshot stands and the battery state is left alone. */
    if (!read)
        return;

    // Events go out on a change only, measured against the state that power_start or the previous
    // update left.
    if (!power->state.battery_ready && status.vbat_present_stat) {
        power->state.battery_ready = true;
        power_publish(power, PowerEventBatteryPresent);
        RUVO_LOG_I(TAG, "Battery is ready");
    } else if (power->state.battery_ready && !status.vbat_present_stat) {
        power->state.battery_ready = false;
        power_publish(power, PowerEventBatteryNotPresent);
        RUVO_LOG_I(TAG, "Battery is not present");
    }

    power->state.usb_connected = status.vbus_present;

    // power_start sets the voltage to 0, so the first reading seeds the filter: with 3900 mV it
    // becomes 3900 at once instead of creeping up from zero. From then on readings are smoothed.
    if (power->info.voltage_battery < POWER_FILTER_SEED_BELOW_MV)
        power->info.voltage_battery = adc.bat_v;
    else
        power->info.voltage_battery =
            dsp_low_pass((float)adc.bat_v, power->info.voltage_battery, POWER_FILTER_ALPHA);

    const bool is_charging = power_charger_is_charging(status.chg_stat);
    if (is_charging != power->info.is_charging) {
        power->info.is_charging = is_charging;
        power_publish(power, PowerEventChargingStateUpdate);
    }

    const uint8_t charge = power_get_battery_charge(adc.bat_v, adc.bat_i, is_charging);
    if (charge != power->info.charge) {
        power->info.charge = charge;
        power_publish(power, PowerEventChargeAmountUpdate);
    }

    power->info.is_full_charged = power_charger_is_charged(status.chg_stat);
    power->info.current_battery = adc.bat_i;
    power->info.current_usb = adc.usb_i;
    power->info.voltage_usb = adc.usb_v;
    power->info.temperature_charger = adc.temp_charger;
    power->info.temperature_battery = adc.temp_bat_pct;

    power->info.is_charging = power_charger_is_charging(status.chg_stat);
    power->info.charge = power_get_battery_charge(
        (uint32_t)power->info.voltage_battery, adc.bat_i, power->info.is_charging
    );

    power->info.charge_ilim_usb = power->input_current_limit;
    power->info.charge_ilim_battery = power->charger_current_limit;
    power->info.charge_enabled = power->charger_enabled;

    switch (status.chg_stat) {
    case Bq25798ChargerStatusChargeStatFast:
    case Bq25798ChargerStatusChargeStatTaper:
    case Bq25798ChargerStatusChargeStatTopOff:
    case Bq25798ChargerStatusChargeStatTermination:
        if (!power->state.pd_initialized) {
            RUVO_LOG_I(TAG, "Initializing USB PD");
            // The sink is started once, in the first of these charge states to be seen, and the
            // flag is never cleared while the service runs. It is set before the call, so a report
            // made from within the start already finds it true.
            power->state.pd_initialized = true;
            power_usb_pd_start(power->usb_pd);
        }
        break;
    default:
        break;
    }

    // Judged on the smoothed voltage, so a short dip in one reading weighs less in the decision.
    power_process_battery_state(
        power, (uint32_t)power->info.voltage_battery, power->info.is_charging
    );
}

/* ---- the charger's interrupt ---- */

static const struct {
    // Bit position in the 32-bit flag word. The table has gaps: bits 11, 13 and 23, for example,
    // have no text and show up only in the hexadecimal log line.
    uint8_t bit;
    const char* text;
} power_flag_lines[] = {
    {0, "\tVbus present"},
    {1, "\tAC1 present"},
    {2, "\tAC2 present"},
    {3, "\tPower good"},
    {4, "\tPoor source"},
    {5, "\tWatchdog"},
    {6, "\tVindpm Votg"},
    {7, "\tIindpm Iotg"},
    {8, "\tBC1.2 done"},
    {9, "\tVbat present"},
    {10, "\tThermal regulation"},
    {12, "\tVbus status"},
    {14, "\tICO status"},
    {15, "\tCharge status"},
    {16, "\tTop off timer"},
    {17, "\tPre charge timer"},
    {18, "\tTrickle charge timer"},
    {19, "\tFast charge timer"},
    {20, "\tVsys min regulation"},
    {21, "\tADC done"},
    {22, "\tDP DM done"},
    {24, "\tThermal shutdown"},
    {25, "\tThermal warm"},
    {26, "\tThermal cool"},
    {27, "\tThermal cold"},
    {28, "\tVbat OTG low"},
};

void power_charger_interrupt(void* object, void* context) {
    Power* power = (Power*)context;
    // Takes the token that woke the loop. The handler is called when one is available, so a zero
    // timeout is enough and a failure here would be a broken assumption.
    ruvo_check(ruvo_semaphore_acquire((RuvoSemaphore*)object, 0) == RuvoStatusOk);
    ruvo_hal_i2c_acquire(power_i2c);
    uint32_t flags = 0;
    if (!bq25798_get_charger_irq_flags(power_i2c, &flags)) {
        /* The next update notices the charger is gone. */
        ruvo_hal_i2c_release(power_i2c);
        return;
    }
    RUVO_LOG_D(TAG, "Charger Interrupt flags: %08lX", (unsigned long)flags);
    for (size_t i = 0; i < sizeof(power_flag_lines) / sizeof(power_flag_lines[0]); i++) {
        // Several bits can be set at once. Flags of 0x00000201 have bits 0 and 9 set and log "Vbus
        // present" and "Vbat present".
        if (flags & (1UL << power_flag_lines[i].bit))
            RUVO_LOG_D(TAG, "%s", power_flag_lines[i].text);
    }
    Bq25798ChargerStatus status;
    memset(&status, 0, sizeof(status));
    bq25798_get_charger_status(power_i2c, &status);
    // The flag says that the supply changed, not in which direction; the status read above tells
    // whether it is there now.
    if (flags & Bq25798ChargerFlagVbusPresent) {
        const bool vbus = status.vbus_present;
        // Written again whenever a supply arrives, so the charger works with the limit the service
        // has on record.
        if (vbus)
            bq25798_set_input_current_limit(power_i2c, power->input_current_limit);
        // A flag without a real change against the known state causes no event.
        if (vbus != power->state.usb_connected)
            power_publish(power, PowerEventUsbConnectionStateUpdate);
        power->state.usb_connected = vbus;
    }
    bq25798_adc_enable(power_i2c, true);
    ruvo_hal_i2c_release(power_i2c);
}

/* ---- the USB-PD sink's reports ---- */

static float volts(uint32_t millis) {
    // Serves for millivolts and milliamperes alike: 9000 gives 9.000 and 500 gives 0.500 in the
    // log.
    return (float)millis / 1000.0f;
}

// Takes over what the sink agreed with the source: logs it, stores it for power_get_pd_info, may
// ask for a higher voltage, and makes the agreed current the charger's input limit. It acquires
// the bus itself.
static void power_handle_usb_pd_update(Power* power, uint32_t voltage_mv, uint32_t current_ma) {
    RUVO_LOG_I(TAG, "USB PD Mode: %.3fV %.3fA", volts(voltage_mv), volts(current_ma));
    PowerUsbPdCapability caps;
    memset(&caps, 0, sizeof(caps));
    power_usb_pd_get_capabilities(power->usb_pd, &caps);
    // Capped to what the service's own list can hold; both loops below use this count.
    const uint32_t count =
        caps.cap_number > POWER_PD_CAP_MAX ? POWER_PD_CAP_MAX : (uint32_t)caps.cap_number;
    RUVO_LOG_I(
        TAG,
        "PD Capabilities: %u (default %.3fA)",
        (unsigned)count,
        volts(caps.passive_mode_current)
    );
    for (uint32_t i = 0; i < count; i++) {
        const PowerUsbPdCap* cap = &caps.cap[i];
        // A fixed offer has one voltage, stored as its maximum; a programmable (PPS) one has a
        // range.
        if (cap->is_fixed)
            RUVO_LOG_I(
                TAG,
                "[%u] fixed %.3fV %.3fA",
                (unsigned)cap->pdo_id,
                volts(cap->voltage_max),
                volts(cap->current_max)
            );
        else
            RUVO_LOG_I(
                TAG,
                "[%u] PPS %.3f-%.3fV %.3fA",
                (unsigned)cap->pdo_id,
                volts(cap->voltage_min),
                volts(cap->voltage_max),
                volts(cap->current_max)
            );
    }

    PowerPdInfo* pd = &power->pd_info;
    pd->voltage_set = voltage_mv;
    pd->current_max = current_ma;
    pd->cc_line = caps.cc_line;
    pd->cap_id = caps.cap_id_current;
    pd->passive_mode_current = caps.passive_mode_current;
    pd->cap_number = (uint8_t)count;
    // Entries past the count keep values from an earlier source, so a reader has to stop at
    // cap_number.
    for (uint32_t i = 0; i < count; i++) {
        pd->cap[i].voltage_min = caps.cap[i].voltage_min;
        pd->cap[i].voltage_max = caps.cap[i].voltage_max;
        pd->cap[i].current_max = caps.cap[i].current_max;
        pd->cap[i].pdo_id = caps.cap[i].pdo_id;
        pd->cap[i].is_fixed = caps.cap[i].is_fixed;
    }

    /* Without capabilities the cable is gone (or the source fell back to Type-C only): the
     * next source gets the first request rule again. */
    if (count == 0)
        power->pd_explicit_request = false;
    // Picks the higher voltage by itself once. A source that offers 5 V and 9 V first reports 5000
    // mV with a count of 2, which triggers the request; the report that follows with 9000 mV fails
    // the first test, so the request does not repeat. After a voltage chosen through
    // power_set_pd_mode the service leaves the choice alone.
    if (voltage_mv == POWER_PD_DEFAULT_MV && count > 1 && power->state.pd_initialized &&
        !power->pd_explicit_request)
        power_usb_pd_request_power(power->usb_pd, POWER_PD_HIGH_MV, 0);

    // Stored even while the charger is lost: power_charger_retry writes it once the charger
    // answers again.
    power->input_current_limit = current_ma;
    ruvo_hal_i2c_acquire(power_i2c);
    if (power->state.charger_alive)
        bq25798_set_input_current_limit(power_i2c, current_ma);
    ruvo_hal_i2c_release(power_i2c);
}

/* ---- requests ---- */

static void power_handle_reboot(Power* power, PowerRebootMode mode) {
    // The modes that reset or jump away leave no one to answer the caller. PowerRebootNormal917
    // and PowerRebootDfu917 touch the other processor only and break, so the handler goes on and
    // releases the waiting caller.
    switch (mode) {
    case PowerRebootHardware:
        ruvo_hal_i2c_acquire(power_i2c);
        bq25798_power_switch(power_i2c, Bq25798PowerReset);
        ruvo_hal_i2c_release(power_i2c);
        ruvo_delay_ms(POWER_REBOOT_WAIT_MS);
        // Reached only if the board still has power after the wait, meaning that the charger did
        // not carry out the reset.
        ruvo_crash("Should never happen");
    case PowerRebootNormal:
        ruvo_hal_power_reset_917(false);
        ruvo_hal_cortex_system_reset();
    case PowerRebootNormalU5:
        ruvo_hal_cortex_system_reset();
    case PowerRebootNormal917:
        ruvo_hal_power_reset_917(false);
        break;
    case PowerRebootDfuU5:
        ruvo_hal_deinit_early();
        ruvo_hal_cortex_jump(RuvoHalCortexJumpDFU);
    case PowerRebootDfu917:
        ruvo_hal_power_reset_917(true);
        break;
    default:
        ruvo_crash(NULL);
    }
    (void)power;
}

// Runs on the service's thread, like the update and the interrupt handler. That is why the fields
// of Power need no mutex: other threads get at them by message, and a copied snapshot is never
// half updated.
void power_message_handler(void* object, void* context) {
    Power* power = (Power*)context;
    PowerMessage msg;
    ruvo_check(ruvo_message_queue_get((RuvoMessageQueue*)object, &msg, 0) == RuvoStatusOk);
    switch (msg.type) {
    case PowerMessageTypeOff:
        ruvo_hal_i2c_acquire(power_i2c);
        bq25798_power_switch(power_i2c, Bq25798PowerOff);
        ruvo_hal_i2c_release(power_i2c);
        break;
    case PowerMessageTypeReboot:
        power_handle_reboot(power, msg.reboot_mode);
        break;
    case PowerMessageTypeGetInfo:
        ruvo_check(msg.power_info);
        *msg.power_info = power->info;
        break;
    case PowerMessageTypeIsUsbConnected:
        *msg.param_bool = power->state.usb_connected;
        break;
    case PowerMessageTypeIsBatteryReady:
        *msg.param_bool = power->state.battery_ready;
        break;
    case PowerMessageTypeIsChargerAlive:
        *msg.param_bool = power->state.charger_alive;
        break;
    case PowerMessageTypeChargeEnable:
        // Remembered before it is written, so the choice survives a charger that is absent or gets
        // set up anew.
        power->charger_enabled = *msg.param_bool;
        ruvo_hal_i2c_acquire(power_i2c);
        bq25798_charge_enable(power_i2c, power->charger_enabled);
        ruvo_hal_i2c_release(power_i2c);
        break;
    case PowerMessageTypeSetChargeCurrent:
        power->charger_current_limit = (uint32_t)*msg.param_int;
        ruvo_hal_i2c_acquire(power_i2c);
        bq25798_set_charge_current_limit(power_i2c, power->charger_current_limit);
        ruvo_hal_i2c_release(power_i2c);
        break;
    case PowerMessageTypePdGetInfo:
        ruvo_check(msg.pd_info);
        *msg.pd_info = power->pd_info;
        break;
    case PowerMessageTypePdRequest:
        // Without a battery or a started sink the request is dropped; the caller is released all
        // the same and is not told.
        if (power->state.battery_ready && power->state.pd_initialized) {
            power->pd_explicit_request = true;
            power_usb_pd_request_power(power->usb_pd, (uint32_t)*msg.param_int, 0);
        }
        break;
    case PowerMessageTypeUsbPdUpdate:
        power_handle_usb_pd_update(power, msg.pd_mode.voltage, msg.pd_mode.current);
        break;
    default:
        ruvo_crash(NULL);
    }
    // Comes last, after the results are written through the message's pointers, because the
    // waiting caller reads them as soon as it is released.
    ruvo_api_lock_unlock(msg.lock);
}

// Common path of the public requests. With wait set it returns after the handler is done, which
// keeps pointers to the caller's local variables valid. Such a call must not come from the
// service's own thread: that thread would wait for a message only it can handle.
static void power_send(Power* power, PowerMessage* msg, bool wait) {
    ruvo_check(power);
    msg->lock = wait ? ruvo_api_lock_alloc() : NULL;
    // Blocks while the queue is full instead of dropping the request.
    ruvo_check(ruvo_message_queue_put(power->message_queue, msg, RuvoWaitForever) == RuvoStatusOk);
    if (wait)
        ruvo_api_lock_wait_and_free(msg->lock);
}

/* ---- allocation and start ---- */

Power* power_alloc(void) {
    // Zeroed, so the fields not set below start as 0, false or NULL, among them the PD information
    // and the explicit-request flag.
    Power* power = (Power*)calloc(1, sizeof(Power));
    power->event_loop = ruvo_event_loop_alloc();
    power->gpio_semaphore = ruvo_semaphore_alloc(1, 0);
    power->message_queue = ruvo_message_queue_alloc(POWER_MESSAGE_QUEUE_SIZE, sizeof(PowerMessage));
    power->input_current_limit = POWER_INPUT_LIMIT_DEFAULT_MA;
    power->charger_current_limit = POWER_CHARGE_LIMIT_MAX_MA;
    power->charger_enabled = true;
    power->state.battery_ready = false;
    power->info.is_charging = false;
    power->info.charge = 0;
    power->thread_id = ruvo_thread_get_current_id();
    ruvo_event_loop_subscribe_message_queue(
        power->event_loop, power->message_queue, RuvoEventLoopEventIn, power_message_handler, power
    );
    // The sink creates its own queue and hands it back here. It is served by the same event loop,
    // with the sink rather than the service as the handler's context.
    RuvoMessageQueue* pd_queue = NULL;
    power->usb_pd = power_usb_pd_alloc(&pd_queue);
    ruvo_check(pd_queue);
    ruvo_event_loop_subscribe_message_queue(
        power->event_loop, pd_queue, RuvoEventLoopEventIn, power_usb_pd_msg_handler, power->usb_pd
    );
    ruvo_event_loop_tick_set(power->event_loop, POWER_UPDATE_INTERVAL_MS, power_update_info, power);
    power->event_pubsub = ruvo_pubsub_alloc();
    return power;
}

void power_start(Power* power) {
    ruvo_check(power);
    // Must be the thread that later runs the event loop: power_on_usb_pd_update compares against
    // it to choose between a direct call and a message.
    power->thread_id = ruvo_thread_get_current_id();

    RUVO_LOG_I(TAG, "Configuring interrupt source");
    // Subscribed before the pin's callback is installed. An edge during the start is kept in the
    // semaphore and handled once the loop runs.
    ruvo_event_loop_subscribe_semaphore(
        power->event_loop,
        power->gpio_semaphore,
        RuvoEventLoopEventIn,
        power_charger_interrupt,
        power
    );
    ruvo_hal_gpio_init(&gpio_bq25798_irq, GpioModeInterruptFall, GpioPullNo, GpioSpeedLow);
    ruvo_hal_gpio_add_int_callback(&gpio_bq25798_irq, power_gpio_isr, power);

    RUVO_LOG_I(TAG, "Initializing charger");
    // The bus stays held until the limits are written at the end of this function.
    ruvo_hal_i2c_acquire(power_i2c);
    power->state.charger_alive = bq25798_init(power_i2c);
    if (power->state.charger_alive) {
        RUVO_LOG_I(TAG, "Charger is ready");
        // A failed set-up clears charger_alive again, so the limits below are skipped and the
        // first update begins the count towards a retry.
        if (!power_charger_setup())
            power_charger_lost(power);
    } else {
        RUVO_LOG_E(TAG, "Charger is absent");
        power->charger_retry_ticks = POWER_CHARGER_RETRY_TICKS;
    }

    Bq25798ChargerStatus status;
    memset(&status, 0, sizeof(status));
    // A failed read may have filled part of the struct. Clearing it makes an unreachable charger
    // count as no battery and no USB.
    if (!bq25798_get_charger_status(power_i2c, &status))
        memset(&status, 0, sizeof(status));
    power->state.usb_connected = status.vbus_present;
    if (status.vbat_present_stat) {
        power->state.battery_ready = true;
        power_publish(power, PowerEventBatteryPresent);
        RUVO_LOG_I(TAG, "Battery is present");
    } else {
        power->state.battery_ready = false;
        power_publish(power, PowerEventBatteryNotPresent);
        RUVO_LOG_I(TAG, "Battery is not present");
    }

    power->state.pd_initialized = false;
    // Zero makes the first update take its reading over unfiltered.
    power->info.voltage_battery = 0;
    if (power->state.charger_alive)
        power_charger_set_limits(power);
    ruvo_hal_i2c_release(power_i2c);
}

void power_run(Power* power) {
    power_start(power);
    // Created after power_start, so a client that had to wait for the record finds the battery and
    // USB state already determined. Requests it queues are handled once the loop below runs.
    ruvo_record_create(RECORD_POWER, power);
    RUVO_LOG_I(TAG, "Running event loop");
    for (;;)
        ruvo_event_loop_run(power->event_loop);
}

int32_t power_srv_app(void* context) {
    (void)context;
    // Does not return: power_run loops for good.
    power_run(power_alloc());
}

/* ---- public requests ---- */

bool power_off(Power* power) {
    // Refuses while USB is connected and returns false. True means that the request is queued, not
    // that it has been carried out, as nobody waits for the handler. The USB question itself does
    // wait for the service.
    ruvo_check(power);
    if (power_is_usb_connected(power))
        return false;
    PowerMessage msg;
    memset(&msg, 0, sizeof(msg));
    msg.type = PowerMessageTypeOff;
    power_send(power, &msg, false);
    return true;
}

// Waits for the handler, so with a mode that resets the whole system this call does not come back.
void power_reboot(Power* power, PowerRebootMode mode) {
    PowerMessage msg;
    memset(&msg, 0, sizeof(msg));
    msg.type = PowerMessageTypeReboot;
    msg.reboot_mode = mode;
    power_send(power, &msg, true);
}

void power_get_info(Power* power, PowerInfo* info) {
    ruvo_check(info);
    PowerMessage msg;
    memset(&msg, 0, sizeof(msg));
    msg.type = PowerMessageTypeGetInfo;
    msg.power_info = info;
    power_send(power, &msg, true);
}

void power_get_pd_info(Power* power, PowerPdInfo* info) {
    ruvo_check(info);
    PowerMessage msg;
    memset(&msg, 0, sizeof(msg));
    msg.type = PowerMessageTypePdGetInfo;
    msg.pd_info = info;
    power_send(power, &msg, true);
}

// Shared by the yes-or-no questions. The handler writes the answer straight into the local
// variable, which stays valid because the send waits.
static bool power_ask_bool(Power* power, PowerMessageType type) {
    bool value = false;
    PowerMessage msg;
    memset(&msg, 0, sizeof(msg));
    msg.type = type;
    msg.param_bool = &value;
    power_send(power, &msg, true);
    return value;
}

bool power_is_usb_connected(Power* power) {
    return power_ask_bool(power, PowerMessageTypeIsUsbConnected);
}

bool power_is_battery_ready(Power* power) {
    return power_ask_bool(power, PowerMessageTypeIsBatteryReady);
}

bool power_is_charger_alive(Power* power) {
    return power_ask_bool(power, PowerMessageTypeIsChargerAlive);
}

void power_charge_enable(Power* power, bool enable) {
    PowerMessage msg;
    memset(&msg, 0, sizeof(msg));
    msg.type = PowerMessageTypeChargeEnable;
    msg.param_bool = &enable;
    power_send(power, &msg, true);
}

void power_set_charge_current(Power* power, uint32_t current_ma) {
    // A larger value is a programming error and stops the system; it is not clipped. The bound
    // also keeps the conversion to int32_t lossless.
    ruvo_check(current_ma <= POWER_CHARGE_LIMIT_MAX_MA);
    int32_t value = (int32_t)current_ma;
    PowerMessage msg;
    memset(&msg, 0, sizeof(msg));
    msg.type = PowerMessageTypeSetChargeCurrent;
    msg.param_int = &value;
    power_send(power, &msg, true);
}

// Returning does not mean that the voltage was agreed: the request may have been dropped, and the
// outcome arrives later as a report from the sink. An accepted request also stops the automatic
// move to 9 V until a report comes without capabilities.
void power_set_pd_mode(Power* power, uint32_t voltage_mv) {
    int32_t value = (int32_t)voltage_mv;
    PowerMessage msg;
    memset(&msg, 0, sizeof(msg));
    msg.type = PowerMessageTypePdRequest;
    msg.param_int = &value;
    power_send(power, &msg, true);
}

RuvoPubSub* power_get_pubsub(Power* power) {
    ruvo_check(power);
    // The service keeps ownership; callers subscribe to it and must not free it.
    return power->event_pubsub;
}

void power_on_usb_pd_update(Power* power, uint32_t voltage_mv, uint32_t current_ma) {
    ruvo_check(power);
    /* The sink runs on the service's own thread: a post into the service's queue from there
     * could wait on itself, so its reports are handled at once. */
    if (ruvo_thread_get_current_id() == power->thread_id) {
        power_handle_usb_pd_update(power, voltage_mv, current_ma);
        return;
    }
    // From another thread the report takes the queue and ends in the same function, just later.
    // The sender does not wait for it.
    PowerMessage msg;
    memset(&msg, 0, sizeof(msg));
    msg.type = PowerMessageTypeUsbPdUpdate;
    msg.pd_mode.voltage = voltage_mv;
    msg.pd_mode.current = current_ma;
    power_send(power, &msg, false);
}
