#pragma once

#include <core/string.h>

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LOTTIE_PLAYER_DEFAULT_PATH "/ext/apps_assets/lottie_player/wave.json"
#define LOTTIE_PLAYER_SLOT         "wave_offset"
#define LOTTIE_PLAYER_STEP         0.2f

/* Plays the Lottie file named by the argument (or the default) on the front display; the
 * encoder moves the slot "wave_offset" up and down. */
int32_t lottie_player_app(void* args);

/* The slot override for a static position [0, offset] of the slot. */
void lottie_player_format_override(RuvoString* text, float offset);

#ifdef __cplusplus
}
#endif
