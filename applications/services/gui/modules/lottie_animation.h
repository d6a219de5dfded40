#pragma once

/* A Lottie view: a canvas that shows the frames the Lottie service renders for it. A frame
 * that arrives while the GUI lock is held elsewhere for more than 16 ticks is dropped. */

#include <widget.h>

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LottieAnimation LottieAnimation;

LottieAnimation* lottie_animation_alloc(Widget* parent);
void lottie_animation_free(LottieAnimation* animation);
Widget* lottie_animation_get_base(LottieAnimation* animation);
/* Loads the Lottie JSON file in the service and starts playing it; false when a step fails. */
bool lottie_animation_set_source(LottieAnimation* animation, const char* path);
bool lottie_animation_override_slot(LottieAnimation* animation, const char* slot_json);

#ifdef __cplusplus
}
#endif
