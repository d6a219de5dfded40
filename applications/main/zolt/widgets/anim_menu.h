#pragma once

/* A menu of two items drawn by one animation: each item has an idle loop and a transition to
 * the other item. Up and Down move between them, Ok and Start choose. */

#include <modules/anim_image.h>
#include <widget.h>

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct AnimMenu AnimMenu;

typedef void (*AnimMenuCallback)(uint32_t index, void* context);

AnimMenu* anim_menu_alloc(Widget* parent);
/* Item i idles from frame i x (idle + transition) for `idle_frames`, then plays
 * `transition_frames` on its way out. False when the file does not load. */
bool anim_menu_set_source(
    AnimMenu* menu, const char* path, uint32_t idle_frames, uint32_t transition_frames
);
void anim_menu_set_callback(AnimMenu* menu, AnimMenuCallback callback, void* context);

#ifdef __cplusplus
}
#endif
