#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ANIMATION_PLAYER_DEFAULT_PATH "/ext/animations/test.anim"

/* Plays the .anim file named by the argument (or the default) on the front display. */
int32_t animation_player_app(void* args);

#ifdef __cplusplus
}
#endif
