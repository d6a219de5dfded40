#pragma once

#include <power.h>

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Charger and battery readings, a white front at full brightness, power-off and reboot. */
int32_t power_test_app(void* args);

/* The state word of a reading: "Idle", or the charge phase while charging. */
const char* power_test_state_word(const PowerInfo* info);
/* "", or "H", "W", "C", "-" for a hot, warm, cool or cold battery (the last reported wins). */
const char* power_test_temperature_flag(const PowerInfo* info);
/* The Info texts of the front and back displays. */
void power_test_format_front(const PowerInfo* info, char* text, size_t size);
void power_test_format_back(const PowerInfo* info, char* text, size_t size);

#ifdef __cplusplus
}
#endif
