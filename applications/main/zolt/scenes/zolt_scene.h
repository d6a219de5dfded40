#pragma once

/* The focus timer's scenes and their data blocks, which the scene manager keeps for the
 * application's life, so their values survive leaving and entering a scene again. */

#include "../run_later.h"

#include <anim_menu.h>
#include <overview_label.h>
#include <pause_overlay.h>
#include <progress_bar.h>
#include <progress_view.h>
#include <timer_indicator.h>
#include <timer_label.h>
#include <zolt_timer.h>

#include <modules/anim_image.h>
#include <modules/flex_layout.h>
#include <modules/image.h>
#include <modules/label.h>
#include <modules/menu.h>
#include <modules/var_item_list.h>
#include <scene_manager.h>

typedef enum {
    ZoltAppSceneIdStart = 0,
    ZoltAppSceneIdOverview = 1,
    ZoltAppSceneIdTimer = 2,
    ZoltAppSceneIdNext = 3,
    ZoltAppSceneIdProgress = 4,
    ZoltAppSceneIdSetup = 5,
    ZoltAppSceneIdSetupTimer = 6,
    ZoltAppSceneIdSetupTheme = 7,
    ZoltAppSceneIdCount = 8,
} ZoltAppSceneId;

typedef struct {
    FlexLayout* front_layout;
    AnimImage* front_logo;
    AnimMenu* front_menu;
    Menu* back_menu;
    bool is_not_first_enter;
} ZoltSceneStart;

typedef struct {
    AnimImage* front_bg_anim;
    OverviewLabel* front_overview_label;
    RunLater* run_later;
} ZoltSceneOverview;

typedef struct {
    FlexLayout* front_flex;
    TimerIndicator* timer_indicator;
    TimerLabel* timer_label;
    ProgressBar* progress_bar;
    PauseOverlay* pause_overlay;
    RunLater* run_later; /* null when none is pending */
    ZoltTimerMode timer_mode;
    ZoltTimerTime timer_time;
    ZoltTimerState timer_state;
    bool is_paused;
    bool is_force_ended;
    /* Set once the interval ended: the scene is on its way out, the keys that act on a running
     * interval no longer do. */
    bool is_ended;
} ZoltSceneTimer;

typedef struct {
    AnimImage* front_anim;
    ZoltTimerState timer_state;
} ZoltSceneNext;

typedef struct {
    ProgressView* front_progress_view;
    Image* front_rest_image;
    RunLater* run_later;
} ZoltSceneProgress;

typedef struct {
    Menu* front_menu;
    Menu* back_menu;
    uint32_t menu_idx;
} ZoltSceneSetup;

typedef enum {
    VarItemListIdTime = 0,
    VarItemListIdWork = 1,
    VarItemListIdRest = 2,
    VarItemListIdCycles = 3,
    VarItemListIdAutostart = 4,
    VarItemListIdCount = 5,
} VarItemListId;

typedef struct {
    VarItemList* list;
    VarItem* items[VarItemListIdCount];
} VarItemListContainer;

typedef struct {
    VarItemListContainer containers[2]; /* front, back */
    ZoltTimerConfig timer_config;
} ZoltSceneSetupTimer;

typedef struct {
    Label* front_label;
    Label* back_label;
} ZoltSceneSetupTheme;

extern const Scene zolt_scene_start;
extern const Scene zolt_scene_overview;
extern const Scene zolt_scene_timer;
extern const Scene zolt_scene_next;
extern const Scene zolt_scene_progress;
extern const Scene zolt_scene_setup;
extern const Scene zolt_scene_setup_timer;
extern const Scene zolt_scene_setup_theme;

extern const Scene* const zolt_scenes[ZoltAppSceneIdCount];

/* The current scene's data block, of the type the handler names. */
#define ZOLT_SCENE_DATA(app, type) ((type*)zolt_scene_data(app))
void* zolt_scene_data(struct ZoltApp* app);

/* Under the GUI lock: a scene's key handler on the Main layer. */
void zolt_scene_add_input_callback(struct ZoltApp* app, bool (*callback)(const InputEvent*, void*));
void zolt_scene_remove_input_callback(struct ZoltApp* app, bool (*callback)(const InputEvent*, void*));
