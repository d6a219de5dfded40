/*
 * Private layout of the title card and its bounce table.
 */
#pragma once

#include "anim_image.h"
#include "anim_title_card.h"

typedef struct {
    /* Returned by the wave callback as the frame of its next call. */
    uint32_t next_frame;
    int32_t offset_y; /* pixels down, absolute */
} AnimTitleCardWaveEntry;

#define ANIM_TITLE_CARD_WAVE_ENTRIES 6
extern const AnimTitleCardWaveEntry background_anim_frames[ANIM_TITLE_CARD_WAVE_ENTRIES];

struct AnimTitleCard {
    /* Must stay first: the code casts between the LVGL object and the card. */
    Widget base;
    AnimImage* background_anim_image;
    AnimImage* icon_anim_image;
    lv_obj_t* title_label; /* class "anim-title-card-label" */
    /* Next table entry, back to 0 with each run. */
    uint32_t background_anim_frame_idx;
};

extern const lv_obj_class_t anim_title_card_lvgl_class;
extern const lv_obj_class_t anim_title_card_label_class;
