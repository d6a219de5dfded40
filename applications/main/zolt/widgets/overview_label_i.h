/*
 * Holds the label's layout and timings; the widget comes first so that LVGL object pointers cast
 * to it.
 */
#pragma once

#include "overview_label.h"

typedef enum {
    /* These values index the columns as well as the title and colour tables, so all three must
       keep the same order. */
    OverviewLabelColumnIdxWork = 0,
    OverviewLabelColumnIdxRest = 1,
    OverviewLabelColumnIdxCount = 2,
} OverviewLabelColumnIdx;

typedef struct {
    lv_obj_t* column;
    lv_obj_t* title;
    lv_obj_t* value;
    lv_color_t highlight; /* the title's colour at the highlight's peak */
} OverviewLabelColumn;

struct OverviewLabel {
    Widget base;
    OverviewLabelColumn columns[OverviewLabelColumnIdxCount];
};

extern const lv_obj_class_t overview_label_lvgl_class;

#define OVERVIEW_LABEL_GREY         0x3F444D
#define OVERVIEW_LABEL_FADE_MS      250U
#define OVERVIEW_LABEL_HOLD_MS      750U
/* Equals fade plus hold, 250 + 750; change them together to keep the crossover. */
#define OVERVIEW_LABEL_REST_DELAY_MS 1000U
