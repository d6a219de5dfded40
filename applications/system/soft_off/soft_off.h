#pragma once

/* The switch position Off: puts the back display to sleep and plays the turn-off animation on
 * the front display until the loader's Exit; cuts no power. */

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SOFT_OFF_ANIMATION_PATH "/ext/apps_assets/soft_off/animations/turn_off_72x16.anim"
#define SOFT_OFF_EXIT_FLAG      (1U << 0)

int32_t soft_off_app(void* args);

/* Sets SOFT_OFF_EXIT_FLAG on the thread in `context` on Exit; declines every other signal. */
bool soft_off_thread_signal_callback(uint32_t signal, void* arg, void* context);

#ifdef __cplusplus
}
#endif
