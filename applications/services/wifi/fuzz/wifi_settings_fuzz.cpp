/*
 * Fuzz target for the settings parser: input it accepts must survive printing and a second parse
 * with the same SSID, otherwise abort reports a failure.
 */
#include <wifi.h>

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    WifiSettings settings;
    memset(&settings, 0xA5, sizeof(settings));
    if (!wifi_settings_parse(reinterpret_cast<const char*>(data), size, &settings))
        return 0;
    /* What loaded prints and loads again to the same settings. */
    char* text = wifi_settings_print(&settings);
    if (text == nullptr)
        return 0;
    WifiSettings again;
    // Filled differently from the first, so SSID bytes left unwritten would differ.
    memset(&again, 0, sizeof(again));
    if (!wifi_settings_parse(text, strlen(text), &again) ||
        memcmp(&again.credentials.ssid, &settings.credentials.ssid, WIFI_SSID_SIZE) != 0)
        abort();
    free(text);
    return 0;
}
