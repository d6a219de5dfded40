#pragma once

/* A title card whose icon is a frame animation, with a wave played behind it (additive) that
 * bounces the icon and the title in step with its frames. */

#include <widget.h>

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ANIM_TITLE_CARD_BACKGROUND_PATH "/ext/apps_assets/gui/animations/wave_invitation_72x16.anim"

typedef struct AnimTitleCard AnimTitleCard;

AnimTitleCard* anim_title_card_alloc(Widget* parent);
void anim_title_card_free(AnimTitleCard* card);
/* Loads the .anim file into the icon player and stops it. */
void anim_title_card_set_icon(AnimTitleCard* card, const char* path);
/* LVGL copies the text. */
void anim_title_card_set_title(AnimTitleCard* card, const char* text);
/* Shows the wave and plays it once from its first frame. */
void anim_title_card_run_background_anim(AnimTitleCard* card);
/* Plays the icon's frames start to stop once, at once. */
void anim_title_card_run_icon_anim(AnimTitleCard* card, uint32_t start, uint32_t stop);
/* Moves the title horizontally from start_x to stop_x over the duration, linearly. */
void anim_title_card_run_title_anim(
    AnimTitleCard* card, int32_t start_x, int32_t stop_x, uint32_t duration_ms
);

#ifdef __cplusplus
}
#endif
