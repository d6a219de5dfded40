/*
 * Converts between the values shown to the user, in steps of 5, and those of the display and audio
 * services. Level and mode are read back from the back display alone; the front display is only
 * written, over a narrower range. The setters check their arguments before they call a service.
 */
#include "settings_i.h"

#include <check.h>

#define SETTINGS_AUTO_BRIGHTNESS 255

const char* const brightness_mode_names[SettingsBrightnessModeCount] = {"Manual", "Auto"};

uint8_t settings_brightness_from_model(uint8_t model, uint8_t min, uint8_t max) {
    // Maps 5..100 onto min..max, rounding down: 50 gives 47 for 0..100 and 60 for 25..100.
    return (uint8_t)(min + ((int32_t)max - min) * ((int32_t)model - 5) / 95);
}

uint8_t settings_brightness_to_model(uint8_t brightness, uint8_t min, uint8_t max) {
    if (brightness < min)
        brightness = min;
    const int32_t span = (int32_t)max - min;
    const int32_t offset = brightness >= max ? span : (int32_t)brightness - min;
    const int32_t x = span == 0 ? 0 : offset * 95 / span;
    // Rounding up to a step of 5 undoes the earlier truncation: 47 of 0..100 gives x = 44, then 5
    // * (53 / 5) = 50. An empty range gives 5.
    return (uint8_t)(5 * ((x + 9) / 5));
}

void settings_brightness_set(SettingsApp* app, uint8_t model) {
    ruvo_check(model >= 5 && model <= 100);
    ruvo_check(app);
    back_display_set_brightness(app->back_display, settings_brightness_from_model(model, 0, 100));
    front_display_set_brightness(
        app->front_display, settings_brightness_from_model(model, 25, 100)
    );
}

uint8_t settings_brightness_get(SettingsApp* app) {
    ruvo_check(app);
    return settings_brightness_to_model(back_display_get_brightness(app->back_display), 0, 100);
}

void settings_brightness_set_auto_mode(SettingsApp* app) {
    ruvo_check(app);
    back_display_set_brightness(app->back_display, SETTINGS_AUTO_BRIGHTNESS);
    front_display_set_brightness(app->front_display, SETTINGS_AUTO_BRIGHTNESS);
}

SettingsBrightnessMode settings_brightness_get_mode(SettingsApp* app) {
    ruvo_check(app);
    return back_display_get_brightness(app->back_display) == SETTINGS_AUTO_BRIGHTNESS
               ? SettingsBrightnessModeAuto
               : SettingsBrightnessModeManual;
}

float settings_volume_from_model(uint8_t model) {
    return (float)model * 0.01f;
}

uint8_t settings_volume_to_model(float volume) {
    const uint32_t percent = (uint32_t)(volume * 100.0f);
    // Rounds up too, so 0.5499999, truncated to 54, still becomes 55.
    return (uint8_t)(5 * ((percent + 4) / 5));
}

void settings_volume_set(SettingsApp* app, uint8_t model) {
    ruvo_check(model <= 100);
    ruvo_check(app);
    audio_set_volume(app->audio, settings_volume_from_model(model));
}

uint8_t settings_volume_get(SettingsApp* app) {
    ruvo_check(app);
    return settings_volume_to_model(audio_get_volume(app->audio));
}
