/*
 * Creates the five status icons as LVGL objects of their own classes and switches their pictures.
 * Each indicator struct is the LVGL object itself, so the pointer returned by an alloc function is
 * also a widget in the parent's tree. State is shown by hiding and showing pictures made at
 * allocation; only the battery also has a bar and a number to write. Nothing here takes the GUI
 * lock, so the caller must hold it around the alloc functions and the setters.
 */
#include "status_indicators_i.h"

#include <check.h>

// Serves both as the end of the bar's range and as the setter's limit, so one step of the bar is
// one percent.
#define BATTERY_CHARGE_MAX 100U

namespace {

/* Full width, content height: a column's row as tall as its picture. */
#define STATUS_INDICATOR_CLASS(variable, class_name, type) \
    const lv_obj_class_t variable = {                      \
        .base_class = &widget_lvgl_class,                  \
        .constructor_cb = nullptr,                         \
        .destructor_cb = nullptr,                          \
        .event_cb = nullptr,                               \
        .name = class_name,                                \
        .width_def = LV_PCT(100),                          \
        .height_def = LV_SIZE_CONTENT,                     \
        .editable = LV_OBJ_CLASS_EDITABLE_FALSE,           \
        .group_def = LV_OBJ_CLASS_GROUP_DEF_FALSE,         \
        .instance_size = sizeof(type),                     \
        .theme_inheritable = 0,                            \
    }

// The struct type gives the instance size, so LVGL allocates room for the indicator's own fields
// behind the base object. Passing the wrong type here would make the alloc function write outside
// its object.
STATUS_INDICATOR_CLASS(ble_indicator_class, "widget-ble-state-indicator", BleStatusIndicator);
STATUS_INDICATOR_CLASS(wifi_indicator_class, "widget-wifi-state-indicator", WifiStatusIndicator);
STATUS_INDICATOR_CLASS(audio_indicator_class, "widget-audio-state-indicator", AudioStatusIndicator);
STATUS_INDICATOR_CLASS(usb_indicator_class, "widget-usb-state-indicator", UsbStatusIndicator);
STATUS_INDICATOR_CLASS(
    battery_indicator_class, "widget-battery-state-indicator", BatteryStatusIndicator
);

// The result is cast to Widget here and to the indicator type by the callers, which holds only
// while the base is the first member of each struct.
lv_obj_t* indicator_create(const lv_obj_class_t* lv_class, Widget* parent) {
    ruvo_check(parent);
    lv_obj_t* obj = lv_obj_class_create_obj(lv_class, &parent->base);
    // Runs the constructors of the base classes. The input callback is cleared after this, so the
    // null stands whatever they have set.
    lv_obj_class_init_obj(obj);
    ((Widget*)obj)->input_feed_callback = nullptr;
    return obj;
}

/* An image file centred in `parent`. */
lv_obj_t* indicator_image(lv_obj_t* parent, const char* name) {
    // A new LVGL image is visible, so a picture that stands for a state has to be hidden by
    // whoever creates it.
    lv_obj_t* image = lv_image_create(parent);
    lv_image_set_src(image, name);
    lv_obj_set_align(image, LV_ALIGN_CENTER);
    return image;
}

// LVGL leaves hidden objects out of layouts and does not draw their children, so hiding a parent
// hides all that is in it.
void show(lv_obj_t* obj, bool visible) {
    if (visible)
        lv_obj_remove_flag(obj, LV_OBJ_FLAG_HIDDEN);
    else
        lv_obj_add_flag(obj, LV_OBJ_FLAG_HIDDEN);
}

} // namespace

BleStatusIndicator* ble_status_indicator_alloc(Widget* parent) {
    BleStatusIndicator* indicator =
        (BleStatusIndicator*)indicator_create(&ble_indicator_class, parent);
    // The path is joined at compile time from two adjacent literals, so STATUS_BAR_IMAGES must
    // stay a string literal.
    indicator->image = indicator_image(&indicator->base.base, STATUS_BAR_IMAGES "ble_6x8.bin");
    return indicator;
}

WifiStatusIndicator* wifi_status_indicator_alloc(Widget* parent) {
    WifiStatusIndicator* indicator =
        (WifiStatusIndicator*)indicator_create(&wifi_indicator_class, parent);
    indicator->image = indicator_image(&indicator->base.base, STATUS_BAR_IMAGES "wifi_8x8.bin");
    return indicator;
}

AudioStatusIndicator* audio_status_indicator_alloc(Widget* parent) {
    AudioStatusIndicator* indicator =
        (AudioStatusIndicator*)indicator_create(&audio_indicator_class, parent);
    lv_obj_t* obj = &indicator->base.base;
    indicator->sound_on_image = indicator_image(obj, STATUS_BAR_IMAGES "sound_on_8x8.bin");
    indicator->sound_off_image = indicator_image(obj, STATUS_BAR_IMAGES "sound_off_8x8.bin");
    // Both pictures are centred on the same spot, so exactly one may be visible. Sound on is the
    // state until a volume is set.
    show(indicator->sound_off_image, false);
    return indicator;
}

UsbStatusIndicator* usb_status_indicator_alloc(Widget* parent) {
    UsbStatusIndicator* indicator =
        (UsbStatusIndicator*)indicator_create(&usb_indicator_class, parent);
    indicator->image = indicator_image(&indicator->base.base, STATUS_BAR_IMAGES "usb_8x12.bin");
    return indicator;
}

