#pragma once

/* The custom status application's scenes and their data blocks, which the scene manager keeps
 * for the application's life. */

#include <anim_menu.h>
#include <timer_indicator.h>

#include <desktop.h>
#include <modules/anim_image.h>
#include <modules/flex_layout.h>
#include <modules/label.h>
#include <modules/menu.h>
#include <scene_manager.h>

#include <stdbool.h>
#include <stdint.h>

typedef enum {
    CustomAppSceneIdStart = 0,
    CustomAppSceneIdTimer = 1,
    CustomAppSceneIdSetup = 2,
    CustomAppSceneIdSetupTheme = 3,
    CustomAppSceneIdCount = 4,
} CustomAppSceneId;

typedef struct {
    FlexLayout* front_layout;
    AnimImage* front_logo;
    AnimMenu* front_menu;
    Menu* back_menu;
    bool is_not_first_enter;
} CustomSceneStart;

typedef struct {
    FlexLayout* front_flex;
    TimerIndicator* timer_indicator;
} CustomSceneTimer;

typedef struct {
    Menu* front_menu;
    Menu* back_menu;
} CustomSceneSetup;

typedef struct {
    Label* front_label;
    Label* back_label;
} CustomSceneSetupTheme;

/* The Start scene's slide of the front window's horizontal translation. */
typedef enum {
    CustomSceneStartInOutAnimTypeEnter = 0,
    CustomSceneStartInOutAnimTypeExit = 1,
    CustomSceneStartInOutAnimTypeCount = 2,
} CustomSceneStartInOutAnimType;

typedef struct {
    int32_t start;
    int32_t stop;
    uint32_t duration; /* ms */
} CustomSceneStartInOutAnimInfo;

extern const CustomSceneStartInOutAnimInfo
    custom_scene_start_in_out_anim_info[CustomSceneStartInOutAnimTypeCount][DesktopSwitchDirectionsCount];

extern const Scene custom_scene_start;
extern const Scene custom_scene_timer;
extern const Scene custom_scene_setup;
extern const Scene custom_scene_setup_theme;

extern const Scene* const custom_scenes[CustomAppSceneIdCount];

/* The current scene's data block, of the type the handler names. */
#define CUSTOM_SCENE_DATA(app, type) ((type*)custom_scene_data(app))
void* custom_scene_data(struct CustomApp* app);
