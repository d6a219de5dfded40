#pragma once

/* An icon and a title side by side, centred. */

#include <widget.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TitleCard TitleCard;

TitleCard* title_card_alloc(Widget* parent);
void title_card_free(TitleCard* card);
/* The icon's image file; no error image. */
void title_card_set_icon(TitleCard* card, const char* path);
/* LVGL copies the text. */
void title_card_set_title(TitleCard* card, const char* text);

#ifdef __cplusplus
}
#endif
