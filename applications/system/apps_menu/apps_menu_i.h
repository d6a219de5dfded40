/*
 * Shared by the application and its scenes: AppsMenu is the context that the scene handlers
 * receive, and each scene's widgets live in a separate struct that the scene manager hands out as
 * scene data.
 */
#pragma once

#include "apps_menu.h"

#include <desktop.h>
#include <modules/image.h>
#include <modules/label.h>
#include <scene_app.h>
#include <system_screen.h>

#define APPS_MENU_TAG "AppsMenu"

typedef enum {
    AppsMenuCustomEventLaunchMain = 0,
    AppsMenuCustomEventAboutToExit = 1,
} AppsMenuCustomEvent;

/* The values index apps_menu_scenes, so its entries must keep this order. */
typedef enum {
    AppsMenuSceneIdStart = 0,
    AppsMenuSceneIdMain = 1,
    AppsMenuSceneIdCount = 2,
} AppsMenuSceneId;

typedef struct {
    SceneApp scene_app; /* event loop, both queues, scene manager */
    Desktop* desktop;
    Gui* gui;
    SystemScreen screen; /* front scene window, back column, navigation bar, back window */
} AppsMenu;

typedef TitleScene AppsMenuSceneStart;

typedef struct {
    Image* front_placeholder;
    Label* front_placeholder_text;
    Image* back_placeholder;
    Label* back_placeholder_text;
} AppsMenuSceneMain;

typedef enum {
    AppsMenuSceneStartInOutAnimTypeEnter = 0,
    AppsMenuSceneStartInOutAnimTypeExit = 1,
} AppsMenuSceneStartInOutAnimType;

typedef TitleSceneAnimInfo AppsMenuSceneStartInOutAnimInfo;

extern const Scene* const apps_menu_scenes[AppsMenuSceneIdCount];
