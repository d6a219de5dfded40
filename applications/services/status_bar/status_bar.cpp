/*
 * Builds the column of icons on the back display and rewrites an icon when the service behind it
 * reports a change. The hub callbacks only set a bit in the event loop; the loop then calls
 * status_bar_update, which reads the current values and writes them to the indicators. What is
 * drawn is therefore the state at the time of the pass, not at the time of the event. Indicators
 * are created and changed only under the GUI lock. The bar has to be complete before the callbacks
 * are subscribed, because they and the update use its pointers without checking them.
 */
#include "status_bar.h"
#include "status_indicators.h"

#include <audio.h>
#include <gui.h>
#include <modules/flex_layout.h>
#include <power.h>

#include <core/check.h>
#include <core/event_loop.h>
#include <core/pubsub.h>
#include <core/record.h>

#include <stdlib.h>

// In pixels. Each indicator's row takes the full width of the column, so this one number sets the
// width of them all.
#define STATUS_BAR_WIDTH 12

// One bit for each thing to refresh, so that pending updates add up in one mask. AnyPower (3 = 1 |
// 2) is only tested against, never set: both battery bits are served by the same power_get_info
// call. The USB bit stays out of it because that state is read by a call of its own. A new kind of
// update needs an unused bit, 16 being the next.
typedef enum : uint32_t {
    StatusBarUpdateEventPowerChargingState = 1,
    StatusBarUpdateEventPowerChargeAmount = 2,
    StatusBarUpdateEventAudioVolume = 4,
    StatusBarUpdateEventUsbConnectionState = 8,
    StatusBarUpdateEventAnyPower = 3,
} StatusBarUpdateEvent;

// Handed as context to the update and to both hub callbacks. The pointers are set in
// status_bar_alloc and not changed afterwards, so the callbacks can read event_loop without a
// lock.
struct StatusBar {
    RuvoEventLoop* event_loop;
    Gui* gui;
    Power* power;
    Audio* audio;
    BleStatusIndicator* ble_status_indicator;
    WifiStatusIndicator* wifi_status_indicator;
    AudioStatusIndicator* audio_status_indicator;
    UsbStatusIndicator* usb_status_indicator;
    BatteryStatusIndicator* battery_status_indicator;
};

/* Status bar thread, with every bit set since the last pass. The services are asked before the
 * GUI lock is taken: a service that draws itself must never wait on the lock behind us. */
static void status_bar_update(uint32_t events, void* context) {
    StatusBar* status_bar = (StatusBar*)context;
    // These defaults never reach an icon: each value is read under the same bits that guard its
    // use below. With events = 5 (1 | 4) the power info and the volume are read, the charging
    // picture and the sound icon are set, and the charge and the USB icon stay as they were.
    PowerInfo info = {};
    float volume = 0.0f;
    bool usb = false;
    if (events & StatusBarUpdateEventAnyPower)
        power_get_info(status_bar->power, &info);
    if (events & StatusBarUpdateEventAudioVolume)
        volume = audio_get_volume(status_bar->audio);
    if (events & StatusBarUpdateEventUsbConnectionState)
        usb = power_is_usb_connected(status_bar->power);

    gui_lock(status_bar->gui);
    if (events & StatusBarUpdateEventPowerChargingState)
        battery_status_indicator_set_charging_state(
            status_bar->battery_status_indicator, info.is_charging
        );
    // A battery reported as full is shown as 100 even if its measured charge is lower, say 98. The
    // indicator checks that the number is at most 100.
    if (events & StatusBarUpdateEventPowerChargeAmount)
        battery_status_indicator_set_charge_amount(
            status_bar->battery_status_indicator, info.is_full_charged ? 100 : info.charge
        );
    if (events & StatusBarUpdateEventUsbConnectionState)
        usb_status_indicator_set_connection_state(status_bar->usb_status_indicator, usb);
    if (events & StatusBarUpdateEventAudioVolume)
        audio_status_indicator_set_volume(status_bar->audio_status_indicator, volume);
    gui_unlock(status_bar->gui);
}

/* Publishing services' threads: only bits, so a burst is drawn in one pass. */
static void status_bar_power_callback(const void* message, void* context) {
    StatusBar* status_bar = (StatusBar*)context;
    const PowerEvent* event = (const PowerEvent*)message;
    // Event types without an icon here end in the default case and do not wake the loop.
    switch (event->type) {
    case PowerEventChargingStateUpdate:
        ruvo_event_loop_set_custom_event(
            status_bar->event_loop, StatusBarUpdateEventPowerChargingState
        );
        break;
    case PowerEventChargeAmountUpdate:
        ruvo_event_loop_set_custom_event(
            status_bar->event_loop, StatusBarUpdateEventPowerChargeAmount
        );
        break;
    case PowerEventUsbConnectionStateUpdate:
        ruvo_event_loop_set_custom_event(
            status_bar->event_loop, StatusBarUpdateEventUsbConnectionState
        );
        break;
    default:
        break;
    }
}

