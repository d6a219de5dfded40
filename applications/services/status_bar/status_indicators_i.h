/*
 * Lays out each indicator with its Widget base first, so the LVGL object's pointer can be cast to
 * the indicator and back, and the fields after it hold its parts.
 */
#pragma once

#include "status_indicators.h"

#include <modules/label.h>

struct BleStatusIndicator {
    Widget base;
    lv_obj_t* image;
};

struct WifiStatusIndicator {
    Widget base;
    lv_obj_t* image;
};

struct AudioStatusIndicator {
    Widget base;
    lv_obj_t* sound_on_image;
    lv_obj_t* sound_off_image;
};

struct UsbStatusIndicator {
    Widget base;
    lv_obj_t* image;
};

struct BatteryStatusIndicator {
    Widget base;
    lv_obj_t* charge_level_bar;
    Label* charge_level_label;
    lv_obj_t* is_charging_state_image;
    lv_obj_t* is_error_state_image;
};
