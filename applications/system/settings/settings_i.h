#pragma once

#include "settings.h"

#include <audio.h>
#include <back_display.h>
#include <desktop.h>
#include <front_display.h>
#include <modules/menu.h>
#include <scene_app.h>
#include <slider_view.h>
#include <modules/submenu.h>
#include <system_screen.h>
#include <modules/var_item_list.h>

#include <atomic>

#define SETTINGS_TAG "Settings"

typedef enum {
    SettingsAppSceneIdStart = 0,
    SettingsAppSceneIdMain = 1,
    SettingsAppSceneIdSound = 2,
    SettingsAppSceneIdBrightness = 3,
    SettingsAppSceneIdDebugApps = 4,
    SettingsAppSceneIdCount = 5,
} SettingsAppSceneId;

/* The custom event the AboutToExit signal becomes (the Start scene's exit animation). */
#define SETTINGS_CUSTOM_EVENT_ABOUT_TO_EXIT 0

typedef struct SettingsApp {
    SceneApp scene_app; /* event loop, both queues, scene manager */
    Gui* gui;
    Audio* audio;
    FrontDisplaySrv* front_display;
    BackDisplaySrv* back_display;
    SystemScreen screen; /* front scene window, back column, navigation bar, back window */
} SettingsApp;

typedef struct SettingsApp SettingsApp;
typedef TitleScene SettingsSceneStart;
typedef TitleSceneAnimInfo SettingsSceneStartInOutAnimInfo;

typedef enum {
    SettingsSceneStartInOutAnimTypeEnter = 0,
    SettingsSceneStartInOutAnimTypeExit = 1,
    SettingsSceneStartInOutAnimTypeNone = 2,
} SettingsSceneStartInOutAnimType;

typedef struct {
    Menu* front_menu;
    Menu* back_menu;
    std::atomic<uint8_t> menu_idx;
    SettingsApp* app; /* the context of the widgets' callbacks, which run on the GUI thread */
} SettingsSceneMain;

typedef struct {
    SliderView* front_slider;
    SliderView* back_slider;
    std::atomic<uint8_t> volume;
    SettingsApp* app; /* the context of the widgets' callbacks, which run on the GUI thread */
} SettingsSceneSound;

typedef enum {
    SettingsBrightnessModeManual = 0,
    SettingsBrightnessModeAuto = 1,
    SettingsBrightnessModeCount = 2,
} SettingsBrightnessMode;

typedef struct {
    VarItemList* list;
    VarItem* level;
} VarItemListContainer;

typedef struct {
    VarItemListContainer front_container;
    VarItemListContainer back_container;
    std::atomic<SettingsBrightnessMode> mode;
    std::atomic<uint8_t> brightness;
    SettingsApp* app; /* the context of the widgets' callbacks, which run on the GUI thread */
} SettingsSceneBrightness;

typedef struct {
    Submenu* submenus[2]; /* front, back */
    Desktop* desktop;
    std::atomic<uint32_t> menu_idx;
    SettingsApp* app; /* the context of the widgets' callbacks, which run on the GUI thread */
} SettingsSceneDebugApps;

typedef struct {
    const char* nav_bar_entry;
    SettingsAppSceneId scene_id;
} NextSceneParameters;

extern const char* const brightness_mode_names[SettingsBrightnessModeCount];
extern const Scene* const settings_scenes[SettingsAppSceneIdCount];

/* The value shown (5..100) and the services' values. */
uint8_t settings_brightness_from_model(uint8_t model, uint8_t min, uint8_t max);
uint8_t settings_brightness_to_model(uint8_t brightness, uint8_t min, uint8_t max);
void settings_brightness_set(SettingsApp* app, uint8_t model);
uint8_t settings_brightness_get(SettingsApp* app);
void settings_brightness_set_auto_mode(SettingsApp* app);
SettingsBrightnessMode settings_brightness_get_mode(SettingsApp* app);

float settings_volume_from_model(uint8_t model);
uint8_t settings_volume_to_model(float volume);
void settings_volume_set(SettingsApp* app, uint8_t model);
uint8_t settings_volume_get(SettingsApp* app);

/* Scene handlers, by file. */
void settings_scene_start_enter(void* context);
bool settings_scene_start_event(const SceneManagerEvent* event, void* context);
void settings_scene_start_exit(void* context);
void settings_scene_main_enter(void* context);
bool settings_scene_main_event(const SceneManagerEvent* event, void* context);
void settings_scene_main_exit(void* context);
void settings_scene_sound_enter(void* context);
bool settings_scene_sound_event(const SceneManagerEvent* event, void* context);
void settings_scene_sound_exit(void* context);
void settings_scene_brightness_enter(void* context);
bool settings_scene_brightness_event(const SceneManagerEvent* event, void* context);
void settings_scene_brightness_exit(void* context);
void settings_scene_debug_apps_enter(void* context);
bool settings_scene_debug_apps_event(const SceneManagerEvent* event, void* context);
void settings_scene_debug_apps_exit(void* context);
