#pragma once

/* The status bar's indicator widgets, each a widget class of its own. Every call runs under the
 * GUI lock; a null widget or parent stops the system. */

#include <widget.h>

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct BleStatusIndicator BleStatusIndicator;
typedef struct WifiStatusIndicator WifiStatusIndicator;
typedef struct AudioStatusIndicator AudioStatusIndicator;
typedef struct UsbStatusIndicator UsbStatusIndicator;
typedef struct BatteryStatusIndicator BatteryStatusIndicator;

#define STATUS_BAR_IMAGES "/ext/apps_assets/status_bar/images/"

BleStatusIndicator* ble_status_indicator_alloc(Widget* parent);
WifiStatusIndicator* wifi_status_indicator_alloc(Widget* parent);
AudioStatusIndicator* audio_status_indicator_alloc(Widget* parent);
UsbStatusIndicator* usb_status_indicator_alloc(Widget* parent);
BatteryStatusIndicator* battery_status_indicator_alloc(Widget* parent);

Widget* battery_status_indicator_get_base(BatteryStatusIndicator* indicator);

/* Above 0 the sound-on image, otherwise the sound-off image. */
void audio_status_indicator_set_volume(AudioStatusIndicator* indicator, float volume);
/* The whole widget shows only while USB power is present. */
void usb_status_indicator_set_connection_state(UsbStatusIndicator* indicator, bool connected);
/* 0 to 100 (more stops the system): the bar's fill and the label's number. */
void battery_status_indicator_set_charge_amount(BatteryStatusIndicator* indicator, uint8_t charge);
void battery_status_indicator_set_charging_state(BatteryStatusIndicator* indicator, bool charging);
/* In error the bar gives way to the error mark. */
void battery_status_indicator_set_error_state(BatteryStatusIndicator* indicator, bool error);

#ifdef __cplusplus
}
#endif