static void status_bar_audio_callback(const void* message, void* context) {
    StatusBar* status_bar = (StatusBar*)context;
    const AudioEvent* event = (const AudioEvent*)message;
    // The new volume is not taken from the message; the update pass asks the audio service for it.
    if (event->type == AudioEventVolumeUpdate)
        ruvo_event_loop_set_custom_event(status_bar->event_loop, StatusBarUpdateEventAudioVolume);
}

static StatusBar* status_bar_alloc(void) {
    StatusBar* status_bar = (StatusBar*)calloc(1, sizeof(StatusBar));
    ruvo_check(status_bar);
    status_bar->event_loop = ruvo_event_loop_alloc();
    status_bar->gui = (Gui*)ruvo_record_open(RECORD_GUI);
    status_bar->power = (Power*)ruvo_record_open(RECORD_POWER);
    status_bar->audio = (Audio*)ruvo_record_open(RECORD_AUDIO);

    // The hubs only tell of changes, so the first values are asked for here; without them the
    // icons would keep their defaults until something changed. As in the update, the asking is
    // done before the GUI lock is taken.
    PowerInfo info;
    power_get_info(status_bar->power, &info);
    const bool usb = power_is_usb_connected(status_bar->power);
    const float volume = audio_get_volume(status_bar->audio);

    gui_lock(status_bar->gui);
    Widget* root =
        gui_layer_get_root_widget(gui_get_layer(status_bar->gui, GuiLayerIdSystem), GuiDisplayIdBack);
    // The column's base widget is the parent of every indicator, and the order of the allocations
    // below is the order of the icons in it.
    FlexLayout* column = flex_layout_alloc(root, FlexLayoutTypeColumn);
    Widget* base = flex_layout_get_base(column);
    /* Beneath whatever the layer holds already: a warning shown before this service started
     * stays in front. */
    lv_obj_move_background(&base->base);
    widget_set_align(base, AlignRightMid);
    widget_set_width(base, STATUS_BAR_WIDTH);
    widget_set_padding(base, 0, 0, 2, 1);
    flex_layout_set_spacing(column, 3);
    status_bar->ble_status_indicator = ble_status_indicator_alloc(base);
    status_bar->wifi_status_indicator = wifi_status_indicator_alloc(base);
    status_bar->audio_status_indicator = audio_status_indicator_alloc(base);
    audio_status_indicator_set_volume(status_bar->audio_status_indicator, volume);
    status_bar->usb_status_indicator = usb_status_indicator_alloc(base);
    // The USB icon is visible when created, so it has to be set even when nothing is connected.
    usb_status_indicator_set_connection_state(status_bar->usb_status_indicator, usb);
    BatteryStatusIndicator* battery = battery_status_indicator_alloc(base);
    status_bar->battery_status_indicator = battery;
    Widget* battery_base = battery_status_indicator_get_base(battery);
    // The battery is taken out of the column's flow and pinned to the bottom edge, so it does not
    // move when the icons above it appear or vanish.
    widget_set_ignore_layout(battery_base, true);
    widget_set_align(battery_base, AlignBottomMid);
    battery_status_indicator_set_error_state(battery, false);
    battery_status_indicator_set_charging_state(battery, info.is_charging);
    battery_status_indicator_set_charge_amount(battery, info.charge);
    gui_unlock(status_bar->gui);

    // The update is installed before the subscriptions, so no hub can set a bit that has no
    // handler. The record comes last and is visible to others only once the bar is built and
    // subscribed.
    ruvo_event_loop_set_custom_event_callback(status_bar->event_loop, status_bar_update, status_bar);
    ruvo_pubsub_subscribe(power_get_pubsub(status_bar->power), status_bar_power_callback, status_bar);
    ruvo_pubsub_subscribe(audio_get_pubsub(status_bar->audio), status_bar_audio_callback, status_bar);
    ruvo_record_create(RECORD_STATUS_BAR, status_bar);
    return status_bar;
}

// Widgets are built on the service's own thread, which then stays in the event loop to run the
// updates.
extern "C" int32_t status_bar_srv(void* context) {
    (void)context;
    StatusBar* status_bar = status_bar_alloc();
    ruvo_event_loop_run(status_bar->event_loop);
    return 0;
}