BatteryStatusIndicator* battery_status_indicator_alloc(Widget* parent) {
    BatteryStatusIndicator* indicator =
        (BatteryStatusIndicator*)indicator_create(&battery_indicator_class, parent);
    lv_obj_t* obj = &indicator->base.base;
    // Stacks the battery picture and the charge number below it, both centred across the row.
    lv_obj_set_flex_flow(obj, LV_FLEX_FLOW_COLUMN);
    lv_obj_set_flex_align(obj, LV_FLEX_ALIGN_START, LV_FLEX_ALIGN_CENTER, LV_FLEX_ALIGN_CENTER);

    lv_obj_t* background = lv_image_create(obj);
    lv_image_set_src(background, STATUS_BAR_IMAGES "battery_8x18.bin");

    /* The fill sits inside the outline, one clear pixel from it. */
    lv_obj_t* bar = lv_bar_create(background);
    // The bar covers the whole battery picture and its padding shrinks the fill. For a picture of
    // 8 by 18 pixels, as the file name has it, that leaves 8 - 2 - 2 = 4 across and 18 - 3 - 2 =
    // 13 in height. Being taller than wide, the bar fills upwards, so a charge of 50 reaches about
    // half of those 13 pixels.
    lv_obj_set_size(bar, LV_PCT(100), LV_PCT(100));
    lv_bar_set_range(bar, 0, BATTERY_CHARGE_MAX);
    lv_obj_set_style_bg_opa(bar, LV_OPA_COVER, LV_PART_INDICATOR);
    lv_obj_set_style_pad_top(bar, 3, LV_PART_MAIN);
    lv_obj_set_style_pad_bottom(bar, 2, LV_PART_MAIN);
    lv_obj_set_style_pad_left(bar, 2, LV_PART_MAIN);
    lv_obj_set_style_pad_right(bar, 2, LV_PART_MAIN);
    indicator->charge_level_bar = bar;
    // The charging picture is a child of the bar and the error picture a child of the background.
    // Hiding the bar on an error thus removes the charging picture too, while the error picture
    // stays visible.
    indicator->is_charging_state_image =
        indicator_image(bar, STATUS_BAR_IMAGES "battery_charging_4x7.bin");
    indicator->is_error_state_image =
        indicator_image(background, STATUS_BAR_IMAGES "battery_error_2x9.bin");

    Label* label = label_alloc(&indicator->base);
    Widget* label_base = label_get_base(label);
    lv_obj_set_style_margin_top(&label_base->base, 1, LV_PART_MAIN);
    lv_obj_set_style_pad_left(&label_base->base, 1, LV_PART_MAIN);
    lv_obj_set_style_text_font(&label_base->base, lv_theme_get_font_small(obj), LV_PART_MAIN);
    lv_obj_set_style_text_color(&label_base->base, lv_color_white(), LV_PART_MAIN);
    indicator->charge_level_label = label;

    // The setters use the bar, the label and both pictures, so they can be called only now that
    // all of these exist. Without the last two calls the charging and error pictures would both
    // show, as new objects are visible.
    battery_status_indicator_set_charge_amount(indicator, 0);
    battery_status_indicator_set_charging_state(indicator, false);
    battery_status_indicator_set_error_state(indicator, false);
    return indicator;
}

Widget* battery_status_indicator_get_base(BatteryStatusIndicator* indicator) {
    ruvo_check(indicator);
    return &indicator->base;
}

void audio_status_indicator_set_volume(AudioStatusIndicator* indicator, float volume) {
    ruvo_check(indicator);
    // Any volume above zero counts as on, even 0.01; zero and negative values show the sound-off
    // picture.
    const bool on = volume > 0.0f;
    show(indicator->sound_on_image, on);
    show(indicator->sound_off_image, !on);
}

void usb_status_indicator_set_connection_state(UsbStatusIndicator* indicator, bool connected) {
    ruvo_check(indicator);
    // Hides the whole row and not just its picture, so an unplugged USB icon takes no height in
    // the column.
    show(&indicator->base.base, connected);
}

void battery_status_indicator_set_charge_amount(BatteryStatusIndicator* indicator, uint8_t charge) {
    ruvo_check(indicator);
    // A uint8_t can hold up to 255, so the range is checked before the bar and the number are
    // changed. 100 passes, 101 fails the check.
    ruvo_check(charge <= BATTERY_CHARGE_MAX);
    // With the animation off the bar jumps straight to the value and agrees with the number at
    // once.
    lv_bar_set_value(indicator->charge_level_bar, charge, LV_ANIM_OFF);
    label_set_text_fmt(indicator->charge_level_label, "%u", (unsigned)charge);
}

void battery_status_indicator_set_charging_state(BatteryStatusIndicator* indicator, bool charging) {
    ruvo_check(indicator);
    show(indicator->is_charging_state_image, charging);
}

// Swaps the fill for the error picture; the number below stays. The charging picture's own flag is
// untouched, so if it was showing before the error it returns with the bar when the error is
// cleared.
void battery_status_indicator_set_error_state(BatteryStatusIndicator* indicator, bool error) {
    ruvo_check(indicator);
    show(indicator->charge_level_bar, !error);
    show(indicator->is_error_state_image, error);
}
