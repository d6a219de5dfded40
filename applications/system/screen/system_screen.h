#pragma once

/* The screen skeleton of the apps menu and the settings (a window on the front Main root; on
 * the back Main root a column of the navigation bar over a window that grows) and their Start
 * scene: an animated title card in front, a title card behind, and a timer that plays the
 * front card's background animation 1 s after entering and every 5 s after that. */

#include <modules/anim_title_card.h>
#include <modules/flex_layout.h>
#include <gui.h>
#include <modules/nav_bar.h>
#include <modules/title_card.h>
#include <widget.h>

#include <event_loop.h>
#include <event_loop_timer.h>

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    Widget* front_scene_window;
    FlexLayout* back_container;
    NavBar* back_nav_bar;
    Widget* back_scene_window;
} SystemScreen;

/* Under the GUI lock. */
void system_screen_alloc(
    SystemScreen* screen, Gui* gui, const char* nav_image, const char* nav_text
);
void system_screen_free(SystemScreen* screen);
void system_screen_show_nav_bar(SystemScreen* screen, bool visible);

/* One animation of the Start scene: the title slides from start to stop in the duration, the
 * icon plays its frames icon_start to icon_stop; a zero duration moves no title. */
typedef struct {
    int32_t title_start;
    int32_t title_stop;
    uint32_t title_duration;
    uint32_t icon_start;
    uint32_t icon_stop;
} TitleSceneAnimInfo;

typedef struct {
    AnimTitleCard* front_card;
    TitleCard* back_card;
    RuvoEventLoopTimer* timer;
    bool is_not_first_enter;
    bool is_timer_initial_run;
    Gui* gui; /* for the timer's callback */
} TitleScene;

typedef struct {
    const char* title;
    const char* front_icon_anim;
    const char* back_icon;
} TitleSceneContent;

/* Application thread. Builds both cards under the GUI lock, runs `first` on the first entry and
 * `later` after that, hides the navigation bar and starts the timer on `loop`. */
void title_scene_enter(
    TitleScene* scene,
    Gui* gui,
    RuvoEventLoop* loop,
    SystemScreen* screen,
    const TitleSceneContent* content,
    const TitleSceneAnimInfo* first,
    const TitleSceneAnimInfo* later
);
/* Application thread: the animation under the GUI lock. */
void title_scene_run_anim(TitleScene* scene, Gui* gui, const TitleSceneAnimInfo* info);
/* Application thread: frees the timer, then both cards under the GUI lock. */
void title_scene_exit(TitleScene* scene, Gui* gui);

#ifdef __cplusplus
}
#endif
